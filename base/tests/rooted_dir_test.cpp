#include "base/rooted_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
