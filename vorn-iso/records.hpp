#pragma once
// Records of workspace isolation as JavaScript passes them. The backend kinds, change kinds, changes,
// probe results and resolutions are the service's own (vorn-iso/lib.hpp, vorn-iso/change.hpp); only
// the diff's options and result exist for the addon alone.
#include "base/records.hpp"
#include "vorn-iso/lib.hpp"

namespace vorn::engine {

using iso::IsoBackendKind;
using iso::IsoChange;
using iso::IsoChangeKind;
using iso::IsoProbeResult;
using iso::IsoResolution;

// The optional third argument of isoDiff: the cancellation of a long diff.
struct IsoDiffOptions {
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
};

struct IsoDiffResult {
  std::vector<IsoChange> files;
};

}  // namespace vorn::engine
