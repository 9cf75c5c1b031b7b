#include "vorn-iso/lib.hpp"

#include <gtest/gtest.h>

#include "fake_zfs.hpp"
#include "helpers.hpp"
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

struct ResolveCase {
  std::optional<K> preferred;
  bool zfs;
  std::vector<K> candidates;
  bool fell_back;
  std::optional<std::string> reason;
};

TEST(ResolveBackend, Table) {
  FakeZfs zfs;
  TempDir empty;
  const std::string with_zfs = zfs.bin(), without_zfs = empty.path();
  const std::vector<ResolveCase> cases = {
      {std::nullopt, false, {K::Apfs, K::Rcopy}, false, kZfsText},
      {std::nullopt, true, {K::Apfs, K::Zfs, K::Rcopy}, false, std::nullopt},
      {K::Apfs, false, {K::Apfs, K::Rcopy}, false, kZfsText},
      {K::Zfs, true, {K::Zfs, K::Apfs, K::Rcopy}, false, std::nullopt},
      {K::Zfs, false, {K::Apfs, K::Rcopy}, true, kZfsText},
      {K::Rcopy, false, {K::Rcopy, K::Apfs}, false, kZfsText},
      {K::Rcopy, true, {K::Rcopy, K::Apfs, K::Zfs}, false, std::nullopt},
      {K::Projfs, true, {K::Apfs, K::Zfs, K::Rcopy}, true, "ProjFS isolation is only available on Windows"},
      {K::Btrfs, false, {K::Apfs, K::Rcopy}, true, "btrfs snapshot isolation is only available on Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "preferred " << (c.preferred ? int(*c.preferred) : -1) << " zfs " << c.zfs);
    ScopedEnv path("PATH", c.zfs ? with_zfs : without_zfs);
    IsoResolution r = resolve_backend(c.preferred);
    EXPECT_EQ(r.candidates, c.candidates);
    EXPECT_EQ(r.kind, c.candidates.front());
    EXPECT_EQ(r.fell_back, c.fell_back);
    EXPECT_EQ(r.reason, c.reason);
  }
  // A preferred Zfs is checked once, by its probe.
  ScopedEnv path("PATH", with_zfs);
  zfs.clear_log();
  (void)resolve_backend(K::Zfs);
  EXPECT_EQ(testing::read_file(zfs.state() + "/log"), "version\n");
}

TEST(IsoProbe, Table) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  struct Case {
    std::optional<K> kind;
    bool available;
    K reported;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, K::Apfs, std::nullopt},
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
  write_file(t / "copy/keep", "k");
  for (K kind : {K::Btrfs, K::LinuxReflink, K::Overlayfs, K::WindowsBlockClone, K::Projfs}) {
    auto rc = iso_start(kind, t / "src", t / "copy");
    ASSERT_FALSE(rc);
    EXPECT_TRUE(rc.error().is_unavailable());
    EXPECT_EQ(rc.error().text(), "ISO_UNAVAILABLE: " + *iso_probe(kind).reason);
    EXPECT_TRUE(iso_stop(kind, t / "copy"));
    EXPECT_TRUE(exists(t / "copy/keep"));
  }
}

TEST(IsoFrame, UnavailableMarker) {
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
