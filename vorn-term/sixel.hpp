#pragma once
// Sixel graphics: an encoded image (PNG, JPEG, GIF, WebP, TIFF) scaled to an
// exact pixel size, reduced to at most 256 colour registers with error
// diffusion, and written as one DCS string (ESC P 9;1;0 q ... ESC \). Pixels
// with alpha below 128 are left unpainted (the terminal's background shows).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "vorn-term/image.hpp"

namespace vorn::term {

// The memory the target size decides, apart from decoding (which stops at
// 512 MiB of pixels, kMaxDecodedPixels): the target's RGBA pixels (4 bytes a
// pixel), its colour registers (2 bytes a pixel), the per-column rows of
// dithering and band encoding (48 bytes a column), and, when the image is
// resampled, the float intermediate of the resampling pass (16 bytes a pixel
// of the smaller pass). No width or height is refused for itself.
constexpr uint64_t kSixelWorkBudget = uint64_t(1) << 30;

// The bytes that budget covers for a target of width x height resampled from
// an image of source_width x source_height (0 x 0: no resampling); nothing
// when the count does not fit in 64 bits.
std::optional<uint64_t> sixel_work_bytes(uint32_t width, uint32_t height, uint32_t source_width,
                                         uint32_t source_height);

// The longest string a JavaScript engine of the host holds (V8 on 64-bit hosts);
// longer output fails instead of failing later in the string conversion.
constexpr size_t kMaxSixelOutput = (size_t(1) << 29) - 24;

// The whole export: checks the size, decodes, resamples when the size differs,
// encodes. Failure texts are the caller's messages ("Failed to decode image: ...").
base::Result<std::string> encode_sixel(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height);

// The encoder alone, over pixels already at their final size; `max_output` bounds
// the text (tests use a small bound to reach the failure).
base::Result<std::string> write_sixel(const RgbaImage& image, size_t max_output = kMaxSixelOutput);

}  // namespace vorn::term
