#pragma once
// Raster images between the codecs and their users: decoding of the common
// formats to 8-bit RGBA under a pixel budget, and PNG encoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace vorn::term {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // 4 bytes per pixel, row-major
};

// The budget of a decoded image: 512 MiB of RGBA.
constexpr uint64_t kMaxDecodedPixels = (512ull << 20) / 4;

// PNG, JPEG, GIF (first frame), BMP or TIFF, told apart by content. Images
// of more than `max_pixels` fail before their pixels are allocated.
base::Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, uint64_t max_pixels = kMaxDecodedPixels);

// A complete 8-bit RGBA PNG of `width` x `height` pixels.
base::Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace vorn::term
