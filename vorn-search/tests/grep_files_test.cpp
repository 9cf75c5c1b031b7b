/*
 * Tests run_grep on real files: which files a search reads, how it names them, what the sink
 * receives, how failures read, and how limits cut the answer. The GrepTree tests share one tree
 * built before the first of them; each takes options(), changes a field or two, runs the search
 * and compares paths() with a list in path order. The later tests build small trees of their own,
 * or read procfs, for odd names, whole-text matching and limits. Several cases run twice, with
 * o.cache off and on, because walking the disk and using the scan cache must give the same answer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/bash.hpp"
#include "base/testing/temp_tree.hpp"
#include "vorn-search/grep.hpp"

using namespace vorn::search;
using vorn::base::testing::TempTree;

namespace {

// The tree is static and made once for the suite, which saves writing the two 4 MiB files for
// every test. Tests must therefore leave it unchanged, or their results would depend on the order
// they run in.
class GrepTree : public ::testing::Test {
 protected:
  // tree_ has to exist before root_ is read and before write() is called, as both go through it.
  static void SetUpTestSuite() {
    tree_ = std::make_unique<TempTree>();
    root_ = tree_->root();
    write("src/main.rs", "fn main() {\n    needle();\n}\n");
    write("src/lib/mod.rs", "pub fn needle() {}\n");
    write("app.ts", "const needle = 1;\n");
    write("deep/x/y.ts", "needle\n");
    write("node_modules/p/i.ts", "needle\n");
    write(".hidden/h.txt", "needle\n");
    write(".gitignore", "ignored.txt\n");
    write("ignored.txt", "needle\n");
    write(".git/config", "needle\n");
    std::string at_cap = "needle\n";
    // resize pads the text with "x" to exactly the size limit. One more byte below makes the file
    // that is too big. Both hold the word in their first line, so size alone decides which is
    // found.
    at_cap.resize(kGrepMaxFileBytes, 'x');
    write("at_cap.txt", at_cap);
    at_cap += 'x';
    write("over_cap.txt", at_cap);
    // The zero byte comes before the word, so a line search that stops at binary data never
    // reports it.
    std::string binary = "head";
    binary += '\0';
    binary += "\nneedle\n";
    write("bin.dat", binary);
    vorn::base::testing::run_bash("git init -q .", root_);
    // A walk does not list this link, but PathForms opens it by name.
    tree_->link("link.rs", "src/main.rs");
  }
  static void TearDownTestSuite() { tree_.reset(); }
  static void write(const std::string& rel, const std::string& content) { tree_->file(rel, content); }
  // An empty argument means the tree's root. A test that wants a truly empty path has to clear the
  // field afterwards.
  static GrepOptions options(const std::string& path = "") {
    GrepOptions o;
    o.pattern = "needle";
    o.path = path.empty() ? root_ : path;
    return o;
  }
  static std::vector<std::string> paths(const GrepResult& r) {
    std::vector<std::string> out;
    for (auto& m : r.matches) out.push_back(m.path);
    return out;
  }
  static std::unique_ptr<TempTree> tree_;
  static std::string root_;
};
std::unique_ptr<TempTree> GrepTree::tree_;
std::string GrepTree::root_;

TEST_F(GrepTree, WhichFilesAreSearched) {
  using V = std::vector<std::string>;
  // Left out are the ignored file, the one over the size limit, bin.dat, the link, and what lies
  // in .git and node_modules. Hidden files are searched by default, unlike in the glob search.
  const V usual = {".hidden/h.txt", "app.ts", "at_cap.txt", "deep/x/y.ts", "src/lib/mod.rs", "src/main.rs"};
  struct Case {
    const char* name;
    std::function<void(GrepOptions&)> set;
    V expected;
  };
  // Each row changes the default options and gives the full list expected. The glob has spaces
  // around it to show that they are trimmed. Naming node_modules in the glob lifts the skip, while
  // switching off the ignore files does not.
  const std::vector<Case> cases = {
      {"defaults", [](GrepOptions&) {}, usual},
      {"from the scan cache", [](GrepOptions& o) { o.cache = true; }, usual},
      // The whole text is tested: the binary file too.
      {"files with matches", [](GrepOptions& o) { o.mode = GrepOutputMode::FilesWithMatches; },
       {".hidden/h.txt", "app.ts", "at_cap.txt", "bin.dat", "deep/x/y.ts", "src/lib/mod.rs", "src/main.rs"}},
      {"no hidden", [](GrepOptions& o) { o.hidden = false; },
       {"app.ts", "at_cap.txt", "deep/x/y.ts", "src/lib/mod.rs", "src/main.rs"}},
      {"no ignore files", [](GrepOptions& o) { o.gitignore = false; },
       {".hidden/h.txt", "app.ts", "at_cap.txt", "deep/x/y.ts", "ignored.txt", "src/lib/mod.rs", "src/main.rs"}},
      {"glob at any depth", [](GrepOptions& o) { o.glob = " *.ts "; }, {"app.ts", "deep/x/y.ts"}},
      {"glob naming node_modules", [](GrepOptions& o) { o.glob = "node_modules/**"; }, {"node_modules/p/i.ts"}},
      {"type", [](GrepOptions& o) { o.type = "rust"; }, {"src/lib/mod.rs", "src/main.rs"}},
      {"type and cache", [](GrepOptions& o) { o.type = "rust"; o.cache = true; }, {"src/lib/mod.rs", "src/main.rs"}},
  };
  for (const auto& c : cases) {
    GrepOptions o = options();
    c.set(o);
    auto r = run_grep(o, nullptr, vorn::base::AbortToken());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(paths(*r), c.expected) << c.name;
  }
  // Files read count as searched; the over-size file, the link and ignored files do not.
  auto r = run_grep(options(), nullptr, vorn::base::AbortToken());
  EXPECT_EQ(r->files_searched, 8u);  // .gitignore and bin.dat besides the six above
  EXPECT_EQ(r->files_with_matches, 6u);
}

// Covers a relative path, an empty path, which means the working directory, and a single file.
TEST_F(GrepTree, PathForms) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  auto relative = run_grep(options("src"), nullptr, vorn::base::AbortToken());
  GrepOptions empty = options();
  empty.path = "";
  empty.glob = "src/**";
  auto current = run_grep(empty, nullptr, vorn::base::AbortToken());
  // The working directory belongs to the whole process. It is put back before the results are
  // asserted, so a failed search cannot leave later tests inside the tree.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(relative.ok() && current.ok());
  // Entries are relative to the directory searched, so searching "src" gives "main.rs" and not
  // "src/main.rs".
  EXPECT_EQ(paths(*relative), (std::vector<std::string>{"lib/mod.rs", "main.rs"}));
  EXPECT_EQ(paths(*current), (std::vector<std::string>{"src/lib/mod.rs", "src/main.rs"}));

  // A file given as path: full path in the entries, glob ignored, links followed,
  // and no callback calls.
  int calls = 0;
  GrepMatchSink sink = [&](GrepMatch) { ++calls; };
  for (const char* name : {"/src/main.rs", "/link.rs"}) {
    GrepOptions o = options(root_ + name);
    // This glob fits neither file, so a match proves that it was not applied.
    o.glob = "*.nothing";
    auto r = run_grep(o, &sink, vorn::base::AbortToken());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->matches.size(), 1u) << name;
    // The link is reported under the name it was asked for, not its target's.
    EXPECT_EQ(r->matches[0].path, root_ + name);
    EXPECT_EQ(r->matches[0].line_number, 2u);
    EXPECT_EQ(r->files_searched, 1u);
  }
  EXPECT_EQ(calls, 0);
  GrepOptions typed = options(root_ + "/src/main.rs");
  // Unlike the glob, the type does apply to a file given by name. A mismatch is a success with
  // nothing searched, not an error.
  typed.type = "ts";
  auto rejected = run_grep(typed, nullptr, vorn::base::AbortToken());
  EXPECT_EQ(rejected->files_searched, 0u);
  EXPECT_TRUE(rejected->matches.empty());
}

TEST_F(GrepTree, CallbackGetsEveryFinalMatch) {
  std::vector<std::string> seen;
  GrepMatchSink sink = [&](GrepMatch m) { seen.push_back(m.path); };
  GrepOptions o = options();
  // The limit applies to the sink as well: it gets the first two matches in path order and no
  // more.
  o.max_count = 2;
  auto r = run_grep(o, &sink, vorn::base::AbortToken());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{".hidden/h.txt", "app.ts"}));
  EXPECT_EQ(r->limit_reached, true);
  seen.clear();
  o.pattern = "no such text anywhere";
  r = run_grep(o, &sink, vorn::base::AbortToken());
  EXPECT_TRUE(seen.empty());
  // limit_reached is an optional, so this checks that it is unset, not that it holds false.
  EXPECT_FALSE(r->limit_reached);
}

TEST_F(GrepTree, Failures) {
  // This token is already aborted when the search begins, so no timing is involved.
  auto signalled = std::make_shared<vorn::base::AbortState>();
  signalled->abort(vorn::base::AbortReason::Signal);
  struct Case {
    std::function<void(GrepOptions&)> set;
    vorn::base::AbortToken token;
    std::string prefix;
  };
  // Only the start of each message is compared, which leaves the regex library's own wording free
  // to change.
  const std::vector<Case> cases = {
      {[](GrepOptions& o) { o.path = root_ + "/missing"; }, {}, "Path not found: No such file or directory (os error 2)"},
      {[](GrepOptions& o) { o.pattern = "[z-a]"; }, {}, "Regex error: "},
      {[](GrepOptions&) {}, vorn::base::AbortToken::make(0, nullptr), "Aborted: Timeout"},
      {[](GrepOptions& o) { o.cache = true; }, vorn::base::AbortToken(signalled, std::nullopt), "Aborted: Signal"},
      // A walk leaves it out; asked for by name, it is not "no match".
      {[](GrepOptions& o) { o.path = root_ + "/over_cap.txt"; }, {},
       "File too large: " + root_ + "/over_cap.txt is over grep's limit of 4 MiB (4194304 bytes)"},
  };
  for (const auto& c : cases) {
    GrepOptions o = options();
    c.set(o);
    // Only the token with a time limit needs the wait. Its limit is 0 ms, so after 2 ms it has
    // surely passed.
    if (c.token.deadline()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto r = run_grep(o, nullptr, c.token);
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

}  // namespace

namespace {

// procfs gives these files size 0 and makes their text as they are read.
TEST(GrepNames, FilesWhoseSizeReadsZeroAreReadToTheirEnd) {
  // Reading has to go on until no more bytes come, as a size of 0 says nothing here. The pattern
  // "." matches any line that is not empty.
  for (const char* path : {"/proc/self/status", "/proc/version", "/proc/cpuinfo"}) {
    GrepOptions o;
    o.pattern = ".";
    o.path = path;
    auto r = run_grep(o, nullptr, vorn::base::AbortToken());
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_FALSE(r->matches.empty()) << path;
    EXPECT_EQ(r->files_searched, 1u) << path;
  }
}

// A name that is not UTF-8 is opened by its bytes and shown with U+FFFD, on
// the walking road and the scan-cache road alike.
TEST(GrepNames, NonUtf8NamesAreSearchedOnBothRoads) {
  TempTree tree;
  const std::string& root = tree.root();
  tree.file("ok.txt", "needle\n");
  // The byte 0xFF never occurs in valid UTF-8. The dot after it ends the hex escape; a letter from
  // a to f there would be read as part of it.
  tree.file("bad\xff.txt", "needle\n");
  for (bool cache : {false, true}) {
    GrepOptions o;
    o.pattern = "needle";
    o.path = root;
    o.cache = cache;
    auto r = run_grep(o, nullptr, vorn::base::AbortToken());
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::vector<std::string> found;
    for (auto& m : r->matches) found.push_back(m.path);
    // The three bytes EF BF BD are U+FFFD in UTF-8, standing in for the one bad byte.
    EXPECT_EQ(found, (std::vector<std::string>{"bad\xEF\xBF\xBD.txt", "ok.txt"})) << "cache " << cache;
    EXPECT_EQ(r->files_searched, 2u);
  }
}

}  // namespace

namespace {

// filesWithMatches tests each file's whole text at once, on both roads and
// for one file alone: a pattern may span lines, "^" holds only at the
// file's start unless multiline, binary files are tested too and UTF-16
// files as their UTF-8.
TEST(GrepModes, FilesWithMatchesTestsTheWholeText) {
  TempTree tree;
  const std::string& root = tree.root();
  tree.file("one_line.c", "f(a, b)\n");
  tree.file("split.c", "f(a,\n  b)\n");
  // The length is given because the text would otherwise end at the zero byte: seven characters up
  // to the newline, then three more bytes.
  tree.file("binary.bin", std::string("f(a b)\n\0\x01\x02", 10));
  // The zero byte is at offset 70005, so a look at only the first 64 KiB would take the file for
  // text.
  tree.file("late_binary.bin", "f(x)\n" + std::string(70000, 'y') + std::string(1, '\0'));
  // FF FE is the byte order mark of little-endian UTF-16. Each ASCII character is then followed by
  // a zero byte.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("f(a b)\n")) utf16 += std::string{c, '\0'};
  tree.file("wide.txt", utf16);
  tree.file("anchored.txt", "x\nfoo\n");
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    bool multiline;
    V listed;
  };
  // In the first row "[^)]*" runs over the line break in split.c, but in late_binary.bin it meets
  // ")" before any "b". "a\\s+b" misses one_line.c and split.c because a comma follows their "a".
  // "y+$" finds nothing because "$" holds only at the end of the text, and there the zero byte
  // follows the last "y".
  const Case cases[] = {
      {"f\\([^)]*b", false, {"binary.bin", "one_line.c", "split.c", "wide.txt"}},
      {"f\\(a,\\n  b", false, {"split.c"}},
      {"f\\(", false, {"binary.bin", "late_binary.bin", "one_line.c", "split.c", "wide.txt"}},
      {"^foo", false, {}},
      {"^foo", true, {"anchored.txt"}},
      {"^x\\nfoo", false, {"anchored.txt"}},
      {"a\\s+b", false, {"binary.bin", "wide.txt"}},
      {"(?s)a.b", false, {"binary.bin", "wide.txt"}},
      {"y+$", false, {}},
  };
  const V names = {"anchored.txt", "binary.bin", "late_binary.bin", "one_line.c", "split.c", "wide.txt"};
  for (const Case& c : cases) {
    // Returns the listed paths for one pattern on a directory or a single file.
    auto run = [&](const std::string& path, bool cache) {
      GrepOptions o;
      o.pattern = c.pattern;
      o.multiline = c.multiline;
      o.path = path;
      o.mode = GrepOutputMode::FilesWithMatches;
      o.cache = cache;
      auto r = run_grep(o, nullptr, vorn::base::AbortToken());
      EXPECT_TRUE(r.ok()) << c.pattern << ": " << r.error().message;
      V paths;
      for (auto& m : r->matches) paths.push_back(m.path);
      return paths;
    };
    for (bool cache : {false, true}) EXPECT_EQ(run(root, cache), c.listed) << c.pattern << " cache " << cache;
    // Searching each file by name must agree with the listing of the whole tree: one entry if it
    // was listed there, none if not.
    for (const std::string& name : names) {
      bool expected = std::find(c.listed.begin(), c.listed.end(), name) != c.listed.end();
      EXPECT_EQ(run(root + "/" + name, false).size(), expected ? 1u : 0u) << c.pattern << " " << name;
    }
  }
}

}  // namespace

namespace {

// A limited search answers with the start of what the whole search finds,
// on both roads, though it keeps no more lines than it shows.
TEST(GrepLimits, LimitedAnswerIsTheStartOfTheWholeOne) {
  TempTree tree;
  const std::string& root = tree.root();
  std::string lines;
  for (int l = 0; l < 10; ++l) lines += "hit " + std::to_string(l) + "\nmiss\n";
  // Adding 100 gives every name three digits, f100 to f159, so path order is also number order.
  for (int f = 0; f < 60; ++f) tree.file("d/f" + std::to_string(100 + f) + ".txt", lines);
  auto run = [&](std::optional<uint32_t> offset, std::optional<uint32_t> max, bool cache) {
    GrepOptions o;
    o.pattern = "hit";
    o.path = root;
    o.offset = offset;
    o.max_count = max;
    o.cache = cache;
    auto r = run_grep(o, nullptr, vorn::base::AbortToken());
    EXPECT_TRUE(r.ok());
    return *r;
  };
  auto key = [](const GrepMatch& m) { return m.path + ":" + std::to_string(m.line_number); };
  GrepResult whole = run(std::nullopt, std::nullopt, false);
  // 60 files with 10 hits each. The unlimited answer is the yardstick for the limited ones.
  ASSERT_EQ(whole.matches.size(), 600u);
  for (bool cache : {false, true}) {
    // The first pair stays inside one file. Offset 7 with 20 matches takes the last three of the
    // first file, ten of the second and seven of the third. The last pair asks for ten where only
    // five are left.
    for (auto [offset, max] : {std::pair{0u, 5u}, std::pair{7u, 20u}, std::pair{595u, 10u}}) {
      GrepResult part = run(offset, max, cache);
      // For offset 595 and 10 matches, 605 is cut to 600, so five entries are expected.
      size_t end = std::min<size_t>(600, offset + max);
      ASSERT_EQ(part.matches.size(), end - offset) << offset << " " << max;
      for (size_t i = offset; i < end; ++i) EXPECT_EQ(key(part.matches[i - offset]), key(whole.matches[i]));
      // At 605 against 600 the search ran out of hits before it reached the limit, so the flag
      // must not be set.
      EXPECT_EQ(part.limit_reached.value_or(false), offset + max < 600u);
      // The file count covers the whole tree even for five matches, so a search may not stop
      // reading once its limit is full.
      EXPECT_EQ(part.files_with_matches, 60u);
    }
  }
}

}  // namespace
