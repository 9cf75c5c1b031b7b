#pragma once
// Sixel graphics: an encoded image (PNG, JPEG, GIF, WebP, TIFF) scaled to an
// exact pixel size, reduced to at most 256 colour registers with error
// diffusion, and written as one DCS string (ESC P 9;1;0 q ... ESC \). Pixels
// with alpha below 128 are left unpainted (the terminal's background shows).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "vorn-term/image.hpp"

namespace vorn::term {

// Decoded images and targets above 4096 x 4096 pixels are refused: the work and
// the text grow with the pixels, and no terminal shows such an image inline.
constexpr uint64_t kMaxSixelPixels = uint64_t(1) << 24;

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
