/*
 * Builds pairs of small directory trees on disk and checks the changes and patch text that come
 * out of comparing them. Most tests fill a TreePair, edit its merged side, run walk_diff and look
 * records up by path with find. The stronger checks hand the joined patches to the real `git
 * apply`, or compare them with `git diff --no-index`, so git must be installed. The rest feed text
 * straight to parse_git_diff, patch_name and sort_changes, or pass a fired token and expect its
 * text as the error.
 */
#include "vorn-iso/diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "helpers.hpp"

namespace vorn::iso {
namespace {

using testing::TempDir;
using testing::shq;
using testing::sh;
using testing::write_file;

// Stamps access and modification time with a whole second and no fraction. AT_SYMLINK_NOFOLLOW
// makes it act on a link itself instead of the link's target.
void set_mtime(const std::string& path, time_t seconds) {
  timespec t[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Two trees whose files share their times, so only real edits show.
struct TreePair {
  TempDir dir;
  // Built from dir, so dir has to stay declared above them: members are initialized in declaration
  // order.
  std::string lower = dir / "lower", merged = dir / "merged";
  // Writes one file into both trees. The times are set after the writing, because a write moves
  // the modification time; a later write_file on one side therefore also gives that side a new
  // time.
  void both(const std::string& rel, const std::string& content) {
    write_file(lower + "/" + rel, content);
    write_file(merged + "/" + rel, content);
    set_mtime(lower + "/" + rel, 1000000);
    set_mtime(merged + "/" + rel, 1000000);
  }
};

// Returns a pointer into the given vector, or null if no record has that path. The tests
// dereference it directly where they expect a record, so a missing one crashes the test instead of
// failing it politely.
const IsoChange* find(const std::vector<IsoChange>& changes, const std::string& path) {
  for (auto& c : changes)
    if (c.path == path) return &c;
  return nullptr;
}

TEST(WalkDiff, RendersAddedRemovedAndModifiedFiles) {
  TreePair t;
  t.both("same.txt", "same\n");
  t.both("edit.txt", "one\ntwo\nthree\n");
  write_file(t.merged + "/edit.txt", "one\n2\nthree\n");
  write_file(t.merged + "/new.txt", "a\nb\nc\n");
  write_file(t.merged + "/single.txt", "x\n");
  write_file(t.merged + "/empty.txt", "");
  write_file(t.lower + "/gone.txt", "g1\ng2\n");
  auto r = walk_diff(t.lower, t.merged);
  ASSERT_TRUE(r) << r.error().message;
  // The five are edit, new, single, empty and gone; same.txt is equal on both sides and has no
  // record.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ(find(*r, "same.txt"), nullptr);
  EXPECT_EQ(*find(*r, "new.txt")->diff,
            "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n"
            "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  // A hunk side of exactly one line leaves out its count: "+1" here, against "+1,3" for the three
  // lines of new.txt.
  EXPECT_EQ(*find(*r, "single.txt")->diff,
            "diff --git a/single.txt b/single.txt\nnew file mode 100644\n--- /dev/null\n+++ b/single.txt\n"
            "@@ -0,0 +1 @@\n+x\n");
  // With no lines to show there is no hunk, and the ---/+++ lines are left out too.
  EXPECT_EQ(*find(*r, "empty.txt")->diff, "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n");
  EXPECT_EQ(find(*r, "gone.txt")->kind, IsoChangeKind::Removed);
  EXPECT_EQ(*find(*r, "gone.txt")->diff,
            "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n--- a/gone.txt\n+++ /dev/null\n"
            "@@ -1,2 +0,0 @@\n-g1\n-g2\n");
  EXPECT_EQ(find(*r, "edit.txt")->kind, IsoChangeKind::Modified);
  EXPECT_EQ(*find(*r, "edit.txt")->diff,
            "diff --git a/edit.txt b/edit.txt\n--- a/edit.txt\n+++ b/edit.txt\n"
            "@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");
}

// Size, second and mode pick the files to read; a file read whole and found the same (only
// touched) is no change, as git finds it none.
TEST(WalkDiff, ComparesBySizeAndWholeSecondThenByContent) {
  TreePair t;
  t.both("touched.txt", "keep\n");
  // A different second makes the walk read the file; the contents are equal, so no record comes of
  // it.
  set_mtime(t.merged + "/touched.txt", 2000000);
  t.both("same-size.txt", "abc\n");
  write_file(t.merged + "/same-size.txt", "xyz\n");
  // Both texts are 4 bytes and the time is put back to the shared second, so nothing marks the
  // file for reading and the edit is not reported. The single expected record pins this down.
  set_mtime(t.merged + "/same-size.txt", 1000000);
  t.both("grown.txt", "abc\n");
  // The size differs, 5 bytes against 4, which is enough by itself to have the file read.
  write_file(t.merged + "/grown.txt", "abcd\n");
  auto r = walk_diff(t.lower, t.merged);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).path, "grown.txt");
}

TEST(WalkDiff, BinaryAndNonUtf8FilesLoseOnlyTheirOwnText) {
  TreePair t;
  // The length is given because building a string from the bare literal would stop at the NUL,
  // after "ab".
  write_file(t.merged + "/nul.bin", std::string("ab\0cd\n", 6));
  // The NUL sits at offset 9000. One that far in does not make the file binary, so its text is
  // still expected below.
  write_file(t.merged + "/late-nul.txt", std::string(9000, 'x') + std::string("\0\n", 2));
  // Byte e9 followed by a newline is not valid UTF-8. The record stays, with its kind, and only
  // its diff is empty.
  write_file(t.merged + "/latin1.txt", "caf\xe9\n");
  t.both("edited.txt", "v1\n");
  write_file(t.merged + "/edited.txt", "v22\n");
  auto r = walk_diff(t.lower, t.merged);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  EXPECT_FALSE(find(*r, "nul.bin")->diff);
  EXPECT_TRUE(find(*r, "late-nul.txt")->diff);
  EXPECT_FALSE(find(*r, "latin1.txt")->diff);
  EXPECT_EQ(find(*r, "latin1.txt")->kind, IsoChangeKind::Added);
  EXPECT_TRUE(find(*r, "edited.txt")->diff);
}

TEST(WalkDiff, LinksAreRenderedAsTargetTextAndSpecialFilesSkipped) {
  TreePair t;
  t.both("real.txt", "content\n");
  ASSERT_EQ(symlink("real.txt", (t.merged + "/link").c_str()), 0);
  // The target does not exist, so this passes only if the link's own text is read and the link is
  // not followed.
  ASSERT_EQ(symlink("/nowhere/at/all", (t.merged + "/dangling").c_str()), 0);
  // Points back at its own directory; a walk that followed it would go round in circles.
  ASSERT_EQ(symlink(".", (t.merged + "/dir-link").c_str()), 0);
  // Opening a fifo for reading blocks until a writer comes, so the walk has to skip it by type
  // without opening it.
  ASSERT_EQ(mkfifo((t.merged + "/fifo").c_str(), 0600), 0);
  auto r = walk_diff(t.lower, t.merged);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  // A link target has no newline of its own, hence the marker line after it.
  EXPECT_NE(find(*r, "link")->diff->find("+real.txt\n\\ No newline at end of file\n"), std::string::npos);
  EXPECT_NE(find(*r, "dangling")->diff->find("+/nowhere/at/all"), std::string::npos);
  EXPECT_NE(find(*r, "dir-link")->diff->find("+.\n"), std::string::npos);
  EXPECT_EQ(find(*r, "fifo"), nullptr);
}

TEST(WalkDiff, MissingRootsAndOrder) {
  TempDir dir;
  write_file(dir / "tree/a/b", "1\n");
  write_file(dir / "tree/a-b", "2\n");
  write_file(dir / "tree/a.txt", "3\n");
  // Nothing is special about .git for the tree walk: its files are listed like others.
  write_file(dir / "tree/.git/HEAD", "ref\n");
  // A root that does not exist counts as an empty tree, so the whole other side shows as added, or
  // as removed when the roots are swapped below.
  auto added = walk_diff(dir / "missing", dir / "tree");
  ASSERT_TRUE(added) << added.error().message;
  std::vector<std::string> paths;
  for (auto& c : *added) {
    EXPECT_EQ(c.kind, IsoChangeKind::Added);
    paths.push_back(c.path);
  }
  // Paths are ordered by component, not as plain strings. In bytes '-' and '.' come before '/', so
  // a plain sort would put a-b and a.txt ahead of a/b; here the component "a" sorts before "a-b".
  EXPECT_EQ(paths, (std::vector<std::string>{".git/HEAD", "a/b", "a-b", "a.txt"}));
  auto removed = walk_diff(dir / "tree", dir / "missing");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 4u);
  EXPECT_EQ(removed->front().kind, IsoChangeKind::Removed);
  // A root that is a file is no tree at all: an error, not every file removed.
  for (const auto& [lower, merged] : {std::pair{dir / "tree", dir / "tree/a.txt"}, std::pair{dir / "tree/a.txt", dir / "tree"}}) {
    auto file = walk_diff(lower, merged);
    ASSERT_FALSE(file);
    // The message names the root that is a file, whichever of the two sides it is on.
    EXPECT_EQ(file.error().text(), "cannot diff " + dir / "tree/a.txt" + ": not a directory");
  }
}

TEST(WalkDiff, EveryPatchAppliesToTheSource) {
  TreePair t;
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "line " + std::to_string(i) + "\n";
  t.both("long.txt", long_text);
  std::string edited = long_text;
  edited.replace(edited.find("line 5\n"), 7, "five\n");
  edited.replace(edited.find("line 40\n"), 8, "");
  edited += "tail";
  write_file(t.merged + "/long.txt", edited);
  // Here the old side lacks the final newline. Its last line "b" therefore counts as changed, and
  // the patch has to carry the marker for the old side.
  t.both("nonl.txt", "a\nb");
  write_file(t.merged + "/nonl.txt", "a\nb\nc\n");
  t.both("dir/deep.txt", "deep\n");
  write_file(t.merged + "/dir/deep.txt", "deeper\n");
  write_file(t.merged + "/dir/new file.txt", "spaced\n");
  write_file(t.lower + "/old.txt", "bye\n");
  auto r = walk_diff(t.lower, t.merged);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 5u);
  std::string all;
  // Reads the text without a check, so this works only while the files above are valid text that
  // gets a diff.
  for (auto& c : *r) all += *c.diff;
  // Lies beside the two trees and not inside them, so the `diff -r` below does not see it.
  write_file(t.dir / "all.patch", all);
  int status = -1;
  // With --check git only tests the patch and leaves the tree alone, so the real run below still
  // starts from the unedited source.
  sh("cd " + shq(t.lower) + " && git apply --check " + shq(t.dir / "all.patch"), &status);
  EXPECT_EQ(status, 0) << all;
  // Applying it for real reproduces the copy.
  sh("cd " + shq(t.lower) + " && git apply " + shq(t.dir / "all.patch"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(sh("diff -r " + shq(t.lower) + " " + shq(t.merged) + " && echo same"), "same\n");
}

TEST(ParseGitDiff, RecordsKindsPathsAndText) {
  std::string patch =
      "diff --git a/mod.txt b/mod.txt\nindex 1..2 100644\n--- a/mod.txt\n+++ b/mod.txt\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n"
      "diff --git a/old.txt b/old.txt\ndeleted file mode 100644\n"
      "diff --git a/img.png b/img.png\nnew file mode 100644\nBinary files /dev/null and b/img.png differ\n"
      "diff --git a/with space b/with space\nindex 1..2\n"
      "diff --git \"a/tab\\there\" \"b/tab\\there\"\nindex 1..2\n"
      "diff --git a/latin1 b/latin1\n-caf\xe9\n"
      "diff --git nospace\nignored line\n";
  auto r = parse_git_diff(patch);
  // Eight headers but seven records: the last header has no space to split its two names at, so it
  // is dropped together with the line after it.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].path, "mod.txt");
  EXPECT_EQ(r[0].kind, IsoChangeKind::Modified);
  // A record's text runs from its own header up to the next header.
  EXPECT_EQ(*r[0].diff, patch.substr(0, patch.find("diff --git a/new.txt")));
  EXPECT_EQ(r[1].kind, IsoChangeKind::Added);
  EXPECT_EQ(r[2].kind, IsoChangeKind::Removed);
  EXPECT_EQ(r[3].kind, IsoChangeKind::Added);
  // The "Binary files" line marks a record without text; its kind still comes from the "new file
  // mode" line.
  EXPECT_FALSE(r[3].diff);
  // This record has no ---/+++ lines, so the path must come out of the header, where the first
  // space does not end the name.
  EXPECT_EQ(r[4].path, "with space");
  // The header holds a backslash and a "t" inside quotes; the path holds the real tab character.
  EXPECT_EQ(r[5].path, "tab\there");
  EXPECT_EQ(r[6].path, "latin1");
  EXPECT_FALSE(r[6].diff);
}

TEST(ChangeOrder, ComparesComponentByComponent) {
  std::vector<IsoChange> changes = {{"a.txt", {}, {}}, {"a-b", {}, {}}, {"a/b", {}, {}}, {"a", {}, {}}, {"B", {}, {}}};
  sort_changes(changes);
  std::vector<std::string> paths;
  for (auto& c : changes) paths.push_back(c.path);
  // A directory name comes before what lies under it, so "a" precedes "a/b". Components compare by
  // byte, which puts "B" ahead of "a".
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a/b", "a-b", "a.txt"}));
}

TEST(WalkDiff, StopsWithTheTokensText) {
  TreePair t;
  t.both("a.txt", "one\n");
  write_file(t.merged + "/a.txt", "two\n");
  write_file(t.merged + "/b.txt", "new\n");
  auto signalled = std::make_shared<base::AbortState>();
  signalled->abort(base::AbortReason::Signal);
  const struct {
    base::AbortToken token;
    const char* text;
  } cases[] = {
      {base::AbortToken(signalled, std::nullopt), "Aborted: Signal"},
      {base::AbortToken(nullptr, base::Clock::now() - std::chrono::seconds(1)), "Aborted: Timeout"},
  };
  for (const auto& c : cases) {
    // The two functions share one signature, which lets a loop over their addresses run both with
    // the same token.
    for (auto* diff : {&walk_diff, &diff_workspace}) {
      auto r = (*diff)(t.lower, t.merged, c.token);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
    }
    // The rendering of a single file obeys the token as well and reports the same text.
    auto patch = render_file_patch(t.merged, "a.txt", IsoChangeKind::Modified, &t.lower, c.token);
    ASSERT_FALSE(patch);
    EXPECT_EQ(patch.error().text(), c.text);
  }
  // A copy that is a git working tree stops the same way.
  sh("git -C " + shq(t.merged) + " init -q");
  // With a .git directory in the copy this call meets a git working tree, unlike the calls in the
  // loop above.
  auto git = diff_workspace(t.lower, t.merged, cases[0].token);
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error().text(), "Aborted: Signal");
}

}  // namespace
}  // namespace vorn::iso

namespace vorn::iso {
namespace {

// The records of a patch by their header line, "index" lines left out (the tree walk writes none).
std::map<std::string, std::string> records_of(const std::string& patch) {
  // Keyed by header, so two patches compare equal even if their records come in a different order.
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  size_t i = 0;
  while (i < patch.size()) {
    size_t j = patch.find('\n', i);
    // Keeps the newline with the line. A last line without one runs to the end of the patch, and
    // the index then moves to the end so the loop stops.
    std::string line = patch.substr(i, j == std::string::npos ? std::string::npos : j + 1 - i);
    i = j == std::string::npos ? patch.size() : j + 1;
    // Adding to a std::map does not move its entries, so the pointer stays good. A file that turns
    // into a link gives two records with one header, a deletion and a creation; both are appended
    // to the same entry.
    if (line.rfind("diff --git ", 0) == 0) current = &out[line];
    if (current && line.rfind("index ", 0) != 0) *current += line;
  }
  return out;
}

// Names git must quote, a mode-only change, modes with content, links added, changed, removed
// and turned into files: the records match git's own, and the patch rebuilds the copy from the
// source, contents and modes, byte for byte.
TEST(WalkDiff, MatchesGitAndRebuildsTheCopy) {
  TreePair t;
  t.both("mode-only.sh", "echo\n");
  // Size and modification time still agree after a chmod, so only the mode can reveal this change.
  chmod((t.merged + "/mode-only.sh").c_str(), 0755);
  t.both("mode-and-text.sh", "one\n");
  write_file(t.merged + "/mode-and-text.sh", "two\n");
  chmod((t.merged + "/mode-and-text.sh").c_str(), 0755);
  t.both("was-exec", "x\n");
  chmod((t.lower + "/was-exec").c_str(), 0755);
  chmod((t.merged + "/was-exec").c_str(), 0644);
  write_file(t.merged + "/new-exec", "#!/bin/sh\n");
  chmod((t.merged + "/new-exec").c_str(), 0755);
  // Control characters, the quote and the backslash force a quoted name; a space does not. But git
  // ends the ---/+++ lines of a name with a space in a tab, which the comparison below also
  // covers.
  for (const char* name : {"tab\there", "new\nline", "quote\"d", "back\\slash", "bell\a", "with space"})
    write_file(t.merged + "/" + name, std::string("content of ") + name + "\n");
  t.both("with space old", "a\n");
  write_file(t.merged + "/with space old", "b\n");
  symlink("target/one", (t.merged + "/new-link").c_str());
  symlink("old", (t.lower + "/moved-link").c_str());
  symlink("new", (t.merged + "/moved-link").c_str());
  symlink("gone", (t.lower + "/dead-link").c_str());
  write_file(t.lower + "/became-link", "file\n");
  symlink("became-link-target", (t.merged + "/became-link").c_str());
  symlink("x", (t.lower + "/became-file").c_str());
  write_file(t.merged + "/became-file", "now a file\n");
  auto r = walk_diff(t.lower, t.merged);
  ASSERT_TRUE(r) << r.error().message;
  std::string ours;
  for (auto& c : *r) {
    ASSERT_TRUE(c.diff) << c.path;
    ours += *c.diff;
  }
  // The options shut out settings that would change the text: colours, external diff tools, text
  // converters and other prefixes. Without --no-renames git could pair a removed file with an
  // added one. The exit status is not looked at, since git returns 1 whenever the trees differ.
  std::string git = sh("cd " + shq(t.dir.path()) + " && git -c core.quotepath=off diff --no-index --no-color "
                       "--no-ext-diff --no-textconv --no-renames --src-prefix=a/ --dst-prefix=b/ lower merged");
  // git names the trees' own directories; the tree walk names paths inside them.
  std::string git_relative;
  for (char c : git) git_relative += c;
  // git names a removed file under lower on both sides of the header and an added one under
  // merged, so all four pairs occur. "a/lower/old" becomes "a/old"; each replacement shortens the
  // text, so the inner loop ends.
  for (const std::string from : {"a/lower/", "b/merged/", "a/merged/", "b/lower/"}) {
    std::string to = from.substr(0, 2);
    for (size_t at; (at = git_relative.find(from)) != std::string::npos;) git_relative.replace(at, from.size(), to);
  }
  EXPECT_EQ(records_of(ours), records_of(git_relative)) << ours << "\n----\n" << git_relative;

  write_file(t.dir / "all.patch", ours);
  // `cp -a` keeps links and modes, so the patch starts from a true copy of the source and lower
  // itself stays as it was.
  sh("cp -a " + shq(t.lower) + " " + shq(t.dir / "applied"));
  int status = -1;
  std::string out = sh("cd " + shq(t.dir / "applied") + " && git apply " + shq(t.dir / "all.patch") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // Prints one entry per link with its target and one per file with its mode and checksum. The sed
  // step cuts the file name that md5sum adds after two spaces, and sorting makes the two listings
  // comparable.
  auto listing = [](const std::string& root) {
    return sh("cd " + shq(root) + " && find . -mindepth 1 \\( -type l -printf '%p %y %l\\n' \\) -o "
              "\\( -type f -printf '%p %y %m ' -exec md5sum {} \\; \\) | sed 's/  .*//' | sort");
  };
  EXPECT_EQ(listing(t.dir / "applied"), listing(t.merged));
}

TEST(PatchName, QuotesAsGitDoes) {
  EXPECT_EQ(patch_name("a/", "plain name.txt"), "a/plain name.txt");
  EXPECT_EQ(patch_name("a/", "caf\xc3\xa9"), "a/caf\xc3\xa9");
  // The prefix goes inside the quotes with the name.
  EXPECT_EQ(patch_name("b/", "t\tn\nq\"b\\"), "\"b/t\\tn\\nq\\\"b\\\\\"");
  // Control bytes without a short escape become three octal digits: 01 gives \001 and 7f gives
  // \177.
  EXPECT_EQ(patch_name("a/", std::string("x\x01y\x7f", 4)), "\"a/x\\001y\\177\"");
}

}  // namespace
}  // namespace vorn::iso
