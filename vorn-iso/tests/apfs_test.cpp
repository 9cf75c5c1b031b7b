// The default kind: whole-tree copy-on-write clones.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/platform/clonefile.hpp"
#include "helpers.hpp"
#include "vorn-iso/diff.hpp"
#include "vorn-iso/lib.hpp"

namespace vorn::iso {
namespace {

using testing::exists;
using testing::read_file;
using testing::sh;
using testing::shq;
using testing::TempDir;
using testing::write_file;

const IsoBackend& apfs() { return backend_for(IsoBackendKind::Apfs); }

// A reflink-capable XFS file system on a loop device, unmounted at the end.
class XfsMount {
 public:
  XfsMount() {
    std::string img = dir_ / "xfs.img", mnt = dir_ / "mnt";
    int status = -1;
    std::string out = sh("set -e; mkdir -p " + shq(mnt) + "; truncate -s 320M " + shq(img) +
                             "; mkfs.xfs -q -m reflink=1 " + shq(img) + " 2>&1; mount -o loop " + shq(img) + " " +
                             shq(mnt) + " 2>&1 && echo mounted",
                         &status);
    if (status == 0 && out == "mounted\n")
      mount_ = mnt;
    else
      why_ = out.empty() ? "mkfs.xfs or mount failed" : out;
  }
  ~XfsMount() {
    if (!mount_.empty()) sh("umount " + shq(mount_));
  }
  bool ok() const { return !mount_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mount_; }

 private:
  TempDir dir_;
  std::string mount_, why_;
};

TEST(ApfsBackend, ClonesOnReflinkXfs) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: mounting a loop device needs root";
  XfsMount xfs;
  if (!xfs.ok()) GTEST_SKIP() << "skipped: this machine cannot loop-mount an XFS image with reflink: " << xfs.why();
  std::string src = xfs.path() + "/src", copy = xfs.path() + "/copies/c";
  write_file(src + "/a.txt", "alpha\n");
  write_file(src + "/deep/er/b.txt", "beta\n");
  chmod((src + "/a.txt").c_str(), 0640);
  symlink("a.txt", (src + "/link").c_str());
  mkdir((src + "/empty").c_str(), 0755);
  sh("head -c 67108864 /dev/urandom > " + shq(src + "/big.bin"));
  sh("sync");
  struct statvfs before;
  statvfs(xfs.path().c_str(), &before);

  auto rc = apfs().start(src, copy);
  ASSERT_TRUE(rc) << rc.error().message;
  sh("sync");
  struct statvfs after;
  statvfs(xfs.path().c_str(), &after);
  // The 64 MiB file shares its blocks: far less than its size is used.
  EXPECT_LT((before.f_bfree - after.f_bfree) * before.f_frsize, 16u << 20);
  // The same tree, but for the mark that tells stop this is a copy.
  EXPECT_EQ(sh("diff -r --no-dereference -x .vorn-iso-copy " + shq(src) + " " + shq(copy) + " && echo same"), "same\n");
  EXPECT_TRUE(exists(copy + "/.vorn-iso-copy"));
  struct stat st;
  ASSERT_EQ(stat((copy + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(exists(copy + "/empty"));

  write_file(copy + "/a.txt", "changed\n");
  EXPECT_EQ(read_file(src + "/a.txt"), "alpha\n");
  auto changes = apfs().diff(src, copy);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(changes->at(0).path, "a.txt");

  // Another volume cannot share blocks: unavailable, nothing left behind.
  TempDir other;
  auto cross = apfs().start(src, other / "copy");
  ASSERT_FALSE(cross);
  // The macOS mechanism's words first (callers match them), then the reflink's own reason.
  const std::string cross_text = "ISO_UNAVAILABLE: APFS clonefile unsupported on this volume (Invalid cross-device "
                                 "link (os error 18)); " + src + " -> " + other / "copy" + " (reflink: EXDEV, xfs to ";
  EXPECT_EQ(cross.error().text().rfind(cross_text, 0), 0u) << cross.error().text();
  EXPECT_FALSE(exists(other / "copy"));

  ASSERT_TRUE(apfs().stop(copy));
  EXPECT_FALSE(exists(copy));
  EXPECT_EQ(read_file(src + "/a.txt"), "alpha\n");

  (void)create_dir_all(xfs.path() + "/bare/sub");
  ASSERT_TRUE(apfs().start(xfs.path() + "/bare", xfs.path() + "/bare-copy"));
  EXPECT_TRUE(exists(xfs.path() + "/bare-copy/sub"));
}

TEST(ApfsBackend, UnavailableOnExt4) {
  TempDir t;
  struct statfs fs;
  if (statfs(t.path().c_str(), &fs) != 0 || fs.f_type != 0xEF53)
    GTEST_SKIP() << "skipped: " << t.path() << " is not on ext4";
  write_file(t / "src/one/a.txt", "a\n");
  write_file(t / "src/b.txt", "b\n");
  auto rc = apfs().start(t / "src", t / "copy");
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().text(), "ISO_UNAVAILABLE: APFS clonefile unsupported on this volume (Operation not supported "
                               "(os error 95)); " + t / "src" + " -> " + t / "copy" + " (reflink: EOPNOTSUPP on ext4)");
  EXPECT_FALSE(exists(t / "copy"));  // rolled back
  // A tree without files still answers for its file system.
  (void)create_dir_all(t / "bare/sub");
  auto bare = apfs().start(t / "bare", t / "bare-copy");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().is_unavailable());
  EXPECT_FALSE(exists(t / "bare-copy"));
  // What stands at the copy path stays when no clone can be made there.
  write_file(t / "existing/keep", "k");
  auto kept = apfs().start(t / "src", t / "existing");
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is_unavailable());
  EXPECT_TRUE(exists(t / "existing/keep"));
}

TEST(ApfsBackend, PathErrors) {
  TempDir t;
  write_file(t / "src/a.txt", "a\n");
  write_file(t / "file", "f");
  symlink((t / "nowhere").c_str(), (t / "dangling").c_str());
  struct Case {
    std::string lower, merged, message;
  };
  // Where the volume cannot clone, that is found before anything at the copy
  // path is looked at (and never removed).
  const bool clones = base::platform::clone_support(t / "src", t.path()) == 0;
  auto unless_unavailable = [&](const std::string& merged, std::string message) {
    if (clones) return message;
    return "ISO_UNAVAILABLE: APFS clonefile unsupported on this volume (Operation not supported (os error 95)); " +
           t / "src" + " -> " + merged + " (" +
           base::platform::clone_unsupported_reason(EOPNOTSUPP, t / "src", t.path()) + ")";
  };
  const std::vector<Case> cases = {
      {t / "file", t / "c1", "clone source " + t / "file" + " is not a directory"},
      {t / "missing", t / "c2", "invalid clone source " + t / "missing" + ": No such file or directory (os error 2)"},
      {t / "src", t / "file",
       unless_unavailable(t / "file", "unable to clear " + t / "file" + " before clone: Not a directory (os error 20)")},
      {t / "src", t / "dangling",
       unless_unavailable(t / "dangling", "refusing copy path " + t / "dangling" + ": it is a symbolic link")},
      {t / "src", t / "made/x" + std::string(1, '\0') + "y",
       "merged path contains NUL byte: nul byte found in provided data at position: " +
           std::to_string((t / "made/x").size())},
  };
  for (const Case& c : cases) {
    auto rc = apfs().start(c.lower, c.merged);
    ASSERT_FALSE(rc) << c.message;
    EXPECT_EQ(rc.error().text(), c.message);
  }
  EXPECT_TRUE(exists(t / "file"));
  EXPECT_TRUE(exists(t / "made"));  // the parent is made before the NUL is seen
  auto stop_file = apfs().stop(t / "file");
  ASSERT_FALSE(stop_file);
  EXPECT_EQ(stop_file.error().message, "unable to remove cloned tree " + t / "file" + ": Not a directory (os error 20)");
  EXPECT_TRUE(apfs().stop(t / "missing"));
  // A directory no clone was made at is never removed, whatever spelling reaches it.
  symlink((t / "src").c_str(), (t / "src-link").c_str());
  for (const std::string& path : {t / "src", t / "src/.", t / "src-link", t / "src-link/", t / "src/../src"}) {
    auto refused = apfs().stop(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message.rfind("refusing to remove " + path + ": ", 0), 0u) << refused.error().message;
  }
  EXPECT_EQ(read_file(t / "src/a.txt"), "a\n");
  auto overlap = apfs().start(t / "src", t / "src/inside");
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().message.rfind("refusing copy path ", 0), 0u);
}

}  // namespace
}  // namespace vorn::iso
