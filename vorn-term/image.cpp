/*
 * Decodes image files into 8-bit RGBA pixels, encodes such pixels as PNG, and resizes them.
 * decode_image picks a decoder by the leading bytes, and the decoders check the dimensions against
 * max_pixels before they allocate the pixel buffer. Decoded alpha is straight, not premultiplied,
 * in rows of width * 4 bytes. resize_lanczos3 relies on that layout: it takes weights for both
 * axes from make_taps, runs filter_pixel on premultiplied values, and divides the alpha out again
 * at the end.
 */
#include "vorn-term/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <fmt/format.h>

// stb_image reads JPEG, GIF and BMP; compiled here, privately, without file access.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace vorn::term {

namespace {

// The decoding memory budget of one image (everything a decoder may hold at once).
constexpr uint64_t DECODE_MEMORY_LIMIT = uint64_t(512) << 20;

// Both sizes must fit in 32 bits, as they do at the calls here, or the product could wrap and
// pass. The limit itself is still accepted: with max_pixels 1000000, 1000 x 1000 passes and 1001 x
// 1000 fails.
base::Status check_size(uint64_t width, uint64_t height, uint64_t max_pixels) {
  if (width == 0 || height == 0) return base::fail("the image has no pixels");
  if (width * height > max_pixels)
    return base::fail(fmt::format("the image is {}x{} pixels, more than the limit of {} pixels ({} bytes decoded)",
                                  width, height, max_pixels, max_pixels * 4));
  return {};
}

RgbaImage blank(uint32_t width, uint32_t height) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  // Widened before multiplying, because the product can exceed 32 bits: 70000 x 70000 is 4.9
  // billion pixels.
  img.pixels.resize(size_t(width) * height * 4);
  return img;
}

base::Result<RgbaImage> decode_png(const uint8_t* data, size_t size, uint64_t max_pixels) {
  png_image image;
  // libpng expects the struct zeroed apart from the version. The null state pointer also lets
  // Freer run harmlessly when a check returns before reading has begun.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // The simplified reader keeps its state in `image`; free it on every path.
  struct Freer {
    png_image* p;
    ~Freer() { png_image_free(p); }
  } freer{&image};
  // The size straight from the header, before libpng allocates anything for the image.
  if (size >= 24) {
    // Width and height are big-endian at bytes 16 and 20: 00 00 02 80 reads as 640. Shorter data
    // skips this check and fails in the libpng reader instead.
    auto be32 = [&](size_t at) { return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3]; };
    if (auto s = check_size(be32(16), be32(20), max_pixels); !s) return base::fail(s.error().message);
  }
  if (!png_image_begin_read_from_memory(&image, data, size)) return base::fail(image.message);
  if (auto s = check_size(image.width, image.height, max_pixels); !s) return base::fail(s.error().message);
  // libpng converts palette, gray and 16-bit images to this format itself. The row stride of 0
  // passed below means tightly packed rows, which is how blank sizes the buffer.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage img = blank(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr)) return base::fail(image.message);
  return img;
}

base::Result<RgbaImage> decode_stb(const uint8_t* data, size_t size, uint64_t max_pixels) {
  // stb_image takes the length as an int, which a larger size would not fit.
  if (size > size_t(INT32_MAX)) return base::fail("the image data is too large");
  int w = 0, h = 0, comp = 0;
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data);
  // Reads only the header, so an image over the limit is refused before stb_image allocates its
  // pixels.
  if (!stbi_info_from_memory(bytes, int(size), &w, &h, &comp)) return base::fail(stbi_failure_reason());
  if (auto s = check_size(uint64_t(w), uint64_t(h), max_pixels); !s) return base::fail(s.error().message);
  // The final 4 asks for four channels whatever the file holds, so the result has exactly w * h *
  // 4 bytes and the copy below fills img.pixels.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes, int(size), &w, &h, &comp, 4),
                                                   stbi_image_free);
  if (!pixels) return base::fail(stbi_failure_reason());
  RgbaImage img = blank(uint32_t(w), uint32_t(h));
  std::memcpy(img.pixels.data(), pixels.get(), img.pixels.size());
  return img;
}

base::Result<RgbaImage> decode_webp(const uint8_t* data, size_t size, uint64_t max_pixels) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return base::fail("invalid WebP header");
  if (features.has_animation) return base::fail("animated WebP images are not supported");
  if (auto s = check_size(uint64_t(features.width), uint64_t(features.height), max_pixels); !s)
    return base::fail(s.error().message);
  RgbaImage img = blank(uint32_t(features.width), uint32_t(features.height));
  // Decodes straight into img.pixels. The buffer size goes along so that libwebp fails rather than
  // writes past the end.
  if (!WebPDecodeRGBAInto(data, size, img.pixels.data(), img.pixels.size(), int(img.width) * 4))
    return base::fail("corrupt WebP data");
  return img;
}

// libtiff reads through these callbacks from the caller's bytes.
struct TiffSource {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  // tiff_seek may leave pos beyond the end, so this test has to come before the subtraction, which
  // would wrap. With size 100 and pos 90, a request for 20 bytes returns 10.
  if (n <= 0 || s->pos >= s->size) return 0;
  uint64_t take = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, take);
  s->pos += take;
  return tmsize_t(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  // Offsets are unsigned, so wrapping is ruled out before the sum is made.
  if (off > UINT64_MAX - base) return toff_t(-1);
  s->pos = base + off;
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
// Returning 0 reports that mapping is unavailable, so libtiff reads through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Keeps the first error text for the caller; nothing is printed.
int tiff_error(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    s->error = buf;
  }
  // A nonzero result marks the error as handled, which keeps libtiff from passing it on to its
  // global handler.
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

base::Result<RgbaImage> decode_tiff(const uint8_t* data, size_t size, uint64_t max_pixels) {
  // The callbacks and the error handler hold a pointer to src, so it must outlive the TIFF handle.
  // Locals are destroyed in reverse order: tif closes first, then opts is freed, and src goes
  // last.
  TiffSource src{data, size, 0, {}};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!opts) return base::fail("out of memory");
  // The cap on one allocation follows max_pixels upward, so a buffer for the largest accepted RGBA
  // image still fits: 200 million pixels need 800 million bytes, more than the 536870912 of
  // DECODE_MEMORY_LIMIT.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(std::max(DECODE_MEMORY_LIMIT, max_pixels * 4)));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_warning, &src);
  // "m": never memory-map (there is no file).
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFClientOpenExt("image", "rm", &src, tiff_read, tiff_write, tiff_seek,
                                                               tiff_close, tiff_size, tiff_map, tiff_unmap,
                                                               opts.get()),
                                             TIFFClose);
  auto failure = [&](const char* fallback) { return base::fail(src.error.empty() ? fallback : src.error); };
  if (!tif) return failure("invalid TIFF header");
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return failure("the TIFF image has no size");
  if (auto s = check_size(w, h, max_pixels); !s) return base::fail(s.error().message);
  char reason[1024] = {0};
  // Refuses layouts that libtiff's RGBA interface cannot convert, with its reason, before the
  // pixel buffer is allocated.
  if (!TIFFRGBAImageOK(tif.get(), reason)) return base::fail(reason);
  RgbaImage img = blank(w, h);
  uint16_t photometric = 0, bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // Only a fourth sample marked as unassociated alpha counts. Four samples with any other marking
  // take the general path.
  bool straight_alpha = samples == 4 && extra_count == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
  // 8-bit RGB and straight-alpha RGBA scan lines are the pixels themselves;
  // the general path below premultiplies alpha, which would lose them.
  if (photometric == PHOTOMETRIC_RGB && bits == 8 && planar == PLANARCONFIG_CONTIG &&
      (samples == 3 || straight_alpha) && !TIFFIsTiled(tif.get())) {
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif.get())));
    // The loop below reads w * samples bytes from each line, so a shorter scan line is refused:
    // 100 RGB pixels need 300 bytes.
    if (line.size() < size_t(w) * samples) return failure("corrupt TIFF data");
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) return failure("corrupt TIFF data");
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
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, reinterpret_cast<uint32_t*>(img.pixels.data()), ORIENTATION_TOPLEFT,
                                 0))
    return failure("corrupt TIFF data");
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    unsigned a = img.pixels[i + 3];
    // Alpha 0 would divide by zero, and 255 leaves the color unchanged.
    if (a == 0 || a == 255) continue;
    // Divides the alpha out, rounding to nearest: a stored 50 at alpha 100 becomes (50 * 255 + 50)
    // / 100 = 128. The min catches a color larger than its alpha, whose quotient would not fit in
    // a byte.
    for (int c = 0; c < 3; ++c) img.pixels[i + c] = uint8_t(std::min(255u, (img.pixels[i + c] * 255u + a / 2) / a));
  }
  return img;
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::span<const uint8_t> bytes) {
  const uint8_t* d = bytes.data();
  const size_t n = bytes.size();
  auto starts = [&](const char* magic, size_t len, size_t at = 0) {
    // The length is tested first, so short data is never read past its end.
    return n >= at + len && std::memcmp(d + at, magic, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (starts("\xff\xd8\xff", 3)) return ImageFormat::Jpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::Gif;
  if (starts("BM", 2)) return ImageFormat::Bmp;
  // RIFF also holds other kinds of data, so the name at byte 8 has to match too.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return ImageFormat::WebP;
  // Both byte orders, each in classic (*) and BigTIFF (+) form.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return ImageFormat::Tiff;
  return std::nullopt;
}

base::Result<RgbaImage> decode_image(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  auto format = detect_image_format(bytes);
  if (!format) return base::fail(bytes.empty() ? "no image data" : "the image format could not be determined");
  const uint8_t* data = bytes.data();
  const size_t size = bytes.size();
  switch (*format) {
    case ImageFormat::Png: return decode_png(data, size, max_pixels);
    case ImageFormat::Jpeg:
    case ImageFormat::Gif:
    case ImageFormat::Bmp: return decode_stb(data, size, max_pixels);
    case ImageFormat::WebP: return decode_webp(data, size, max_pixels);
    case ImageFormat::Tiff: return decode_tiff(data, size, max_pixels);
  }
  return base::fail("the image format could not be determined");
}

base::Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  // libpng receives only a pointer to the pixels, not their length, so this check is what keeps it
  // from reading past the end of rgba.
  if (uint64_t(width) * height * 4 > rgba.size()) return base::fail("too few pixel bytes");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Writes nothing yet: this pass only finds the size of the PNG. The second pass fills a buffer
  // of that size and sets size to the bytes written, to which out is then cut.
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

namespace {

// For every output index, the span of input indices it reads and their weights.
struct Taps {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // `width` per output index
  // Row stride of `weights`. Output i uses the first count[i] entries from i * width on; the rest
  // stay 0.
  uint32_t width = 0;
};

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would be 0 / 0 at the center, where its limit is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Source and output pixels are matched by their centers. From 100 to 50 pixels, scale is 2,
// support 6 and width 13: output 10 has center 21 and reads inputs 15 to 26, while output 0 has
// center 1 and reads only 0 to 6, cut off at the edge. When enlarging, stretch stays 1 and the
// window reaches 3 source pixels to each side.
Taps make_taps(uint32_t in, uint32_t out) {
  Taps t;
  double scale = double(in) / out;
  double stretch = std::max(1.0, scale);  // widen the window when shrinking
  double support = 3.0 * stretch;
  t.width = uint32_t(std::ceil(support) * 2 + 1);
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(size_t(out) * t.width, 0.0f);
  for (uint32_t i = 0; i < out; ++i) {
    double center = (i + 0.5) * scale;
    int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support)));
    int64_t hi = std::min<int64_t>(int64_t(in), int64_t(std::ceil(center + support)));
    // Keeps the writes below inside this output's row of weights.
    if (hi - lo > int64_t(t.width)) hi = lo + t.width;
    double sum = 0;
    float* w = &t.weights[size_t(i) * t.width];
    for (int64_t j = lo; j < hi; ++j) {
      double v = lanczos3((j + 0.5 - center) / stretch);
      w[j - lo] = float(v);
      sum += v;
    }
    // Scales the weights to add up to 1, so a flat color keeps its value, also at the edges where
    // part of the window is cut off.
    if (sum != 0)
      for (int64_t j = lo; j < hi; ++j) w[j - lo] = float(w[j - lo] / sum);
    t.start[i] = uint32_t(lo);
    t.count[i] = uint32_t(hi - lo);
  }
  return t;
}

// One filtered pixel: the `count` pixels from `p` on (`step` elements of T
// apart) weighed by `w`, into out[0..3]. 8-bit input is premultiplied by its
// alpha as it is read.
template <class T>
void filter_pixel(const T* p, size_t step, const float* w, uint32_t count, float* out) {
#if defined(__SSE2__)
  // The four channels side by side: each lane makes the very products and
  // sums, in the same order, that the plain loop below makes.
  __m128 sum = _mm_setzero_ps();
  for (uint32_t k = 0; k < count; ++k, p += step) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      uint32_t bytes;
      std::memcpy(&bytes, p, 4);
      const __m128i zero = _mm_setzero_si128();
      // Interleaving with zeros widens the four bytes to 16 and then 32 bits, the integer size the
      // float conversion takes.
      __m128 px = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(bytes)), zero), zero));
      // Color is weighed by its alpha as well, alpha by w[k] alone. With weight 0.5, the pixel
      // (200, 0, 0, 51) gives wa = 0.1 and adds 20 to red and 25.5 to alpha.
      float wa = w[k] * p[3] * (1.0f / 255.0f);
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_setr_ps(wa, wa, wa, w[k]), px));
    } else {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p)));
    }
  }
  _mm_storeu_ps(out, sum);
#else
  // Changes to this arithmetic belong in the SSE2 branch too, or results would differ between
  // targets.
  float r = 0, g = 0, b = 0, a = 0;
  for (uint32_t k = 0; k < count; ++k, p += step) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      float wa = w[k] * p[3] * (1.0f / 255.0f);
      r += wa * p[0];
      g += wa * p[1];
      b += wa * p[2];
      a += w[k] * p[3];
    } else {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
      a += w[k] * p[3];
    }
  }
  out[0] = r, out[1] = g, out[2] = b, out[3] = a;
#endif
}

}  // namespace

// The weights of the two axes are independent, so each axis gets its own pass. From 4000 x 1000 to
// 100 x 500, across first makes 100 * 1000 intermediate pixels and down first 4000 * 500, so
// across goes first. Either way the first pass reads bytes and premultiplies, and the second reads
// floats that already are. src.pixels must hold width * height * 4 bytes.
RgbaImage resize_lanczos3(const RgbaImage& src, uint32_t width, uint32_t height) {
  const uint32_t sw = src.width, sh = src.height;
  const Taps tx = make_taps(sw, width), ty = make_taps(sh, height);
  RgbaImage img = blank(width, height);
  // Unpremultiplies one filtered pixel into the result.
  auto put = [&img](size_t index, float r, float g, float b, float a) {
    uint8_t* q = &img.pixels[index * 4];
    a = std::clamp(a, 0.0f, 255.0f);
    // Such an alpha would round to 0, so the whole pixel is cleared and the division below never
    // sees a value near zero.
    if (a < 0.5f) {
      q[0] = q[1] = q[2] = q[3] = 0;
      return;
    }
    // Red 20 at alpha 25.5 gives k = 10 and red 200 again, so transparent neighbors do not darken
    // an edge.
    float k = 255.0f / a;
    // Lanczos weights can be negative, so sums may fall outside 0 to 255. Clamping comes before
    // the 0.5 is added: 255.5 still truncates to 255.
    auto to_byte = [](float v) { return uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
    q[0] = to_byte(r * k);
    q[1] = to_byte(g * k);
    q[2] = to_byte(b * k);
    q[3] = to_byte(a);
  };
  const uint8_t* in = src.pixels.data();
  const size_t in_row = size_t(sw) * 4, out_row = size_t(width) * 4;
  // Of the two pass orders, the one with the smaller float intermediate. The
  // intermediate is made a row at a time, as the output rows need it: every
  // value is still the sum it would be with the whole intermediate at hand.
  if (uint64_t(width) * sh <= uint64_t(sw) * height) {
    // Across first: the source rows filtered across, in a ring of as many
    // as one output row reads (the rows an output row reads only move down).
    const uint32_t slots = std::min(ty.width, sh);
    std::vector<float> ring(size_t(slots) * out_row);
    std::vector<const float*> rows(ty.width);
    uint32_t done = 0;  // source rows filtered across so far
    for (uint32_t y = 0; y < height; ++y) {
      const uint32_t first = ty.start[y], count = ty.count[y];
      // Carries on from where the previous output row stopped, so each source row is filtered
      // across at most once.
      for (; done < first + count; ++done) {
        // The new row replaces the one `slots` rows earlier. An output row reads at most `slots`
        // rows, so the replaced one lies before `first` and is no longer needed: with 13 slots and
        // rows 15 to 26 wanted, row 26 takes slot 0 from row 13.
        float* line = &ring[size_t(done % slots) * out_row];
        for (uint32_t x = 0; x < width; ++x)
          filter_pixel(in + size_t(done) * in_row + size_t(tx.start[x]) * 4, 4, &tx.weights[size_t(x) * tx.width],
                       tx.count[x], line + size_t(x) * 4);
      }
      // Puts the rows back in source order, since the wanted span may wrap around the end of the
      // ring.
      for (uint32_t k = 0; k < count; ++k) rows[k] = &ring[size_t((first + k) % slots) * out_row];
      const float* w = &ty.weights[size_t(y) * ty.width];
      for (uint32_t x = 0; x < width; ++x) {
        float sum[4];
#if defined(__SSE2__)
        __m128 acc = _mm_setzero_ps();
        for (uint32_t k = 0; k < count; ++k)
          acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(rows[k] + size_t(x) * 4)));
        _mm_storeu_ps(sum, acc);
#else
        sum[0] = sum[1] = sum[2] = sum[3] = 0;
        for (uint32_t k = 0; k < count; ++k)
          for (int c = 0; c < 4; ++c) sum[c] += w[k] * rows[k][size_t(x) * 4 + size_t(c)];
#endif
        put(size_t(y) * width + x, sum[0], sum[1], sum[2], sum[3]);
      }
    }
  } else {
    // Down first: one output row's worth of source columns filtered down,
    // then across.
    std::vector<float> line(in_row);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* top = in + size_t(ty.start[y]) * in_row;
      const float* w = &ty.weights[size_t(y) * ty.width];
      // A step of in_row moves down one source row per tap, so each column is filtered on its own.
      // The whole source width is kept because the pass across needs neighbors from it.
      for (uint32_t x = 0; x < sw; ++x) filter_pixel(top + size_t(x) * 4, in_row, w, ty.count[y], &line[size_t(x) * 4]);
      for (uint32_t x = 0; x < width; ++x) {
        float sum[4];
        filter_pixel(&line[size_t(tx.start[x]) * 4], 4, &tx.weights[size_t(x) * tx.width], tx.count[x], sum);
        put(size_t(y) * width + x, sum[0], sum[1], sum[2], sum[3]);
      }
    }
  }
  return img;
}

}  // namespace vorn::term

#undef STB_IMAGE_IMPLEMENTATION
#undef STB_IMAGE_STATIC
#undef STBI_ONLY_JPEG
#undef STBI_ONLY_GIF
#undef STBI_ONLY_BMP
#undef STBI_NO_STDIO
#undef STBI_NO_LINEAR
#undef STBI_NO_HDR
