#pragma once
// The desktop clipboard: text put on it is served by the engine (from a
// thread of its own) until another program takes the clipboard over or the
// engine is unloaded; content is read in the first of a list of media types
// that the clipboard's owner offers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::base::platform {

enum class ClipboardFailure {
  NotSupported,         // no clipboard reachable (no display)
  ConversionFailure,    // the content could not be converted
  ContentNotAvailable,  // nothing in the requested format
  Unknown,              // anything else; `detail` says what
};

struct ClipboardError {
  ClipboardFailure kind = ClipboardFailure::Unknown;
  std::string detail;
};

Result<void, ClipboardError> set_clipboard_text(std::string text);

struct ClipboardData {
  std::string type;  // the media type it came in
  std::vector<uint8_t> bytes;
};

// The clipboard's content in the first of `types` (most wanted first) that
// its owner offers; nothing when it offers none of them or nobody owns it.
// Content beyond `max_bytes` fails.
Result<std::optional<ClipboardData>, ClipboardError> read_clipboard(const std::vector<std::string>& types,
                                                                     size_t max_bytes);

}  // namespace vorn::base::platform
