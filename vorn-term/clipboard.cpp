/*
 * Puts text on the platform clipboard and turns an image found there into an RGBA PNG. An image
 * passes from read_clipboard through decode_image to encode_clipboard_image, which checks its
 * dimensions against the pixel bytes before encoding. Platform failures become messages through
 * describe, with a prefix that tells failed access from a failed transfer.
 */
#include "vorn-term/clipboard.hpp"

#include "base/platform/clipboard.hpp"
#include "vorn-term/image.hpp"

namespace vorn::term {

namespace {

using base::platform::ClipboardError;
using base::platform::ClipboardFailure;

// The clipboard layer's descriptions of its failures.
std::string describe(const ClipboardError& e) {
  switch (e.kind) {
    case ClipboardFailure::NotSupported:
      return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardFailure::ConversionFailure:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
             "to the appropriate format.";
    case ClipboardFailure::ContentNotAvailable:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case ClipboardFailure::Unknown:
      // Leaves the switch for the one message that carries the platform's own detail.
      break;
  }
  return "Unknown error while interacting with the clipboard: " + e.detail;
}

// Image types asked for, most wanted first: PNG needs no conversion.
const std::vector<std::string> kImageTypes = {"image/png", "image/tiff", "image/bmp", "image/jpeg", "image/gif"};
constexpr size_t kMaxClipboardBytes = 256u << 20;

}  // namespace

base::Status copy_to_clipboard(std::string text) {
  auto r = base::platform::set_clipboard_text(std::move(text));
  if (r) return {};
  const char* prefix =
      r.error().kind == ClipboardFailure::NotSupported ? "Failed to access clipboard: " : "Failed to copy to clipboard: ";
  return base::fail(prefix + describe(r.error()));
}

base::Result<engine::Bytes> encode_clipboard_image(uint64_t width, uint64_t height, std::span<const uint8_t> pixels) {
  // These two limits make the narrowing to uint32_t below lossless.
  if (width > UINT32_MAX) return base::fail("Clipboard image width overflow");
  if (height > UINT32_MAX) return base::fail("Clipboard image height overflow");
  // At most 2^64 / 4 pixels fit in the product check below.
  unsigned __int128 need = (unsigned __int128)width * height * 4;
  // A 2 x 3 image needs 24 bytes: 23 fail here, 30 pass.
  if (need > pixels.size()) return base::fail("Clipboard image buffer size mismatch");
  auto png = encode_png(uint32_t(width), uint32_t(height), pixels);
  if (!png) return base::fail("Failed to encode clipboard image: " + png.error().message);
  return std::move(*png);
}

base::Result<std::optional<engine::ClipboardImage>> read_clipboard_image() {
  auto data = base::platform::read_clipboard(kImageTypes, kMaxClipboardBytes);
  if (!data) {
    if (data.error().kind == ClipboardFailure::NotSupported)
      return base::fail("Failed to access clipboard: " + describe(data.error()));
    // A clipboard without an image is a normal answer, so it succeeds with an empty optional. The
    // successful read with no data below ends the same way.
    if (data.error().kind == ClipboardFailure::ContentNotAvailable) return std::optional<engine::ClipboardImage>();
    return base::fail("Failed to read clipboard image: " + describe(data.error()));
  }
  if (!*data) return std::optional<engine::ClipboardImage>();
  // Whatever came, the answer is an 8-bit RGBA PNG of the same size.
  auto image = decode_image((*data)->bytes);
  // The decoder's own message is dropped: callers get the clipboard layer's conversion text
  // whatever made decoding fail.
  if (!image)
    return base::fail("Failed to read clipboard image: " + describe({ClipboardFailure::ConversionFailure, {}}));
  auto png = encode_clipboard_image(image->width, image->height, image->pixels);
  if (!png) return base::fail(png.error().message);
  return std::optional(engine::ClipboardImage{std::move(*png), "image/png"});
}

}  // namespace vorn::term
