/*
 * Checks the choice of an isolation backend and the guards around starting and stopping one, as
 * they hold on macOS, where Apfs is the default kind. PATH decides whether a zfs is found: it
 * points either at the fake program or at an empty directory. Tables then pair a preferred kind
 * and the probe results with the expected candidates and reason texts. The later tests use real
 * directories to show that refused calls leave the files there alone.
 */
#include "vorn-iso/lib.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_zfs.hpp"
#include "helpers.hpp"
#include "vorn-iso/fs.hpp"
#include "vorn-iso/zfs.hpp"

namespace vorn::iso {
namespace {

using testing::exists;
using testing::FakeZfs;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using K = IsoBackendKind;

constexpr const char* kZfsText = "zfs CLI is unavailable or cannot list datasets";

constexpr const char* kCloneText = "APFS clonefile unsupported on this volume (Operation not supported (os error 95))";

// One row: the wish, what works on the machine, and the expected answer. A reason can be set
// although fell_back is false. In the first row Apfs is chosen as the default, yet the reason
// still tells why Zfs is missing from the candidates.
struct ResolveCase {
  std::optional<K> preferred;
  bool clone, zfs;
  // In the order expected. An available preferred kind moves to the front, the others follow as
  // Apfs, Zfs, Rcopy, and Rcopy is in every row.
  std::vector<K> candidates;
  bool fell_back;
  std::optional<std::string> reason;
};

TEST(ResolveBackend, Table) {
  FakeZfs zfs;
  TempDir empty;
  // The empty directory also hides a zfs that the machine itself may have.
  const std::string with_zfs = zfs.bin(), without_zfs = empty.path();
  const std::vector<ResolveCase> cases = {
      {std::nullopt, true, false, {K::Apfs, K::Rcopy}, false, kZfsText},
      {std::nullopt, true, true, {K::Apfs, K::Zfs, K::Rcopy}, false, std::nullopt},
      // Where blocks cannot be shared the default kind is not offered.
      {std::nullopt, false, false, {K::Rcopy}, true, kCloneText},
      {std::nullopt, false, true, {K::Zfs, K::Rcopy}, true, kCloneText},
      {K::Apfs, true, false, {K::Apfs, K::Rcopy}, false, kZfsText},
      {K::Apfs, false, true, {K::Zfs, K::Rcopy}, true, kCloneText},
      {K::Zfs, true, true, {K::Zfs, K::Apfs, K::Rcopy}, false, std::nullopt},
      {K::Zfs, true, false, {K::Apfs, K::Rcopy}, true, kZfsText},
      {K::Zfs, false, false, {K::Rcopy}, true, kZfsText},
      {K::Rcopy, true, false, {K::Rcopy, K::Apfs}, false, kZfsText},
      {K::Rcopy, true, true, {K::Rcopy, K::Apfs, K::Zfs}, false, std::nullopt},
      {K::Rcopy, false, true, {K::Rcopy, K::Zfs}, false, kCloneText},
      {K::Projfs, true, true, {K::Apfs, K::Zfs, K::Rcopy}, true, "ProjFS isolation is only available on Windows"},
      {K::Btrfs, true, false, {K::Apfs, K::Rcopy}, true, "btrfs snapshot isolation is only available on Linux"},
      {K::Btrfs, false, false, {K::Rcopy}, true, "btrfs snapshot isolation is only available on Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "preferred " << (c.preferred ? int(*c.preferred) : -1) << " clone "
                                      << c.clone << " zfs " << c.zfs);
    // Lives for one row, so the next row starts from the original PATH.
    ScopedEnv path("PATH", c.zfs ? with_zfs : without_zfs);
    // The clone result is passed in, which keeps the table independent of the file system the test
    // runs on.
    IsoProbe clone = c.clone ? IsoProbe{std::nullopt, true} : IsoProbe{kCloneText, false};
    IsoResolution r = resolve_backend(c.preferred, clone);
    EXPECT_EQ(r.candidates, c.candidates);
    // The chosen kind is the first candidate, also after a fallback.
    EXPECT_EQ(r.kind, c.candidates.front());
    EXPECT_EQ(r.fell_back, c.fell_back);
    // If the preferred kind is unavailable, its own reason wins: with Zfs preferred and neither
    // Zfs nor cloning at hand, the zfs text is expected, not the clone text.
    EXPECT_EQ(r.reason, c.reason);
  }
  // A preferred Zfs is checked once, by its probe.
  ScopedEnv path("PATH", with_zfs);
  // Drops what the table rows logged, so the check below sees the calls of one resolve only.
  zfs.clear_log();
  (void)resolve_backend(K::Zfs);
  // A second probe while the candidate list is built would add another line here.
  EXPECT_EQ(testing::read_file(zfs.state() + "/log"), "version\n");
}

TEST(IsoProbe, Table) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  struct Case {
    std::optional<K> kind;
    bool available;
    // The kind asked for is echoed back even if it is unavailable; asking for none reports the
    // default.
    K reported;
    std::optional<std::string> reason;
  };
  // The default kind answers for the current directory's file system.
  IsoProbe clone = backend_for(K::Apfs).probe();
  // The first two rows take their expected values from the backend's own probe, because whether
  // cloning works depends on where the test runs. They show that the answer is passed through
  // unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, clone.available, K::Apfs, clone.reason},
      {K::Apfs, clone.available, K::Apfs, clone.reason},
      {K::Rcopy, true, K::Rcopy, std::nullopt},
      {K::Btrfs, false, K::Btrfs, "btrfs snapshot isolation is only available on Linux"},
      {K::Zfs, false, K::Zfs, kZfsText},
      {K::LinuxReflink, false, K::LinuxReflink, "Linux FICLONE reflink isolation is only available on Linux"},
      {K::Overlayfs, false, K::Overlayfs, "overlayfs isolation is only available on Linux"},
      {K::WindowsBlockClone, false, K::WindowsBlockClone, "Windows block-clone isolation is only available on Windows"},
      {K::Projfs, false, K::Projfs, "ProjFS isolation is only available on Windows"},
  };
  for (const auto& c : cases) {
    IsoProbeResult r = iso_probe(c.kind);
    EXPECT_EQ(r.available, c.available);
    EXPECT_EQ(r.kind, c.reported);
    EXPECT_EQ(r.reason, c.reason);
  }
  EXPECT_EQ(iso_backend(), K::Apfs);
}

TEST(IsoFrame, RefusalStubsTouchNothing) {
  TempDir t;
  // The source directory is not created, so the refusal has to come before the source is looked
  // at.
  write_file(t / "copy/keep", "k");
  for (K kind : {K::Btrfs, K::LinuxReflink, K::Overlayfs, K::WindowsBlockClone, K::Projfs}) {
    auto rc = iso_start(kind, t / "src", t / "copy");
    ASSERT_FALSE(rc);
    EXPECT_TRUE(rc.error().is_unavailable());
    EXPECT_EQ(rc.error().text(), "ISO_UNAVAILABLE: " + *iso_probe(kind).reason);
    // Stopping succeeds even though the start was refused, so a caller may clean up without asking
    // which kind it had.
    EXPECT_TRUE(iso_stop(kind, t / "copy"));
    EXPECT_TRUE(exists(t / "copy/keep"));
  }
}

// Restores the test process's working directory.
class ScopedCwd {
 public:
  // The initializer runs before the body, so the old directory is saved before chdir changes it.
  explicit ScopedCwd(const std::string& dir) : saved_(absolute_path("")) { EXPECT_EQ(chdir(dir.c_str()), 0); }
  // The "!" uses the result, since a cast to void alone does not quiet GCC's unused-result
  // warning.
  ~ScopedCwd() { (void)!chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(IsoFrame, RefusesCopyPathsThatHoldTheUsersFiles) {
  TempDir t;
  write_file(t / "src/a.txt", "a\n");
  write_file(t / "home/keep", "k");
  write_file(t / "home/work/proj/keep", "k");
  ScopedEnv home("HOME", t / "home");
  // Declared after the TempDir, so it is destroyed first and the process has left the tree by the
  // time the tree goes away.
  ScopedCwd cwd(t / "home/work/proj");
  const std::string home_text = "the home directory " + t / "home" + " or one of its ancestors";
  const std::string cwd_text = "the current directory " + t / "home/work/proj" + " or one of its ancestors";
  // The messages repeat the path as the caller wrote it, while the test for danger works on the
  // place it leads to: "home/work/.." is refused as the home directory. Home is itself an ancestor
  // of the current directory here and gets the home text, so that check comes first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "refusing an empty copy path"},
      {"/", "refusing copy path /: it is the root directory"},
      {"/./", "refusing copy path /./: it is the root directory"},
      {t / "home", "refusing copy path " + t / "home" + ": it is " + home_text},
      {t / "home/work/..", "refusing copy path " + t / "home/work/..: it is " + home_text},
      {t.path(), "refusing copy path " + t.path() + ": it is " + home_text},
      {".", "refusing copy path .: it is " + cwd_text},
      {"..", "refusing copy path ..: it is " + cwd_text},
      {t / "home/work", "refusing copy path " + t / "home/work" + ": it is " + cwd_text},
  };
  for (const auto& [merged, message] : cases) {
    for (K kind : {K::Apfs, K::Rcopy}) {
      SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " merged '" << merged << "'");
      auto started = iso_start(kind, t / "src", merged);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), message);
      // Stop has to refuse with the same text as start, though nothing was started.
      auto stopped = iso_stop(kind, merged);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().text(), message);
    }
    // For Zfs only stop is tried, and it refuses the path with the same text as the other kinds.
    auto zfs_stopped = iso_stop(K::Zfs, merged);
    ASSERT_FALSE(zfs_stopped);
    EXPECT_EQ(zfs_stopped.error().text(), message);
    EXPECT_TRUE(exists(t / "home/keep"));
    EXPECT_TRUE(exists(t / "home/work/proj/keep"));
  }
  // A copy beside the current directory is fine.
  ASSERT_TRUE(iso_start(K::Rcopy, t / "src", "../copy"));
  // "../copy" is taken from home/work/proj and so lands in home/work/copy. That is a child of a
  // forbidden directory, which is allowed; only the ancestors themselves are refused.
  EXPECT_TRUE(exists(t / "home/work/copy/a.txt"));
  ASSERT_TRUE(iso_stop(K::Rcopy, "../copy"));
}

TEST(IsoFrame, UnavailableMarker) {
  // The marker must keep its capitals and its colon and start a word: text in front is fine after
  // a space, but a letter glued to it is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ISO_UNAVAILABLE: zfs CLI is unavailable", true},
      {"ISO_UNAVAILABLE:x", true},
      {"Error: ISO_UNAVAILABLE: nope", true},
      {"xISO_UNAVAILABLE: glued", false},
      {"iso_unavailable: lower case", false},
      {"ISO_UNAVAILABLE", false},
      {"", false},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(iso_is_unavailable_error(message), expected) << message;
}

}  // namespace
}  // namespace vorn::iso
