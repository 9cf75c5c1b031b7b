#pragma once
// Raster images between the codecs and their users: decoding of PNG, JPEG,
// GIF (first frame), BMP, WebP and TIFF to 8-bit RGBA under a pixel budget,
// PNG encoding, and Lanczos resampling to an exact size. Every decoder reads
// the image's size from its header first, so a small file that claims a huge
// image fails before anything is allocated for its pixels.
#include <cstddef>
#include <cstdint>
#include <optional>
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

enum class ImageFormat : uint8_t { Png, Jpeg, Gif, Bmp, WebP, Tiff };

// The format named by the leading bytes; none for anything else.
std::optional<ImageFormat> detect_image_format(std::span<const uint8_t> bytes);

// Decodes by content. Images of more than `max_pixels` fail before their pixels
// are allocated; the failure text is the decoder's description.
base::Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, uint64_t max_pixels = kMaxDecodedPixels);

// A complete 8-bit RGBA PNG of `width` x `height` pixels.
base::Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// Lanczos (window 3) resampling to exactly width x height, aspect ratio not kept.
// Colours are filtered premultiplied by alpha, so transparent pixels lend no colour
// to their neighbours. Memory: float rows of the intermediate pass, as many as
// one output row reads (never more than 16 bytes per pixel of the larger of
// the two images).
RgbaImage resize_lanczos3(const RgbaImage& src, uint32_t width, uint32_t height);

}  // namespace vorn::term
