#pragma once
// The isolation frame: backend kinds, the error and probe records, the
// backend table, the choice of a backend and the export bodies' logic.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-iso/change.hpp"

namespace vorn::iso {

enum class IsoBackendKind : uint8_t {
  Apfs = 0,
  Btrfs = 1,
  Zfs = 2,
  LinuxReflink = 3,
  Overlayfs = 4,
  WindowsBlockClone = 5,
  Projfs = 6,
  Rcopy = 7,
};

struct IsoError {
  enum class Kind : uint8_t { Unavailable = 0, Failed = 1 };
  Kind kind = Kind::Failed;
  std::string message;

  static IsoError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static IsoError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  bool is_unavailable() const { return kind == Kind::Unavailable; }
  // The text JavaScript sees: "ISO_UNAVAILABLE: " and the message, or the bare message.
  std::string text() const;
};

template <class T>
using IsoResult = base::Result<T, IsoError>;
using IsoStatus = base::Result<void, IsoError>;

inline base::Err<IsoError> iso_failed(std::string m) { return base::err(IsoError::failed(std::move(m))); }
inline base::Err<IsoError> iso_unavailable(std::string m) {
  return base::err(IsoError::unavailable(std::move(m)));
}

struct IsoProbe {
  std::optional<std::string> reason;
  bool available = false;
};

struct IsoResolution {
  std::vector<IsoBackendKind> candidates;
  std::optional<std::string> reason;
  bool fell_back = false;
  IsoBackendKind kind = IsoBackendKind::Apfs;
};

struct IsoProbeResult {
  bool available = false;
  IsoBackendKind kind = IsoBackendKind::Apfs;
  std::optional<std::string> reason;
};

class IsoBackend {
 public:
  virtual ~IsoBackend() = default;
  virtual IsoBackendKind kind() const = 0;
  virtual IsoProbe probe() const = 0;
  virtual IsoStatus start(const std::string& lower, const std::string& merged) const = 0;
  virtual IsoStatus stop(const std::string& merged) const = 0;
  // Every backend's diff is the workspace diff.
  IsoResult<std::vector<IsoChange>> diff(const std::string& lower, const std::string& merged) const;
};

// The process-wide backend of a kind (stateless, lives for the process).
const IsoBackend& backend_for(IsoBackendKind kind);
bool valid_backend_kind(int value);

IsoResolution resolve_backend(std::optional<IsoBackendKind> preferred);
// The same with the default kind's probe given (for tests).
IsoResolution resolve_backend(std::optional<IsoBackendKind> preferred, const IsoProbe& clone_probe);

// Blocking bodies of the exports. start/stop run on a pool thread.
IsoStatus iso_start(std::optional<IsoBackendKind> kind, const std::string& lower, const std::string& merged);
IsoStatus iso_stop(std::optional<IsoBackendKind> kind, const std::string& merged);
IsoResult<std::vector<IsoChange>> iso_diff(const std::string& lower, const std::string& merged,
                                           const base::AbortToken& token = {});
IsoProbeResult iso_probe(std::optional<IsoBackendKind> kind);
IsoBackendKind iso_backend();
bool iso_is_unavailable_error(const std::string& message);

// Refuses a copy path that is the source, holds it or lies inside it, before
// anything is removed. Both paths are absolute; `source` already canonical.
IsoStatus check_copy_path(const std::string& source, const std::string& merged_absolute);
// Refuses, before anything is removed, a copy path whose removal would take
// the user's files with it: empty, the root, the home directory, the current
// directory or an ancestor of either.
IsoStatus check_copy_target(const std::string& merged);

}  // namespace vorn::iso
