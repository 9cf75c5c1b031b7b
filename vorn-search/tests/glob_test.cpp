/*
 * Checks glob matching in two stages: first build_glob_matcher alone, on pattern and path strings,
 * then run_glob over a small tree on disk. The matcher tests fix which patterns match at which
 * depth, how braces expand, and which patterns are refused. The search tests go through the
 * GlobSearch fixture, whose run() points the options at the tree and whose paths() reduces a
 * result to its path list. Expected lists are written in path order except where a test sorts by
 * modification time. Some tests call run_glob directly because they need their own cache, path or
 * abort token, or expect an error.
 */
#include "vorn-search/glob_util.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::TempTree;

struct MatchCase {
  const char* pattern;
  bool recursive;
  const char* path;
  bool expected;
};

TEST(BuildGlobMatcher, PrefixRulesBracesAndClasses) {
  const MatchCase cases[] = {
      {"*.rs", true, "a.rs", true},
      {"*.rs", true, "src/b.rs", true},
      {"*.rs", false, "src/b.rs", false},
      {"src/*.rs", true, "src/b.rs", true},
      {"src/*.rs", true, "x/src/b.rs", false},
      {"src\\*.rs", true, "src/b.rs", true},
      {"{src,lib}", true, "src", true},
      {"{src,lib}", true, "x/src", false},
      {"{*.rs,*.md}", true, "deep/x.md", true},
      {"{src,lib", true, "x/lib", true},
      {"{src,lib", false, "x/lib", false},
      {"a{,b}", false, "ab", true},
      {"a{,b}", false, "a", false},
      {"", true, "any/path", true},
      {"", false, "any", false},
      {"**/x", false, "x", true},
      {"**.rs", false, "a/b.rs", true},
      {"[ab]?.txt", true, "d/a1.txt", true},
      {"[!ab]?.txt", true, "d/a1.txt", false},
      {"{a,{b,c}}.txt", false, "c.txt", true},
      {"{[,}],x}", false, ",", true},
  };
  for (const auto& c : cases) {
    auto m = build_glob_matcher(c.pattern, c.recursive);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(m->matches(c.path), c.expected) << c.pattern << " (recursive " << c.recursive << ") on " << c.path;
  }
}

TEST(BuildGlobMatcher, Failures) {
  // Two of these close a brace that was never opened and one leaves a class open. An unclosed "{"
  // is not among them because it is completed, as shown below.
  for (const char* bad : {"}{", "a[bc", "x}"}) {
    auto m = build_glob_matcher(bad, false);
    ASSERT_FALSE(m.ok()) << bad;
    // rfind with position 0 finds the text only at the very start, so this is a prefix test.
    EXPECT_EQ(m.error().message.rfind("Invalid glob pattern: ", 0), 0u) << m.error().message;
  }
  // Missing closers are added at the end, one for each group still open, here two. Text that
  // closes before it opens comes back unchanged and fails later in the matcher.
  EXPECT_EQ(balance_braces("{a,{b"), "{a,{b}}");
  EXPECT_EQ(balance_braces("}{"), "}{");
  // Each two-way group doubles the number of alternatives, so 13 of them would give 8192.
  EXPECT_FALSE(build_glob_matcher(std::string(20, 'x') + "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", false).ok());
}

// Patterns whose expansion would copy their text once per group (groups
// nested deep, many groups in a row, a few groups around a long text) are
// refused; a pattern nested as deep as any written by hand still matches.
TEST(BuildGlobMatcher, ExpansionIsBoundedByWhatItWrites) {
  // nested(2) gives "{{a}}".
  auto nested = [](size_t depth) { return std::string(depth, '{') + "a" + std::string(depth, '}'); };
  std::string in_a_row;
  // Each group has a single alternative, so the whole row stands for just one string. A limit on
  // the number of results alone would let it through.
  for (int i = 0; i < 200000; ++i) in_a_row += "{a}";
  // In the last pattern ten two-way groups make 1024 alternatives, and with 1 MiB of text in each
  // the expansion would write about 1 GiB.
  const std::string refused[] = {
      nested(500000),
      in_a_row,
      "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}" + std::string(1 << 20, 'x'),
  };
  for (const auto& pattern : refused) {
    auto m = build_glob_matcher(pattern, false);
    ASSERT_FALSE(m.ok()) << pattern.size();
    EXPECT_NE(m.error().message.find("too many alternatives"), std::string::npos) << m.error().message.substr(0, 100);
  }
  // The second pattern makes only four alternatives of about 4 KiB each, and the path picks "y"
  // from the first group and "2" from the second.
  const std::pair<std::string, std::string> accepted[] = {
      {nested(64), "a"},
      {"{x,y}{1,2}" + std::string(4096, 'z'), "y2" + std::string(4096, 'z')},
  };
  for (const auto& [pattern, path] : accepted) {
    auto m = build_glob_matcher(pattern, false);
    ASSERT_TRUE(m.ok()) << m.error().message.substr(0, 100);
    EXPECT_TRUE(m->matches(path)) << pattern.substr(0, 20);
  }
}

// googletest builds a new fixture object for each test, so every test has its own tree and cache
// and may change files freely. The three links cover a file target, a directory target and a
// target that does not exist.
class GlobSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    t.file("a.rs");
    t.file("src/b.rs");
    t.file("src/c.md");
    t.file("node_modules/m/x.rs");
    t.file(".hidden.rs");
    t.link("link_to_file", "a.rs");
    t.link("link_to_dir", "src");
    t.link("broken", "missing");
  }
  // Runs a search over the fixture tree, replacing any path the caller set. A sink is passed even
  // when calls is null, and it then drops what it gets. A failed search is recorded as a test
  // failure and gives an empty result, so callers that index into matches rely on success.
  GlobResult run(GlobOptions o, std::vector<GlobMatch>* calls = nullptr) {
    o.path = t.root();
    GlobMatchSink sink = [calls](GlobMatch m) {
      if (calls) calls->push_back(std::move(m));
    };
    auto r = run_glob(o, &sink, base::AbortToken(), cache);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : GlobResult{};
  }
  static std::vector<std::string> paths(const GlobResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.matches) out.push_back(m.path);
    return out;
  }
  TempTree t;
  FsScanCache cache{ScanCacheSettings{}};
};

TEST_F(GlobSearch, SwitchesAndNodeModules) {
  GlobOptions o;
  o.pattern = "*.rs";
  // With hidden left unset, .hidden.rs is left out, and node_modules is skipped without being
  // asked for.
  EXPECT_EQ(paths(run(o)), (std::vector<std::string>{"a.rs", "src/b.rs"}));
  o.hidden = true;
  EXPECT_EQ(paths(run(o)), (std::vector<std::string>{".hidden.rs", "a.rs", "src/b.rs"}));
  o.hidden.reset();
  o.recursive = false;
  EXPECT_EQ(paths(run(o)), (std::vector<std::string>{"a.rs"}));
  GlobOptions nm;
  nm.pattern = "node_modules/**";
  // Naming node_modules in the pattern lifts the skip. "**" covers what lies below the directory,
  // so node_modules itself is not listed.
  EXPECT_EQ(paths(run(nm)), (std::vector<std::string>{"node_modules/m", "node_modules/m/x.rs"}));
  GlobOptions none;
  none.pattern = "*";
  // A limit of zero means no results, not an unlimited search.
  none.max_results = 0;
  EXPECT_TRUE(run(none).matches.empty());
  GlobOptions two;
  two.pattern = "*";
  two.max_results = 2;
  auto r = run(two);
  // total_matches stops at the limit too, though the tree holds more entries that fit "*".
  EXPECT_EQ(r.total_matches, 2u);
  EXPECT_EQ(r.matches.size(), 2u);
}

TEST_F(GlobSearch, FileTypesResolveLinks) {
  GlobOptions o;
  o.pattern = "*";
  o.file_type = FileType::File;
  auto files = run(o);
  // The filter looks at a link's target, so link_to_file counts as a file and the broken link as
  // neither file nor directory. No path below link_to_dir appears, since the scan does not go down
  // through links.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"a.rs", "link_to_file", "src/b.rs", "src/c.md"}));
  EXPECT_EQ(files.matches[1].file_type, FileType::File);
  o.file_type = FileType::Dir;
  EXPECT_EQ(paths(run(o)), (std::vector<std::string>{"link_to_dir", "src"}));
  o.file_type = FileType::Symlink;
  auto links = run(o);
  // Asked for as links, the same entries are matched as themselves, whatever they point to, and
  // keep the type Symlink.
  EXPECT_EQ(paths(links), (std::vector<std::string>{"broken", "link_to_dir", "link_to_file"}));
  for (const auto& m : links.matches) EXPECT_EQ(m.file_type, FileType::Symlink);
}

TEST_F(GlobSearch, MtimeSortReportsEveryMatchToTheCallback) {
  // The four names get the times 1000, 2000, 3000 and 4000 seconds. AT_SYMLINK_NOFOLLOW stamps the
  // link itself, otherwise the last step would overwrite the time of a.rs.
  int second = 1000;
  for (const char* name : {"a.rs", "src/b.rs", "src/c.md", "link_to_file"}) {
    struct timespec times[2] = {{second, 0}, {second, 0}};
    ::utimensat(AT_FDCWD, t.path(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    second += 1000;
  }
  GlobOptions o;
  o.pattern = "**";
  o.file_type = FileType::File;
  o.sort_by_mtime = true;
  o.max_results = 2;
  std::vector<GlobMatch> calls;
  auto r = run(o, &calls);
  // Newest first: the link's own time of 4000 s comes before src/c.md with 3000 s. The result
  // gives times in milliseconds, hence the factor of 1000.
  EXPECT_EQ(paths(r), (std::vector<std::string>{"link_to_file", "src/c.md"}));
  EXPECT_EQ(r.matches[0].mtime, 4000.0 * 1000);
  // The limit of 2 cuts the sorted result only; the sink has been given the four files before
  // that.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].path, "a.rs");  // path order, before the sort
  o.sort_by_mtime.reset();
  // Time and size are left unset when the search does not sort by time.
  for (const auto& m : run(o).matches) EXPECT_FALSE(m.mtime || m.size);
}

TEST_F(GlobSearch, CachedEmptyResultIsRecheckedOnceOldEnough) {
  // The two caches differ only in the third setting, so it alone decides which of them looks at
  // the disk again.
  FsScanCache slow_recheck{ScanCacheSettings{3600 * 1000, 16, 3600 * 1000}};
  FsScanCache fast_recheck{ScanCacheSettings{3600 * 1000, 16, 0}};
  GlobOptions o;
  o.path = t.root();
  o.pattern = "new.txt";
  o.cache = true;
  // Both caches must store the empty answer before new.txt exists, or the later difference would
  // prove nothing.
  for (FsScanCache* c : {&slow_recheck, &fast_recheck})
    EXPECT_TRUE(run_glob(o, nullptr, base::AbortToken(), *c)->matches.empty());
  t.file("new.txt");
  EXPECT_TRUE(run_glob(o, nullptr, base::AbortToken(), slow_recheck)->matches.empty());
  EXPECT_EQ(run_glob(o, nullptr, base::AbortToken(), fast_recheck)->matches.size(), 1u);
}

TEST_F(GlobSearch, FailuresComeBeforeTheScan) {
  GlobOptions o;
  o.path = t.root();
  o.pattern = "}{";
  // Even a search that may return nothing has to report a bad pattern.
  o.max_results = 0;
  EXPECT_EQ(run_glob(o, nullptr, base::AbortToken(), cache).error().message.rfind("Invalid glob pattern: ", 0), 0u);
  o.pattern = "*";
  o.path = t.path("a.rs");
  EXPECT_EQ(run_glob(o, nullptr, base::AbortToken(), cache).error().message, "Search path must be a directory");
  o.path = t.root();
  o.max_results.reset();
  auto expired = base::AbortToken::make(0, nullptr);
  // The token's time limit is 0 ms, and the short sleep makes sure it has passed before the search
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(run_glob(o, nullptr, expired, cache).error().message, "Aborted: Timeout");
}

}  // namespace
}  // namespace vorn::search
