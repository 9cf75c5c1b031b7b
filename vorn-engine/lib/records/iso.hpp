/*
 * Plain data for probing an isolation backend, choosing one and listing the changed files; there
 * is no logic here. Optional fields start out absent.
 */
#pragma once
// Records of workspace isolation.
#include "base/records.hpp"

namespace vorn::engine {

// The numbers are written out, so reordering the names does not change a value.
enum class IsoBackendKind : int32_t {
  Apfs = 0,
  Btrfs = 1,
  Zfs = 2,
  LinuxReflink = 3,
  Overlayfs = 4,
  WindowsBlockClone = 5,
  Projfs = 6,
  Rcopy = 7,
};
enum class IsoChangeKind : int32_t { Added = 0, Modified = 1, Removed = 2 };

// By default a probe reports nothing available; `kind` then still reads Apfs, so check `available`
// first.
struct IsoProbeResult {
  bool available = false;
  IsoBackendKind kind = IsoBackendKind::Apfs;
  std::optional<std::string> reason;
};

struct IsoResolution {
  IsoBackendKind kind = IsoBackendKind::Apfs;
  std::vector<IsoBackendKind> candidates;
  bool fell_back = false;
  std::optional<std::string> reason;
};

struct IsoChange {
  std::string path;
  IsoChangeKind op = IsoChangeKind::Added;
  std::optional<std::string> diff;
};

// The optional third argument of isoDiff: the cancellation of a long diff.
struct IsoDiffOptions {
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
};

struct IsoDiffResult {
  std::vector<IsoChange> files;
};

}  // namespace vorn::engine
