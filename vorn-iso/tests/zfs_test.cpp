/*
 * Runs the ZFS backend against a fake zfs program put first on PATH, so no real pool is needed.
 * The fake holds a list of datasets and snapshots and logs its commands, which lets the tests
 * check names and the order of destroy calls as well as the files. The fixture mounts one dataset
 * at the source; the tests then go through start, restart and stop, refusals to destroy datasets
 * of others, and the split between unavailable and failed. The last two cover a missing program
 * and one that hangs.
 */
#include "vorn-iso/zfs.hpp"

#include <gtest/gtest.h>

#include "fake_zfs.hpp"
#include "helpers.hpp"
#include "vorn-iso/diff.hpp"

namespace vorn::iso {
namespace {

using testing::exists;
using testing::FakeZfs;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const ZfsBackend kZfs;

TEST(ZfsNames, SuffixAndOwnership) {
  // The suffix becomes part of dataset names, so a changed hash would give the same copy path
  // another clone name.
  EXPECT_EQ(zfs_copy_suffix("/abc"), "3744599cb46e12ba-02b22e8f482ed513");
  EXPECT_EQ(zfs_copy_suffix(""), "cbf29ce484222325-84222325cbf29ce4");
  for (auto [text, owned] : std::vector<std::pair<std::string, bool>>{
           {"vorn-iso-", true}, {"vorn-iso-ab12-CD.x:y_z", true}, {"vorn-iso-a/b", false},
           {"vorn-iso-a b", false}, {"vorn-isox", false}, {"other", false}}) {
    EXPECT_EQ(zfs_owned_name(text), owned) << text;
  }
}

// Members are constructed in the order they are declared: path needs zfs, while src, copy and leaf
// need t.
struct ZfsFixture : ::testing::Test {
  FakeZfs zfs;
  TempDir t;
  ScopedEnv path{"PATH", zfs.bin() + ":" + std::string(getenv("PATH"))};
  std::string src = t / "pool/work/src";
  std::string copy = t / "copies/one";
  std::string leaf = "vorn-iso-" + zfs_copy_suffix(t / "copies/one");

  void SetUp() override {
    write_file(src + "/a.txt", "a\n");
    zfs.add_dataset("tank", t / "pool");
    zfs.add_dataset("tank/work/src", src + "/");  // a trailing slash still matches
    zfs.add_dataset("tank/legacy", "legacy");
  }
};

TEST_F(ZfsFixture, StartDiffRestartStop) {
  // The slash stays in the mountpoint but is trimmed before hashing, so the clone name still
  // equals leaf.
  auto rc = kZfs.start(src, copy + "/");
  ASSERT_TRUE(rc) << rc.error().message;
  EXPECT_NE(zfs.datasets().find("tank/work/" + leaf + "\t" + copy + "/\ttank/work/src@" + leaf), std::string::npos)
      << zfs.datasets();
  EXPECT_EQ(read_file(copy + "/a.txt"), "a\n");

  write_file(copy + "/b.txt", "b\n");
  auto changes = diff_workspace(src, copy);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(changes->at(0).path, "b.txt");

  // A second start on the same path destroys the first clone and its snapshot.
  zfs.clear_log();
  // Without the slash this time: the same clone has to be found again.
  ASSERT_TRUE(kZfs.start(src, copy));
  std::string log = zfs.log();
  // The clone goes first, because ZFS does not destroy a snapshot that a clone still depends on.
  EXPECT_NE(log.find("destroy tank/work/" + leaf + "\ndestroy tank/work/src@" + leaf + "\n"), std::string::npos) << log;
  EXPECT_FALSE(exists(copy + "/b.txt"));

  ASSERT_TRUE(kZfs.stop(copy));
  EXPECT_EQ(zfs.datasets().find(leaf), std::string::npos);
  EXPECT_EQ(read_file(zfs.state() + "/snapshots"), "");
  zfs.clear_log();
  EXPECT_TRUE(kZfs.stop(copy));  // gone: no zfs run at all
  EXPECT_EQ(zfs.log(), "");
}

// "tank" has no parent dataset, so the clone cannot be a sibling and is placed beneath it.
TEST_F(ZfsFixture, TopLevelDatasetClonesAsItsOwnChild) {
  std::string pool_leaf = "vorn-iso-" + zfs_copy_suffix(t / "copies/top");
  ASSERT_TRUE(kZfs.start(t / "pool", t / "copies/top"));
  EXPECT_NE(zfs.datasets().find("tank/" + pool_leaf + "\t" + t / "copies/top" + "\ttank@" + pool_leaf),
            std::string::npos);
  ASSERT_TRUE(kZfs.stop(t / "copies/top"));
}

TEST_F(ZfsFixture, RefusesForeignDatasets) {
  // A foreign dataset mounted at the copy path.
  write_file(t / "foreign/x", "x");
  zfs.add_dataset("tank/foreign", t / "foreign");
  std::string refusal = "refusing to destroy unrelated ZFS dataset tank/foreign mounted at " + t / "foreign";
  // start() refuses as well, because it calls stop() on the destination before cloning.
  auto start = kZfs.start(src, t / "foreign");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, refusal);
  auto stop = kZfs.stop(t / "foreign");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message, refusal);
  // A dataset that carries this backend's clone name but is no clone.
  zfs.add_dataset("tank/work/" + leaf, "none");
  // Nothing exists at the copy path, so stop() passes and the origin check on the clone name has
  // to catch this.
  auto clash = kZfs.start(src, copy);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "refusing to destroy existing non-stale ZFS dataset tank/work/" + leaf);
  EXPECT_NE(zfs.datasets().find("tank/work/" + leaf), std::string::npos);
  EXPECT_TRUE(exists(t / "foreign/x"));
}

TEST_F(ZfsFixture, UnavailableCases) {
  write_file(src + "/sub/f", "f");
  // The directory lies inside a dataset but is no mountpoint, and a clone would bring the whole
  // dataset.
  auto sub = kZfs.start(src + "/sub", copy);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().is_unavailable());
  EXPECT_EQ(sub.error().message, src + "/sub is not exactly a mounted ZFS dataset mountpoint");

  auto overlap = kZfs.start(src, src + "/inner");
  ASSERT_FALSE(overlap);
  EXPECT_FALSE(overlap.error().is_unavailable());

  // An error text with an unavailability phrase, whatever its case.
  zfs.set("list-error", "  Dataset does not exist here\n");
  // Uses an existing path, since stop() returns before listing when the path is missing.
  auto listed = kZfs.stop(src);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "ISO_UNAVAILABLE: Dataset does not exist here");
  zfs.set("list-error", "permission denied\n");
  auto denied = kZfs.stop(src);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "zfs failed: permission denied");
}

TEST(ZfsBackend, WithoutZfsProgram) {
  TempDir t;
  (void)create_dir_all(t / "bin");
  write_file(t / "src/a", "a");
  ScopedEnv path("PATH", t / "bin");
  auto start = kZfs.start(t / "src", t / "copy");
  ASSERT_FALSE(start);
  // start() checks the program first and gives the probe's reason; stop() goes straight to listing
  // and reports the failed launch, hence the shorter text below.
  EXPECT_EQ(start.error().text(), "ISO_UNAVAILABLE: zfs CLI is unavailable or cannot list datasets");
  EXPECT_FALSE(exists(t / "copy"));
  auto stop = kZfs.stop(t / "src");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "ISO_UNAVAILABLE: zfs CLI is unavailable");
  EXPECT_TRUE(kZfs.stop(t / "missing"));
  EXPECT_EQ(kZfs.probe().reason, std::optional<std::string>("zfs CLI is unavailable or cannot list datasets"));
}

TEST(ZfsBackend, StuckZfsDoesNotHoldTheProbe) {
  FakeZfs zfs;
  ScopedEnv path("PATH", zfs.bin() + ":" + std::string(getenv("PATH")));
  // Shows that the fake works, so the later failure comes from the hang.
  EXPECT_TRUE(kZfs.probe().available);
  zfs.set("hang");
  // The check may run two commands, each with its own limit, so a stuck program costs about 400
  // ms.
  set_zfs_check_timeout_ms(200);
  IsoProbe p = kZfs.probe();
  // The limit is shared by the whole process; this puts the default back for later tests.
  set_zfs_check_timeout_ms(5000);
  EXPECT_FALSE(p.available);
  EXPECT_EQ(p.reason, std::optional<std::string>(kZfsCliUnavailable));
}

}  // namespace
}  // namespace vorn::iso
