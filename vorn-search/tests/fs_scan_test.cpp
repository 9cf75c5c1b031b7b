/*
 * Runs workspace scans and parallel walks on real temporary trees, and checks the helpers for
 * settings, search roots, path components and single entries. Scan tests mostly compare whole path
 * lists, so order matters as much as content. Walk tests pass a factory that makes visitors, and
 * visitors that record anything do so through shared atomics or a set under a mutex, because
 * several threads may visit at once. A fired token or a throwing visitor has to come back as an
 * error with a fixed message.
 */
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/walker.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::ScopedEnv;
using testing::TempTree;

// Kind 0 means no filter. The entries themselves carry 1 for a file, 2 for a directory and 3 for a
// link.
std::vector<std::string> paths_of(const ScanList& list, int kind = 0) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (kind == 0 || e.kind == kind) out.push_back(e.rel_path);
  return out;
}

// A failure is recorded with its message and then read as an empty list, so callers can loop over
// the result without a check of their own.
ScanList scan_ok(const std::string& root, ScanFlags flags) {
  auto r = scan_workspace(root, flags, base::AbortToken());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : ScanList{};
}

TEST(ScanWorkspace, ByteOrderKindsAndAlwaysLeftOutNames) {
  TempTree t;
  t.file("a/b");
  t.file("a-b");
  t.file("a.txt");
  t.file(".hidden/x");
  t.file(".git/config");
  t.file("node_modules/pkg/index.js");
  t.file("node_modules_old/keep.js");
  t.link("ln", "a.txt");
  ::mkfifo(t.path("fifo").c_str(), 0600);

  ScanFlags flags;
  flags.use_gitignore = false;
  ScanList got = scan_ok(t.root(), flags);
  // Paths sort by their bytes as a whole: '-' (0x2D) and '.' (0x2E) come before '/' (0x2F), which
  // puts a-b and a.txt between the directory a and its child a/b. The fifo is neither file,
  // directory nor link and does not appear.
  EXPECT_EQ(paths_of(got), (std::vector<std::string>{"a", "a-b", "a.txt", "a/b", "ln", "node_modules_old",
                                                     "node_modules_old/keep.js"}));
  for (const auto& e : got) {
    EXPECT_FALSE(e.mtime_ms || e.size) << e.rel_path;
    uint8_t want = e.rel_path == "a" || e.rel_path == "node_modules_old" ? 2 : e.rel_path == "ln" ? 3 : 1;
    EXPECT_EQ(e.kind, want) << e.rel_path;
  }

  flags.include_hidden = true;
  flags.skip_node_modules = false;
  auto all = paths_of(scan_ok(t.root(), flags));
  EXPECT_TRUE(std::count(all.begin(), all.end(), ".hidden/x"));
  EXPECT_TRUE(std::count(all.begin(), all.end(), "node_modules/pkg/index.js"));
  // Letting hidden names in does not let .git in: no flag set here brings it back.
  for (const auto& p : all) EXPECT_FALSE(path_has_component(p, ".git")) << p;
}

TEST(ScanWorkspace, MetadataOnlyWhenAsked) {
  TempTree t;
  t.file("f", "12345");
  t.dir("d");
  t.link("l", "f");
  t.file("old");
  // The first slot is the access time, left alone by UTIME_OMIT; the second puts the modification
  // time 100 seconds before 1970.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ::utimensat(AT_FDCWD, t.path("old").c_str(), times, 0);

  ScanFlags flags;
  flags.collect_metadata = true;
  for (const auto& e : scan_ok(t.root(), flags)) {
    if (e.rel_path == "f") {
      EXPECT_EQ(e.size, 5.0);
      EXPECT_TRUE(e.mtime_ms);
    } else if (e.rel_path == "old") {
      EXPECT_FALSE(e.mtime_ms);  // before the epoch
    } else {
      // Directories and links get a time but no size.
      EXPECT_FALSE(e.size) << e.rel_path;
      EXPECT_TRUE(e.mtime_ms) << e.rel_path;
      EXPECT_EQ(e.kind, e.rel_path == "d" ? 2 : 3);
    }
  }
}

TEST(ScanWorkspace, FollowingLinksStaysBounded) {
  TempTree t;
  t.file("real/inner.txt");
  t.link("real/loop", "..");       // back into the tree: a loop
  t.link("to_real", "real");       // a plain linked directory
  t.link("to_root", "/");          // never walked
  t.link("broken", "missing");     // dropped when following

  ScanFlags flags;
  flags.use_gitignore = false;
  auto plain = paths_of(scan_ok(t.root(), flags));
  // Unfollowed, each link is an entry of its own, broken or not, and nothing is listed beneath it.
  EXPECT_EQ(plain, (std::vector<std::string>{"broken", "real", "real/inner.txt", "real/loop", "to_real", "to_root"}));

  flags.follow_links = true;
  ScanList followed = scan_ok(t.root(), flags);
  auto names = paths_of(followed);
  // real/loop leads to the root, which is already being walked, so it is dropped, and so is the
  // same link seen through to_real. The file in real is listed twice, once under each name that
  // reaches it.
  EXPECT_EQ(names, (std::vector<std::string>{"real", "real/inner.txt", "to_real", "to_real/inner.txt", "to_root"}));
  for (const auto& e : followed) {
    // A link that is entered takes the kind of its target, 2 here; the one to / is not entered and
    // stays a link.
    if (e.rel_path == "to_real" || e.rel_path == "to_root") {
      EXPECT_EQ(e.kind, e.rel_path == "to_real" ? 2 : 3) << e.rel_path;
    }
  }
}

TEST(ScanWorkspace, InvalidUtf8NamesAndEmptyTree) {
  TempTree t;
  EXPECT_TRUE(scan_ok(t.root(), {}).empty());
  t.file("bad\xff.txt");
  // The byte 0xFF cannot occur in valid UTF-8 and comes out as U+FFFD, bytes EF BF BD. Such a
  // rel_path no longer spells the name on disk.
  EXPECT_EQ(paths_of(scan_ok(t.root(), {})), (std::vector<std::string>{"bad\xEF\xBF\xBD.txt"}));
}

TEST(ScanWorkspace, TokenFiredBeforeTheWalk) {
  TempTree t;
  t.file("a");
  // A limit of 0 ms, which the 2 ms sleep lets run out before the scan is even called.
  auto expired = base::AbortToken::make(0, nullptr);
  ::usleep(2000);
  auto r = scan_workspace(t.root(), {}, expired);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Aborted: Timeout");
}

TEST(Walker, VisitorFailureBecomesAnError) {
  TempTree t;
  for (int i = 0; i < 20; ++i) t.file("d" + std::to_string(i) + "/f");
  struct Throwing : WalkVisitor {
    // An exception that left a thread's function would end the process through std::terminate, so
    // the walk has to catch it where it is thrown and hand its text back as an error.
    WalkAction visit(const WalkEntry&) override { throw std::runtime_error("boom"); }
  };
  WalkOptions o;
  o.root = t.root();
  o.threads = 4;
  auto st = walk_parallel(o, [] { return std::make_unique<Throwing>(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "walker thread failed: boom");
}

// The walk asks its token as it lists, judges and visits: one that fired
// before stops it before any entry is judged, one that fires meanwhile
// within a few entries (while a directory of thousands is still being
// judged or visited); either way the walk fails with the token's message.
TEST(Walker, StopsSoonAfterItsTokenFires) {
  TempTree t;
  for (int i = 0; i < 3000; ++i) t.file("big/f" + std::to_string(i));
  struct Case {
    const char* name;
    bool before;
    size_t fire_at_judged;  // 0: never
    size_t fire_at_visit;
  };
  const Case cases[] = {
      {"fired before", true, 0, 0},
      {"fired while judging", false, 1000, 0},
      {"fired while visiting", false, 0, 1000},
  };
  struct Counts {
    std::shared_ptr<base::AbortState> state = std::make_shared<base::AbortState>();
    std::atomic<size_t> judged{0}, visited{0}, after{0};
    // Counts one step; fires the token at step `at` of its kind.
    void step(std::atomic<size_t>& of_kind, size_t at) {
      // Once the token has fired, steps count under `after` and no longer under their own kind.
      // The atomic increment gives each step its own number, so a single step equals `at` and
      // fires; numbers start at 1, which is why an `at` of 0 never does.
      if (state->reason() != base::AbortReason::None) ++after;
      else if (++of_kind == at) state->abort(base::AbortReason::User);
    }
  };
  struct Visits : WalkVisitor {
    // Borrowed from the test's stack: the walk must be done with its visitors before it returns.
    Counts* counts;
    size_t fire_at;
    WalkAction visit(const WalkEntry&) override {
      counts->step(counts->visited, fire_at);
      return WalkAction::Continue;
    }
  };
  for (const Case& c : cases) {
    Counts counts;
    if (c.before) counts.state->abort(base::AbortReason::User);
    // Without a deadline only the shared state can fire this token, so the reason has to be User
    // and not a timeout.
    base::AbortToken token(counts.state, std::nullopt);
    WalkOptions o;
    o.root = t.root();
    o.threads = 4;
    o.token = &token;
    // Lets every entry through; it is here to count and, in the judging case, to fire the token
    // from inside the walk.
    o.filter = [&](std::string_view, EntryKind) {
      counts.step(counts.judged, c.fire_at_judged);
      return true;
    };
    auto st = walk_parallel(o, [&] {
      auto v = std::make_unique<Visits>();
      v->counts = &counts;
      v->fire_at = c.fire_at_visit;
      return v;
    });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message, "Aborted: User") << c.name;
    // 4 * 64 is 256, while some 2000 of the 3000 files are still to come when step 1000 fires: a
    // walk that ran on to the end would fail here.
    EXPECT_LT(counts.after.load(), 4u * 64) << c.name;  // a poll's worth for each thread at most
    if (c.before) {
      EXPECT_EQ(counts.judged.load() + counts.visited.load(), 0u);
    }
  }
}

TEST(Walker, DepthLimitAndSkip) {
  TempTree t;
  t.file("a/b/c/d");
  t.file("skip/inner");
  struct Collect : WalkVisitor {
    std::mutex* mu;
    std::set<std::string>* out;
    WalkAction visit(const WalkEntry& e) override {
      std::lock_guard<std::mutex> lk(*mu);
      out->insert(std::string(e.rel_path()) + "@" + std::to_string(e.depth()));
      return e.name() == "skip" ? WalkAction::Skip : WalkAction::Continue;
    }
  };
  std::mutex mu;
  std::set<std::string> seen;
  WalkOptions o;
  // The trailing slash must not show up in relative paths or shift their depth.
  o.root = t.root() + "/";
  o.max_depth = 2;
  ASSERT_TRUE(walk_parallel(o, [&] {
                auto c = std::make_unique<Collect>();
                c->mu = &mu;
                c->out = &seen;
                return c;
              }).ok());
  // Depth is 1 right beneath the root, so a limit of 2 reports a/b but not a/b/c. skip/inner lies
  // within the limit; it is missing because the visitor answered Skip for its parent, which is
  // itself still visited.
  EXPECT_EQ(seen, (std::set<std::string>{"a@1", "a/b@2", "skip@1"}));
}

// Directories are opened beside their open parents while few are held, and by
// their whole path past that: a tree wider than that bound still yields every
// entry once, and no descriptor outlives the walk, also when it quits early.
TEST(Walker, WideTreeEveryEntryOnceAndNoDescriptorLeft) {
  TempTree t;
  for (int i = 0; i < 300; ++i) t.file("d" + std::to_string(i) + "/e/f");
  // Listing /proc/self/fd opens a descriptor that is counted too, but it is there in both readings
  // and cancels out.
  auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  struct Collect : WalkVisitor {
    std::mutex* mu;
    // A multiset keeps repeats, so an entry visited twice is noticed where a set would hide it.
    std::multiset<std::string>* out;
    size_t quit_after;
    WalkAction visit(const WalkEntry& e) override {
      std::lock_guard<std::mutex> lk(*mu);
      // Tested under the same lock as the insert: other threads may still visit after the first
      // Quit, yet exactly quit_after entries get in.
      if (out->size() >= quit_after) return WalkAction::Quit;
      out->insert(std::string(e.rel_path()) + "@" + std::to_string(e.depth()));
      return WalkAction::Continue;
    }
  };
  for (size_t quit_after : {SIZE_MAX, size_t{10}}) {
    const size_t before = open_fds();
    std::mutex mu;
    std::multiset<std::string> seen;
    WalkOptions o;
    o.root = t.root();
    o.threads = 4;
    ASSERT_TRUE(walk_parallel(o, [&] {
                  auto c = std::make_unique<Collect>();
                  c->mu = &mu;
                  c->out = &seen;
                  c->quit_after = quit_after;
                  return c;
                }).ok());
    EXPECT_EQ(open_fds(), before);
    if (quit_after != SIZE_MAX) {
      EXPECT_EQ(seen.size(), quit_after);
      continue;
    }
    // Each of the 300 branches gives three entries: d, d/e and d/e/f.
    ASSERT_EQ(seen.size(), 900u);
    for (int i = 0; i < 300; ++i) {
      std::string d = "d" + std::to_string(i);
      EXPECT_EQ(seen.count(d + "@1"), 1u);
      EXPECT_EQ(seen.count(d + "/e@2"), 1u);
      EXPECT_EQ(seen.count(d + "/e/f@3"), 1u);
    }
  }
}

TEST(EnvSetting, StrictUnsignedDecimal) {
  struct Case {
    const char* value;
    uint64_t expected;
  } cases[] = {{"+8", 8},     {"8 ", 4},  {"-1", 4}, {"0x10", 4}, {"", 4}, {"+", 4},
               {"18446744073709551616", 4}, {"18446744073709551615", UINT64_MAX}, {"0", 0}};
  // A rejected value shows as the fallback 4. A leading plus is accepted, but a trailing blank, a
  // minus, hex or a lone plus spoils the whole value instead of being read up to the bad
  // character. 2^64 - 1 still fits and 2^64 falls back; "0" is a real setting, not an absent one.
  for (const auto& c : cases) {
    ScopedEnv env("VORN_TEST_SETTING", c.value);
    EXPECT_EQ(env_u64_setting("VORN_TEST_SETTING", 4), c.expected) << '"' << c.value << '"';
  }
  ::unsetenv("VORN_TEST_SETTING");
  EXPECT_EQ(env_u64_setting("VORN_TEST_SETTING", 4), 4u);
}

TEST(ResolveSearchDir, AbsoluteCanonicalDirectories) {
  TempTree t;
  t.file("f");
  t.dir("d");
  t.link("via", "d");
  EXPECT_EQ(resolve_search_dir(t.path("via")).value(), t.path("d"));
  EXPECT_EQ(resolve_search_dir(t.path("d/../d/")).value(), t.path("d"));
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and put back below for
  // the tests that follow.
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(t.root().c_str()), 0);
  // An empty path means the working directory, and relative ones start from it. Results are
  // compared with t.root() as it stands, so the fixture's root must itself be canonical.
  EXPECT_EQ(resolve_search_dir("").value(), t.root());
  EXPECT_EQ(resolve_search_dir("d").value(), t.path("d"));
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(resolve_search_dir(t.path("f")).error().message, "Search path must be a directory");
  EXPECT_EQ(resolve_search_dir(t.path("nope")).error().message,
            "Path not found: No such file or directory (os error 2)");
}

TEST(PathHasComponent, WholeComponentsOnly) {
  EXPECT_TRUE(path_has_component("a/.git/b", ".git"));
  EXPECT_TRUE(path_has_component(".git", ".git"));
  EXPECT_FALSE(path_has_component("a/.github/b", ".git"));
  // The empty components that a doubled or trailing slash leaves do not hide the real ones.
  EXPECT_TRUE(path_has_component("x//node_modules/", "node_modules"));
  EXPECT_FALSE(path_has_component("node_modules_old/x", "node_modules"));
}

TEST(LstatEntry, KindsAndSizes) {
  TempTree t;
  t.file("f", "abc");
  t.link("l", "f");
  ::mkfifo(t.path("p").c_str(), 0600);
  EXPECT_EQ(lstat_entry(t.path("f"))->size, 3u);
  auto l = lstat_entry(t.path("l"));
  EXPECT_EQ(l->kind, 3);
  // lstat reports the length of the target path as a link's size; it is not passed on.
  EXPECT_FALSE(l->size);
  // A fifo gives no entry, just as a missing path does, so the result alone cannot tell the two
  // apart.
  EXPECT_FALSE(lstat_entry(t.path("p")));
  EXPECT_FALSE(lstat_entry(t.path("none")));
}

}  // namespace
}  // namespace vorn::search
