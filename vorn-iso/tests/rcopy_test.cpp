/*
 * Runs the rcopy backend on real directories and git repositories in temporary folders. In the
 * usual path start() builds a copy, the test inspects or edits it, diff_workspace() compares it
 * with the source, and stop() removes it. Git sources come from make_dirty_repo(); tests that need
 * a clean baseline commit everything before start(). Plain directories cover copying without git.
 * The other tests pin down refusals and error texts, and check that a refused call leaves the
 * user's files as they were.
 */
#include "vorn-iso/rcopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "vorn-iso/diff.hpp"

namespace vorn::iso {
namespace {

using testing::exists;
using testing::read_file;
using testing::ScopedEnv;
using testing::sh;
using testing::shq;
using testing::TempDir;
using testing::write_file;

const RcopyBackend kRcopy;

// A repository with every kind of uncommitted state.
void make_dirty_repo(const std::string& src) {
  // Begins as a failure, so the assertion below passes only if sh() stores a zero.
  int status = -1;
  // With set -e the shell stops at the first failing command, so the status covers the whole
  // script and not just its last step. both.txt is c in the commit, c2 in the index and c3 on
  // disk, which tells the three states apart. The file named --output=x would be taken for an
  // option by a git command that gets it without a preceding "--".
  sh("set -e; git init -q " + shq(src) + "; cd " + shq(src) +
         "; git config user.email t@example.com; git config user.name t"
         "; printf 'a\\n' > tracked.txt; printf 'b\\n' > staged.txt; printf 'c\\n' > both.txt"
         "; printf 'd\\n' > removed.txt; printf 'ignored.log\\n' > .gitignore"
         "; git add .; git commit -qm init"
         "; printf 'a2\\n' > tracked.txt"
         "; printf 'b2\\n' > staged.txt; git add staged.txt"
         "; printf 'c2\\n' > both.txt; git add both.txt; printf 'c3\\n' > both.txt"
         "; git rm -q removed.txt"
         "; printf 'n\\n' > newstaged.txt; git add newstaged.txt"
         "; printf 'u\\n' > untracked.txt; mkdir -p dir; printf 'v\\n' > dir/deep.txt"
         "; printf 'w\\n' > ./--output=x; printf 'ignore me\\n' > ignored.log; ln -s tracked.txt link",
     &status);
  // A fatal assertion leaves only this helper. The calling test goes on, so a broken setup shows
  // up as further failures there.
  ASSERT_EQ(status, 0);
}

// The && keeps git from running in the current directory when cd fails. args reaches the shell
// unquoted, so callers must quote what needs it.
std::string git_in(const std::string& dir, const std::string& args) {
  return sh("cd " + shq(dir) + " && git " + args);
}

// Status, unstaged diff and staged diff are compared one by one, because a copy with the right
// file contents could still have lost the split between index and working tree.
TEST(RcopyBackend, WorktreeCarriesStagedUnstagedAndUntrackedState) {
  TempDir t;
  std::string src = t / "src", copy = t / "copies/copy";
  make_dirty_repo(src);
  ScopedEnv git_dir("GIT_DIR", t / "not-a-repo");  // the host's repository variables must not leak in
  auto rc = kRcopy.start(src, copy);
  ASSERT_TRUE(rc) << rc.error().message;
  // Has to come before the git_in() calls, whose own git would otherwise look for its repository
  // at the bad path.
  unsetenv("GIT_DIR");
  EXPECT_EQ(git_in(copy, "status --porcelain"), git_in(src, "status --porcelain"));
  EXPECT_EQ(git_in(copy, "diff"), git_in(src, "diff"));
  EXPECT_EQ(git_in(copy, "diff --cached"), git_in(src, "diff --cached"));
  EXPECT_FALSE(exists(copy + "/ignored.log"));
  EXPECT_EQ(read_file(copy + "/dir/deep.txt"), "v\n");

  // The comparison is between the commit and the files on disk, so staged and unstaged edits of
  // one file give a single record.
  auto changes = diff_workspace(src, copy);
  ASSERT_TRUE(changes) << changes.error().message;
  std::vector<std::pair<std::string, IsoChangeKind>> got;
  for (auto& c : *changes) got.emplace_back(c.path, c.kind);
  using K = IsoChangeKind;
  // Records are expected in byte order of their paths, which puts the leading '-' before the
  // letters.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, K>>{{"--output=x", K::Added},
                                                         {"both.txt", K::Modified},
                                                         {"dir/deep.txt", K::Added},
                                                         {"link", K::Added},
                                                         {"newstaged.txt", K::Added},
                                                         {"removed.txt", K::Removed},
                                                         {"staged.txt", K::Modified},
                                                         {"tracked.txt", K::Modified},
                                                         {"untracked.txt", K::Added}}));
  // Index 1 is both.txt in the list above. rfind(prefix, 0) tries only position 0, so a result of
  // 0 means "starts with".
  EXPECT_EQ(changes->at(1).diff->rfind("diff --git a/both.txt b/both.txt\n", 0), 0u);
  // The text goes straight from c to c3; the staged c2 does not show.
  EXPECT_NE(changes->at(1).diff->find("-c\n+c3\n"), std::string::npos);

  EXPECT_TRUE(kRcopy.stop(copy));
  EXPECT_FALSE(exists(copy));
  // Git keeps its own list of worktrees in the source repository, so deleting the directory alone
  // would leave an entry behind.
  EXPECT_EQ(git_in(src, "worktree list").find("copies/copy"), std::string::npos);
}

TEST(RcopyBackend, CleanWorktreeAndGitCaptureEdgeCases) {
  TempDir t;
  std::string src = t / "src", copy = t / "copy";
  make_dirty_repo(src);
  // Committing the dirty state makes the new worktree equal to its baseline, so the first diff has
  // to be empty.
  sh("cd " + shq(src) + " && git add -A && git commit -qm all");
  ASSERT_TRUE(kRcopy.start(src, copy));
  auto clean = diff_workspace(src, copy);
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_TRUE(clean->empty());
  // A binary change keeps its record without text; a non-UTF-8 change loses
  // only its own text; an untracked name that is not UTF-8 is still listed.
  write_file(copy + "/staged.txt", std::string("bin\0ary", 7));
  // 0xe9 opens a three-byte UTF-8 sequence, which the newline cannot continue, so this content is
  // not valid UTF-8.
  write_file(copy + "/tracked.txt", "caf\xe9\n");
  write_file(copy + "/both.txt", "fine\n");
  write_file(copy + "/odd\xff.txt", "x\n");
  auto r = diff_workspace(src, copy);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->at(0).path, "both.txt");
  EXPECT_TRUE(r->at(0).diff);
  EXPECT_EQ(r->at(1).path, "odd\xff.txt");
  // The content is plain text here; the name alone costs this record its diff.
  EXPECT_FALSE(r->at(1).diff);
  EXPECT_EQ(r->at(2).path, "staged.txt");
  EXPECT_FALSE(r->at(2).diff);
  EXPECT_EQ(r->at(3).path, "tracked.txt");
  EXPECT_FALSE(r->at(3).diff);
  ASSERT_TRUE(kRcopy.stop(copy));

  // No commit yet: the capture names the command that failed.
  std::string fresh = t / "fresh";
  sh("git init -q " + shq(fresh));
  // There is no commit to compare with, so git ends with its fatal exit code 128. Only the start
  // of the message and the code are checked, which leaves git's own wording free to differ.
  auto none = capture_git_changes(fresh);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("git -c core.quotepath=off diff ", 0), 0u) << none.error().message;
  EXPECT_NE(none.error().message.find("(exit 128): "), std::string::npos);
}

TEST(RcopyBackend, RenamesShowBothPathsWhateverTheUserSettings) {
  TempDir t;
  std::string src = t / "src", copy = t / "copy";
  make_dirty_repo(src);
  // The copy is a worktree and so shares this repository's configuration. Left in force, these
  // settings would fold the move into one rename record, drop the a/ and b/ prefixes, and run the
  // program false in place of git's own diff.
  sh("cd " + shq(src) + " && git add -A && git commit -qm all && git config diff.renames copies"
     " && git config diff.noprefix true && git config diff.external false");
  ASSERT_TRUE(kRcopy.start(src, copy));
  sh("cd " + shq(copy) + " && git mv tracked.txt moved.txt");
  auto r = diff_workspace(src, copy);
  ASSERT_TRUE(r) << r.error().message;
  // One git mv has to give two records, an addition and a removal.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).path, "moved.txt");
  EXPECT_EQ(r->at(0).kind, IsoChangeKind::Added);
  EXPECT_EQ(r->at(1).path, "tracked.txt");
  EXPECT_EQ(r->at(1).kind, IsoChangeKind::Removed);
  EXPECT_EQ(r->at(1).diff->rfind("diff --git a/tracked.txt b/tracked.txt\n", 0), 0u);
  EXPECT_TRUE(kRcopy.stop(copy));
}

TEST(RcopyBackend, PlainCopyKeepsModesTimesAndLinks) {
  TempDir t;
  std::string src = t / "src", copy = t / "copy";
  write_file(src + "/bin/run.sh", "#!/bin/sh\n");
  chmod((src + "/bin/run.sh").c_str(), 0750);
  write_file(src + "/notes.txt", "n\n");
  // The first entry is the access time, the second the modification time.
  timespec times[2] = {{1700000000, 5}, {1600000000, 123456789}};
  utimensat(AT_FDCWD, (src + "/notes.txt").c_str(), times, 0);
  symlink("../notes.txt", (src + "/bin/notes").c_str());
  // Set after the link is created, because adding an entry to a directory updates its modification
  // time.
  timespec dir_times[2] = {{1500000000, 0}, {1500000000, 42}};
  utimensat(AT_FDCWD, (src + "/bin").c_str(), dir_times, 0);
  ASSERT_TRUE(kRcopy.start(src, copy));

  struct stat st;
  ASSERT_EQ(stat((copy + "/bin/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((copy + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // The copy's access time is expected to be the source's modification second with no nanoseconds,
  // not the source's own access time of 1700000000. It is read before diff_workspace(), since
  // opening the file could change it.
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 0);
  ASSERT_EQ(stat((copy + "/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  // readlink() writes no terminator; the zero-filled buffer supplies it.
  char target[64] = {};
  ASSERT_GT(readlink((copy + "/bin/notes").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "../notes.txt");
  auto same = diff_workspace(src, copy);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  EXPECT_TRUE(kRcopy.stop(copy));
  EXPECT_FALSE(exists(copy));
  EXPECT_TRUE(kRcopy.stop(copy));  // nothing there: still fine
}

TEST(RcopyBackend, RefusesCopyPathsOverlappingTheSource) {
  TempDir t;
  std::string src = t / "work/src";
  write_file(src + "/keep.txt", "keep\n");
  symlink(src.c_str(), (t / "alias").c_str());
  // The source itself, a trailing slash, a path inside it, its parent, a way in through a link,
  // and a spelling with "..": comparing the strings alone would miss some of these.
  for (const std::string& dest : {src, src + "/", src + "/inner/copy", t / "work", t / "alias/copy", t / "work/src/../src"}) {
    SCOPED_TRACE(dest);
    auto rc = kRcopy.start(src, dest);
    ASSERT_FALSE(rc);
    // An overlap is a plain failure, which callers can tell apart from a backend that cannot run
    // here.
    EXPECT_FALSE(rc.error().is_unavailable());
    EXPECT_EQ(rc.error().message.rfind("refusing copy path ", 0), 0u) << rc.error().message;
    EXPECT_EQ(read_file(src + "/keep.txt"), "keep\n");
  }
  // The refusal has to come before parent directories are created.
  EXPECT_FALSE(exists(src + "/inner"));
}

TEST(RcopyBackend, SourceAndDestinationErrors) {
  TempDir t;
  write_file(t / "file", "x");
  write_file(t / "src/a.txt", "a\n");
  write_file(t / "target/keep.txt", "k\n");
  write_file(t / "blocker", "b");
  symlink((t / "target").c_str(), (t / "link").c_str());
  (void)create_dir_all(t / "fifo-src");
  // A FIFO has no content to copy, and opening one for reading can block until a writer appears.
  mkfifo((t / "fifo-src/pipe").c_str(), 0600);

  auto not_dir = kRcopy.start(t / "file", t / "out");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, "rcopy source " + t / "file" + " is not a directory");
  auto missing = kRcopy.start(t / "missing", t / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid rcopy source " + t / "missing" + ": No such file or directory (os error 2)");
  // A regular file at the destination is reported and not replaced.
  auto blocked = kRcopy.start(t / "src", t / "blocker");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "unable to clear " + t / "blocker" + " before rcopy: Not a directory (os error 20)");
  auto fifo = kRcopy.start(t / "fifo-src", t / "fifo-copy");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message.rfind("copy " + t / "fifo-src/pipe" + " -> " + t / "fifo-copy/pipe" + ": ", 0), 0u);

  // A link at the destination is the user's: it stays, and so does what it leads to (a
  // directory with content, an empty one, nothing), whatever spelling names it.
  (void)create_dir_all(t / "empty");
  symlink((t / "empty").c_str(), (t / "to-empty").c_str());
  symlink((t / "nowhere").c_str(), (t / "dangling").c_str());
  // With a trailing slash or "/." even lstat() follows the link and reports a directory, so the
  // link has to be recognised in spite of the spelling.
  for (const std::string& dest : {t / "link", t / "link/", t / "link/.", t / "to-empty", t / "dangling"}) {
    SCOPED_TRACE(dest);
    auto refused = kRcopy.start(t / "src", dest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refusing copy path " + dest + ": it is a symbolic link");
  }
  for (const char* link : {"link", "to-empty", "dangling"}) {
    struct stat st;
    // lstat() looks at the link itself; stat() would fail on the dangling one.
    EXPECT_EQ(lstat((t / link).c_str(), &st), 0) << link;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(read_file(t / "target/keep.txt"), "k\n");
  EXPECT_FALSE(exists(t / "target/a.txt"));
  EXPECT_FALSE(exists(t / "empty/a.txt"));
  EXPECT_FALSE(exists(t / "nowhere"));
}

TEST(RcopyBackend, WithoutGitOnPath) {
  TempDir t;
  std::string src = t / "src";
  make_dirty_repo(src);
  write_file(t / "plain/a.txt", "a\n");
  (void)create_dir_all(t / "empty-bin");
  // Narrowed only now, because make_dirty_repo() needs git itself.
  ScopedEnv path("PATH", t / "empty-bin");
  auto rc = kRcopy.start(src, t / "copy");
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().is_unavailable());
  EXPECT_EQ(rc.error().message, "`git` not on PATH; rcopy cannot materialise a worktree from a git source");
  // A source without a repository is copied without git, so the same PATH is no obstacle.
  EXPECT_TRUE(kRcopy.start(t / "plain", t / "plain-copy"));
  auto diff = capture_git_changes(src);
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().text(), "ISO_UNAVAILABLE: `git` not on PATH; cannot capture diff for git-tracked tree");
}

TEST(RcopyBackend, UntrackedNameThatIsNotUtf8FailsStart) {
  TempDir t;
  std::string src = t / "src";
  make_dirty_repo(src);
  write_file(src + "/bad\xff", "x\n");
  auto rc = kRcopy.start(src, t / "copy");
  ASSERT_FALSE(rc);
  // "bad" takes up indexes 0 to 2, so the invalid byte is at index 3.
  EXPECT_EQ(rc.error().message, "untracked path is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
  // stop() has to succeed after a failed start() too.
  EXPECT_TRUE(kRcopy.stop(t / "copy"));
}

}  // namespace
}  // namespace vorn::iso
