/*
 * Checks file access confined to a directory: reads that refuse links, and replacements that
 * happen only while a caller's predicate accepts the current content. Each test builds a small
 * tree in a Scratch directory, opens a RootedDir on it or on a part of it, and compares the
 * returned outcome with what is then on disk. An outcome such as Changed or Vanished is a
 * successful result, distinct from an error. Later tests run threads against the same files and
 * kill a writer halfway, to check that no reported edit is lost and no temporary file stays
 * behind.
 */
#include "base/rooted_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// Owns a fresh directory for one test and removes it with all its content at the end of the scope.
// Tests declare it before the RootedDir, so the RootedDir is destroyed first.
struct Scratch {
  fs::path root;
  Scratch() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-rooted-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the caller goes on. An existing file is truncated.
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so an empty result does not prove that
  // the file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Accepts whatever content the file has, for tests where the outcome must not depend on it.
auto always = [](std::string_view) { return true; };

}  // namespace

TEST(RootedDir, ReadsBelowTheRootAndRefusesLinksAndOversizedFiles) {
  Scratch s;
  s.write("a/b.txt", "hello");
  s.write("outside/secret.txt", "secret");
  // Both link targets lie below the root, so the refusals further down are due to the link itself
  // and not to where it leads.
  fs::create_directory_symlink(s.root / "outside", s.root / "a/linkdir");
  fs::create_symlink(s.root / "outside/secret.txt", s.root / "a/link.txt");
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir->read_file("a/b.txt", 100), "hello");
  // The limit is in bytes and the file has 5: a limit of 4 gives an error and no shortened text.
  EXPECT_EQ(dir->read_file("a/b.txt", 4).error().message, "File too large (os error 27)");
  EXPECT_EQ(dir->read_file("a/link.txt", 100).error().message, "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(dir->read_file("a/linkdir/secret.txt", 100));
  EXPECT_FALSE(dir->read_file("../x", 100));
  EXPECT_EQ(dir->read_file("a/missing", 100).error().message, "No such file or directory (os error 2)");
  // A directory is refused as an invalid argument, because only regular files are read.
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
  // There is no error to tell apart here: a link, a missing file, a directory and a path that
  // climbs out all give an empty string. A file shorter than the limit gives all it has, and 10003
  // is exactly the length of the long file.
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
  // Taken before any edit, so that the inode can be compared afterwards.
  struct stat before;
  ::stat((s.root / "d/f.js").c_str(), &before);
  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);

  // Changed since it was read: left alone.
  auto refused = dir->replace_file("d/f.js", "new", [](std::string_view now) { return now == "something else"; });
  ASSERT_TRUE(refused);
  // The predicate was shown "old" and said no, which is an outcome and not an error.
  EXPECT_EQ(*refused, ReplaceOutcome::Changed);
  EXPECT_EQ(s.read("d/f.js"), "old");

  auto done = dir->replace_file("d/f.js", "new", [](std::string_view now) { return now == "old"; });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, ReplaceOutcome::Replaced);
  EXPECT_EQ(s.read("d/f.js"), "new");
  struct stat after;
  ::stat((s.root / "d/f.js").c_str(), &after);
  // The mask drops the file type bits. The new file has to be given the old one's mode explicitly,
  // as a newly created file would not have it by itself.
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
  // The root is the tree directory, so here the links lead out of it: one as the last part of the
  // path, the other as a directory on the way.
  auto dir = RootedDir::open(s.root / "tree");
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->replace_file("link.js", "changed", always));
  EXPECT_FALSE(dir->replace_file("sub/real.js", "changed", always));
  EXPECT_EQ(s.read("outside/real.js"), "keep");
  // Renaming a new file over the link would leave the target untouched but destroy the link, so
  // the link is checked as well.
  EXPECT_TRUE(fs::is_symlink(s.root / "tree/link.js"));
}

TEST(RootedDir, KeepsHardLinksAndExtendedAttributes) {
  Scratch s;
  s.write("a.js", "old");
  // With two names for one inode, renaming a new file over a.js would leave other-name.js with the
  // old text. Both names must show the edit.
  ASSERT_EQ(::link((s.root / "a.js").c_str(), (s.root / "other-name.js").c_str()), 0);
  s.write("x.js", "old");
  const char value[] = "kept";
  // Not every file system takes user attributes; where setting one fails, only the content is
  // checked. The size of 4 leaves out the terminating null.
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
    // The attribute comes back without a terminator, so the zeroed buffer supplies the one that
    // the string comparison needs.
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
  // A rename needs write permission on the directory alone, so the file's own mode has to be
  // respected separately.
  auto ro = dir->replace_file("ro.js", "new", always);
  ASSERT_TRUE(ro);
  EXPECT_EQ(*ro, ReplaceOutcome::NotWritable);
  EXPECT_EQ(s.read("ro.js"), "old");
  // A missing file and a missing parent directory give the same outcome, and neither is created.
  for (const char* gone : {"missing.js", "no-dir/missing.js"}) {
    auto vanished = dir->replace_file(gone, "new", always);
    ASSERT_TRUE(vanished) << gone;
    EXPECT_EQ(*vanished, ReplaceOutcome::Vanished) << gone;
  }
  EXPECT_FALSE(fs::exists(s.root / "missing.js"));
  // Only ro.js is left: neither the refused edit nor the vanished ones left a temporary file.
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
    // Every round starts again from empty files, so what a file holds at the end comes from that
    // round's threads alone.
    for (int f = 0; f < kFiles; ++f) s.write("f" + std::to_string(f), "");
    // Sized before the threads start, and each thread appends only to its own entry, so no lock is
    // needed.
    std::vector<std::vector<int>> replaced(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int f = 0; f < kFiles; ++f) {
          std::string rel = "f" + std::to_string(f);
          auto read = dir->read_file(rel, 1 << 20);
          if (!read) continue;
          std::string before = *read;
          // Each thread appends its own letter, 'a' for thread 0 up to 'd' for thread 3, and tries
          // each file once a round. A letter can therefore appear at most once in a file.
          auto r = dir->replace_file(rel, before + char('a' + t),
                                     [&](std::string_view now) { return now == before; });
          // A thread that lost the race gets another outcome and does not try again; it simply
          // claims nothing.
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
        // Checked both ways: a claimed edit must be in the text, and a letter in the text must
        // have been claimed.
        EXPECT_EQ(claims, text.find(char('a' + t)) != std::string::npos) << "round " << round << " file " << f;
      }
      // If threads 0 and 2 reported edits, the text must be two characters long, in either order;
      // a longer one would hold a duplicate or stray write.
      EXPECT_EQ(static_cast<size_t>(reported), text.size());
    }
  }
}

namespace {

// Directory order is unspecified, so the names are sorted for comparison with a list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Reaped, so the pid no longer names even a zombie. The kernel may hand it out again later, so
  // it should be used soon.
  return pid;
}

}  // namespace

// A writer killed while it writes (here by the file size limit, as surely as by a kill at that
// moment) leaves the file as it was and no copy of the new content beside it.
TEST(RootedDir, AWriterKilledWhileWritingLeavesNoCopy) {
  Scratch s;
  s.write("d/f.js", "old");
  // Only a probe: the file system must support files that have no name until they are linked, as a
  // writer killed before that point leaves nothing to remove.
  int unnamed = ::open((s.root / "d").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed < 0) GTEST_SKIP() << "this file system has no unnamed files; the next edit removes the copy instead";
  ::close(unnamed);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child alone, so the test process keeps its own limits. The text of 1048576 bytes
    // runs past the 4096 allowed, which raises SIGXFSZ, and a core size of 0 keeps the death from
    // leaving a dump.
    rlimit none{0, 0}, small{4096, 4096};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto dir = RootedDir::open(s.root);
    if (dir) (void)dir->replace_file("d/f.js", std::string(1 << 20, 'x'), always);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the replacement returned, for whatever reason, the child would exit with 0 and this would
  // fail, so the checks below cannot pass without the kill having happened.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(names_in(s.root / "d"), std::vector<std::string>{"f.js"});
  EXPECT_EQ(s.read("d/f.js"), "old");
}

// The first edit in a directory removes the temporary files that writers which are gone left
// there, and only those: not one a live process holds (its lock, even where its pid cannot be
// seen), nor one whose writer still runs, nor a name of another form, nor one in a directory
// no edit touched.
TEST(RootedDir, TheNextEditRemovesWhatDeadWritersLeft) {
  Scratch s;
  const std::string dead = std::to_string(gone_pid());
  // A process that does nothing but stay alive, so that its pid belongs to a running writer until
  // it is killed below.
  pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live = std::to_string(running);
  // The form that is cleaned up is a pid, a dash, a number and the .tmp ending, here with the pid
  // of a process that is gone.
  const std::vector<std::string> stale = {".vorn-edit-" + dead + "-0.tmp", ".vorn-edit-" + dead + "-17.tmp"};
  // Each name differs from a stale one in one respect: a lock, a live pid, no number, no pid, or
  // something after the ending. The last is the file to be edited.
  const std::vector<std::string> kept = {".vorn-edit-" + dead + "-3.tmp",  // locked below
                                         ".vorn-edit-" + live + "-0.tmp", ".vorn-edit-" + dead + ".tmp",
                                         ".vorn-edit--0.tmp", ".vorn-edit-" + dead + "-0.tmp.bak", "f.js"};
  for (const auto& name : stale) s.write("d/" + name, "copy");
  for (const auto& name : kept) s.write("d/" + name, "copy");
  s.write("other/.vorn-edit-" + dead + "-0.tmp", "copy");
  // A flock lock belongs to the open file, so it conflicts with one tried through another open,
  // even in the same process. The dead pid in the name would otherwise make this file stale.
  int held = ::open((s.root / "d" / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto dir = RootedDir::open(s.root);
  ASSERT_TRUE(dir);
  auto done = dir->replace_file("d/f.js", "new", always);
  ::close(held);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  // Checked only after the lock is dropped and the child is killed and reaped, so that a failure
  // here leaves neither behind.
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, ReplaceOutcome::Replaced);
  // The edited f.js is in the kept list too, so that list is the whole expected directory.
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(s.root / "d"), expected);
  EXPECT_TRUE(fs::exists(s.root / "other" / (".vorn-edit-" + dead + "-0.tmp")));
}
