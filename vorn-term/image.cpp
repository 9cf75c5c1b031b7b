#include "vorn-term/image.hpp"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

// Private copy of the decoder: its functions stay local to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace vorn::term {

namespace {

bool is_tiff(std::span<const uint8_t> b) {
  return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) ||
                           (b[0] == 'I' && b[1] == 'I' && b[2] == 43 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 43));
}

// libtiff reads from memory through these.
struct MemoryFile {
  std::span<const uint8_t> bytes;
  toff_t pos = 0;
  std::string error;
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->pos >= f->bytes.size() || n <= 0) return 0;
  size_t k = std::min<size_t>(size_t(n), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, k);
  f->pos += k;
  return tmsize_t(k);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes.size();
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// Errors are kept for the failure message, warnings dropped: nothing of the
// codec reaches the host's standard error.
int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->error.empty()) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
  }
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

base::Result<RgbaImage> decode_tiff(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  MemoryFile file{bytes, 0, {}};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!opts) return base::fail("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_warning, &file);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(max_pixels * 4));
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("clipboard", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                        mem_unmap, opts.get()),
      TIFFClose);
  if (!tif) return base::fail(file.error.empty() ? "not a TIFF image" : file.error);
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return base::fail("the TIFF image has no pixels");
  if (uint64_t(w) * h > max_pixels) return base::fail("the image is too large");
  RgbaImage img{w, h, {}};
  img.pixels.resize(size_t(w) * h * 4);
  uint16_t photometric = 0, bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  bool straight_alpha = samples == 4 && extra_count == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
  // 8-bit RGB and straight-alpha RGBA scan lines are the pixels themselves;
  // the general path below premultiplies alpha, which would lose them.
  if (photometric == PHOTOMETRIC_RGB && bits == 8 && planar == PLANARCONFIG_CONTIG &&
      (samples == 3 || straight_alpha) && !TIFFIsTiled(tif.get())) {
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif.get())));
    if (line.size() < size_t(w) * samples) return base::fail("cannot decode the TIFF image");
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0)
        return base::fail(file.error.empty() ? "cannot decode the TIFF image" : file.error);
      uint8_t* out = img.pixels.data() + size_t(y) * w * 4;
      for (uint32_t x = 0; x < w; ++x) {
        std::memcpy(out + x * 4, line.data() + size_t(x) * samples, 3);
        out[x * 4 + 3] = samples == 4 ? line[size_t(x) * 4 + 3] : 255;
      }
    }
    return img;
  }
  // The raster comes as ABGR-packed 32-bit words, which are R, G, B, A in
  // memory order on a little-endian machine, with alpha premultiplied.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, reinterpret_cast<uint32_t*>(img.pixels.data()), ORIENTATION_TOPLEFT,
                                 0))
    return base::fail(file.error.empty() ? "cannot decode the TIFF image" : file.error);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    unsigned a = img.pixels[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) img.pixels[i + c] = uint8_t(std::min(255u, (img.pixels[i + c] * 255u + a / 2) / a));
  }
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  return img;
}

}  // namespace

base::Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  if (bytes.empty()) return base::fail("no image data");
  if (is_tiff(bytes)) return decode_tiff(bytes, max_pixels);
  if (bytes.size() > size_t(INT32_MAX)) return base::fail("the image is too large");
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp))
    return base::fail(std::string("cannot decode the image: ") + stbi_failure_reason());
  if (w <= 0 || h <= 0) return base::fail("the image has no pixels");
  if (uint64_t(w) * uint64_t(h) > max_pixels) return base::fail("the image is too large");
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp, 4), stbi_image_free);
  if (!data) return base::fail(std::string("cannot decode the image: ") + stbi_failure_reason());
  RgbaImage img{uint32_t(w), uint32_t(h), {}};
  img.pixels.assign(data.get(), data.get() + size_t(w) * size_t(h) * 4);
  return img;
}

base::Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  if (uint64_t(width) * height * 4 > rgba.size()) return base::fail("too few pixel bytes");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(why);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::fail(why);
  }
  out.resize(size);
  return out;
}

}  // namespace vorn::term
