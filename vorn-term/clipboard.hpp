#pragma once
// The clipboard as the front end sees it: text goes on it, images come off
// it as PNG.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "vorn-term/records.hpp"

namespace vorn::term {

base::Status copy_to_clipboard(std::string text);

// The clipboard's image as an 8-bit RGBA PNG of its own size; nothing when
// the clipboard holds no image.
base::Result<std::optional<engine::ClipboardImage>> read_clipboard_image();

// The PNG of `width` x `height` RGBA pixels; bytes beyond the pixels are
// ignored. Empty pixels are accepted only for an empty image.
base::Result<engine::Bytes> encode_clipboard_image(uint64_t width, uint64_t height, std::span<const uint8_t> pixels);

}  // namespace vorn::term
