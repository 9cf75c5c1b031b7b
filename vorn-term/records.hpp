#pragma once
// Records of terminal text, keys and desktop integration: text layout, key
// sequences, sixel, clipboard, appearance and power assertions.
#include "base/records.hpp"

namespace vorn::engine {

enum class Ellipsis : int32_t { Unicode = 0, Ascii = 1, Omit = 2 };
enum class KeyEventType : int32_t { Press = 1, Repeat = 2, Release = 3 };
enum class MacOSAppearance : uint8_t { Dark = 0, Light = 1 };

struct KittyKeyEvent {
  int32_t codepoint = 0;
  uint32_t modifier = 0;
  std::optional<int32_t> shifted_key;
  std::optional<int32_t> base_layout_key;
  std::optional<KeyEventType> event_type;
};

struct ExtractedSegments {
  std::u16string before;
  uint32_t before_width = 0;
  std::u16string after;
  uint32_t after_width = 0;
};

struct SlicedText {
  std::u16string text;
  uint32_t width = 0;
};

struct ClipboardImage {
  Bytes data;
  std::string mime_type;
};

struct MacOSPowerAssertionOptions {
  std::optional<std::string> reason;
  std::optional<bool> idle;
  std::optional<bool> system;
  std::optional<bool> user;
  std::optional<bool> display;
};

using AppearanceSink = Sink<MacOSAppearance>;

}  // namespace vorn::engine

// The folder's own code lives in vorn::term; the records it takes and returns stay in
// vorn::engine with every other export's records.
namespace vorn::term {
using namespace vorn::engine;
}  // namespace vorn::term
