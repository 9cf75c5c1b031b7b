#include "base/rooted_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/xattr.h>

namespace fs = std::filesystem;
using vorn::base::ReplaceOutcome;
using vorn::base::RootedDir;

namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/vorn-rooted-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

auto always = [](std::string_view) { return true; };

}  // namespace

TEST(RootedDir, ReadsBelowTheRootAndRefusesLinksAndOversizedFiles) {
  Scratch s;
  s.write("a/b.txt", "hello");
  s.write("outside/secret.txt", "secret");
  fs::create_directory_symlink(s.root / "outside", s.root / "a/linkdir");
  fs::create_symlink(s.root / "outside/secret.txt", s.root / "a/link.txt");
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir->read_file("a/b.txt", 100), "hello");
  EXPECT_EQ(dir->read_file("a/b.txt", 4).error().message, "File too large (os error 27)");
  EXPECT_EQ(dir->read_file("a/link.txt", 100).error().message, "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(dir->read_file("a/linkdir/secret.txt", 100));
  EXPECT_FALSE(dir->read_file("../x", 100));
  EXPECT_EQ(dir->read_file("a/missing", 100).error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(dir->read_file("a", 100).error().message, "Invalid argument (os error 22)");
}

TEST(RootedDir, HeadHintReadsTheFirstBytesOfARegularFileOnly) {
  Scratch s;
  s.write("a/long.txt", std::string(10000, 'x') + "end");
  s.write("a/short.txt", "abc");
  s.write("outside/secret.txt", "secret");
  fs::create_symlink(s.root / "outside/secret.txt", s.root / "a/link.txt");
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);
  struct Case {
    const char* rel;
    size_t bytes;
    std::string head;
  };
  for (const Case& c : std::vector<Case>{{"a/long.txt", 4096, std::string(4096, 'x')},
                                         {"a/long.txt", 10003, std::string(10000, 'x') + "end"},
                                         {"a/short.txt", 4096, "abc"},
                                         {"a/link.txt", 4096, ""},
                                         {"a/missing", 4096, ""},
                                         {"a", 4096, ""},
                                         {"../outside/secret.txt", 4096, ""}}) {
    EXPECT_EQ(dir->head_hint(c.rel, c.bytes), c.head) << c.rel << " " << c.bytes;
  }
}

TEST(RootedDir, ReplacesAtomicallyKeepingTheModeAndOnlyWhileUnchanged) {
  Scratch s;
  s.write("d/f.js", "old");
  ::chmod((s.root / "d/f.js").c_str(), 0640);
  struct stat before;
  ::stat((s.root / "d/f.js").c_str(), &before);
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);

  // Changed since it was read: left alone.
  auto refused = dir->replace_file("d/f.js", "new", [](std::string_view now) { return now == "something else"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, ReplaceOutcome::Changed);
  EXPECT_EQ(s.read("d/f.js"), "old");

  auto done = dir->replace_file("d/f.js", "new", [](std::string_view now) { return now == "old"; });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, ReplaceOutcome::Replaced);
  EXPECT_EQ(s.read("d/f.js"), "new");
  struct stat after;
  ::stat((s.root / "d/f.js").c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.root / "d"), fs::directory_iterator()), 1);
}

TEST(RootedDir, NeverWritesThroughALink) {
  Scratch s;
  s.write("outside/real.js", "keep");
  fs::create_directories(s.root / "tree");
  fs::create_symlink(s.root / "outside/real.js", s.root / "tree/link.js");
  fs::create_directory_symlink(s.root / "outside", s.root / "tree/sub");
  auto dir = RootedDir::open(s.root / "tree");
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->replace_file("link.js", "changed", always));
  EXPECT_FALSE(dir->replace_file("sub/real.js", "changed", always));
  EXPECT_EQ(s.read("outside/real.js"), "keep");
  EXPECT_TRUE(fs::is_symlink(s.root / "tree/link.js"));
}

TEST(RootedDir, KeepsHardLinksAndExtendedAttributes) {
  Scratch s;
  s.write("a.js", "old");
  ASSERT_EQ(::link((s.root / "a.js").c_str(), (s.root / "other-name.js").c_str()), 0);
  s.write("x.js", "old");
  const char value[] = "kept";
  bool xattrs = ::setxattr((s.root / "x.js").c_str(), "user.vorn-test", value, 4, 0) == 0;
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);

  auto linked = dir->replace_file("a.js", "new", [](std::string_view now) { return now == "old"; });
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, ReplaceOutcome::Replaced);
  EXPECT_EQ(s.read("a.js"), "new");
  EXPECT_EQ(s.read("other-name.js"), "new");
  // A shorter text leaves no tail of the longer one behind.
  ASSERT_TRUE(dir->replace_file("a.js", "n", always));
  EXPECT_EQ(s.read("other-name.js"), "n");

  ASSERT_TRUE(dir->replace_file("x.js", "new", always));
  EXPECT_EQ(s.read("x.js"), "new");
  if (xattrs) {
    char got[16] = {};
    EXPECT_EQ(::getxattr((s.root / "x.js").c_str(), "user.vorn-test", got, sizeof got), 4);
    EXPECT_STREQ(got, "kept");
  }
}

TEST(RootedDir, LeavesReadOnlyAndVanishedFilesAlone) {
  Scratch s;
  s.write("ro.js", "old");
  ::chmod((s.root / "ro.js").c_str(), 0444);
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);
  auto ro = dir->replace_file("ro.js", "new", always);
  ASSERT_TRUE(ro);
  EXPECT_EQ(*ro, ReplaceOutcome::NotWritable);
  EXPECT_EQ(s.read("ro.js"), "old");
  for (const char* gone : {"missing.js", "no-dir/missing.js"}) {
    auto vanished = dir->replace_file(gone, "new", always);
    ASSERT_TRUE(vanished) << gone;
    EXPECT_EQ(*vanished, ReplaceOutcome::Vanished) << gone;
  }
  EXPECT_FALSE(fs::exists(s.root / "missing.js"));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.root), fs::directory_iterator()), 1);
}

// Threads that each rewrite what they read, all at once on the same files: every replacement
// that answers Replaced must have compared against the very content it replaced, so every
// reported edit survives, and the file ends up holding exactly the reported edits.
TEST(RootedDir, ConcurrentReplacementsNeverLoseAReportedEdit) {
  Scratch s;
  constexpr int kFiles = 8, kThreads = 4, kRounds = 20;
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);
  for (int round = 0; round < kRounds; ++round) {
    for (int f = 0; f < kFiles; ++f) s.write("f" + std::to_string(f), "");
    std::vector<std::vector<int>> replaced(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int f = 0; f < kFiles; ++f) {
          std::string rel = "f" + std::to_string(f);
          auto read = dir->read_file(rel, 1 << 20);
          if (!read) continue;
          std::string before = *read;
          auto r = dir->replace_file(rel, before + char('a' + t),
                                     [&](std::string_view now) { return now == before; });
          if (r && *r == ReplaceOutcome::Replaced) replaced[t].push_back(f);
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int f = 0; f < kFiles; ++f) {
      std::string text = s.read("f" + std::to_string(f));
      int reported = 0;
      for (int t = 0; t < kThreads; ++t) {
        bool claims = std::count(replaced[t].begin(), replaced[t].end(), f) > 0;
        reported += claims;
        EXPECT_EQ(claims, text.find(char('a' + t)) != std::string::npos) << "round " << round << " file " << f;
      }
      EXPECT_EQ(static_cast<size_t>(reported), text.size());
    }
  }
}
