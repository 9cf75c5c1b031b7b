#pragma once
// ZFS snapshot clones made and removed through the zfs program.
#include <optional>
#include <string>

#include "vorn-iso/lib.hpp"

namespace vorn::iso {

inline constexpr const char* kZfsCliUnavailable = "zfs CLI is unavailable or cannot list datasets";

// `zfs version`, else `zfs list -H`: passes when either exits 0. Each run is
// bounded in time so a stuck zfs cannot hold the caller.
bool zfs_cli_check();
// The bound of each run of the check, in milliseconds (default 5000).
void set_zfs_check_timeout_ms(int ms);

// "{:016x}-{:016x}" of the two FNV-1a hashes of a normalized copy path.
std::string zfs_copy_suffix(const std::string& normalized_path);
// The ownership rule of this backend's names: "vorn-iso-" then [A-Za-z0-9-.:_]*.
bool zfs_owned_name(std::string_view text);

class ZfsBackend final : public IsoBackend {
 public:
  IsoBackendKind kind() const override { return IsoBackendKind::Zfs; }
  IsoProbe probe() const override;
  IsoStatus start(const std::string& lower, const std::string& merged) const override;
  IsoStatus stop(const std::string& merged) const override;
};

}  // namespace vorn::iso
