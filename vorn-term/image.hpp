#pragma once
// Raster images for the terminal: decoding PNG, JPEG, GIF, WebP and TIFF into
// 8-bit RGBA, and Lanczos resampling to an exact size. Every decoder reads the
// image's size from its header first and refuses more than MAX_IMAGE_PIXELS,
// so a small file that claims a huge image never reaches an allocation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::term {

// 4096 × 4096: 64 MiB of RGBA. Larger images are refused, not shrunk on the fly.
constexpr uint64_t MAX_IMAGE_PIXELS = uint64_t(1) << 24;

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // row-major, 4 bytes per pixel
};

enum class ImageFormat : uint8_t { Png, Jpeg, Gif, WebP, Tiff };

// The format named by the leading bytes; none for anything else.
std::optional<ImageFormat> detect_image_format(const uint8_t* data, size_t size);

// Decodes the first frame; the failure text is the decoder's description.
base::Result<RgbaImage> decode_image(const uint8_t* data, size_t size);

// Lanczos (window 3) resampling to exactly width × height, aspect ratio not kept.
// Colours are filtered premultiplied by alpha, so transparent pixels lend no colour
// to their neighbours. Both sizes must be nonzero and at most MAX_IMAGE_PIXELS.
RgbaImage resize_lanczos3(const RgbaImage& src, uint32_t width, uint32_t height);

}  // namespace vorn::term
