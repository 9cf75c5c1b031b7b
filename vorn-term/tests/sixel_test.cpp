#include "vorn-term/sixel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "vorn-term/image.hpp"

using namespace vorn::term;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

RgbaImage make(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, uint8_t*)>& paint) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) paint(x, y, &img.pixels[(size_t(y) * w + x) * 4]);
  return img;
}

void set(uint8_t* p, int r, int g, int b, int a = 255) { p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = uint8_t(a); }

// A photograph stand-in: smooth gradients, a bright disc and fine texture (far more than 256 colours).
RgbaImage photo(uint32_t w, uint32_t h) {
  return make(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
    double dx = x - w * 0.6, dy = y - h * 0.4;
    double disc = std::exp(-(dx * dx + dy * dy) / (w * h * 0.05));
    set(p, int(40 + 150.0 * x / w + 60 * disc), int(30 + 120.0 * y / h + 90 * disc),
        int(200 - 120.0 * x / w + 20 * std::sin(x * 0.7) * std::cos(y * 0.5)));
  });
}

void append(void* ctx, void* data, int size) {
  auto* out = static_cast<Bytes*>(ctx);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// A large PNG written row by row, so the test never holds its pixels: each
// row comes from `row` (RGBA), and runs of equal rows compress to almost
// nothing.
Bytes streamed_png(uint32_t w, uint32_t h, const std::function<void(uint32_t, std::vector<uint8_t>&)>& row) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> line(size_t(w) * 4);
  // No recovery point: libpng ends the test if writing ever fails.
  png_set_write_fn(
      png, &out, [](png_structp p, png_bytep data, png_size_t n) {
        auto* b = static_cast<Bytes*>(png_get_io_ptr(p));
        b->insert(b->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) {
    row(y, line);
    png_write_row(png, line.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes png_of(const RgbaImage& img) {
  Bytes out;
  stbi_write_png_to_func(append, &out, int(img.width), int(img.height), 4, img.pixels.data(), int(img.width) * 4);
  return out;
}

Bytes jpeg_of(const RgbaImage& img) {
  Bytes out;
  stbi_write_jpg_to_func(append, &out, int(img.width), int(img.height), 4, img.pixels.data(), 95);
  return out;
}

Bytes bmp_of(const RgbaImage& img) {
  Bytes out;
  stbi_write_bmp_to_func(append, &out, int(img.width), int(img.height), 4, img.pixels.data());
  return out;
}

Bytes webp_of(const RgbaImage& img) {
  uint8_t* data = nullptr;
  size_t size = WebPEncodeLosslessRGBA(img.pixels.data(), int(img.width), int(img.height), int(img.width) * 4, &data);
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-sixel-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes tiff_of(const RgbaImage& img) {
  TempDir dir;
  fs::path file = dir.path / "image.tif";
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  for (uint32_t y = 0; y < img.height; ++y)
    TIFFWriteScanline(tif, const_cast<uint8_t*>(&img.pixels[size_t(y) * img.width * 4]), y, 0);
  TIFFClose(tif);
  return read_file(file);
}

// A GIF with the image's colours as its global table (at most 256) and LZW codes
// that never grow past 9 bits: a clear code before the table would widen.
Bytes gif_of(const RgbaImage& img) {
  std::vector<uint32_t> table;
  std::vector<uint8_t> idx;
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    uint32_t c = uint32_t(img.pixels[i]) << 16 | uint32_t(img.pixels[i + 1]) << 8 | img.pixels[i + 2];
    size_t k = std::find(table.begin(), table.end(), c) - table.begin();
    if (k == table.size()) table.push_back(c);
    idx.push_back(uint8_t(k));
  }
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  auto u16 = [&](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
  u16(img.width), u16(img.height);
  out.insert(out.end(), {0xF7, 0, 0});  // global table of 256 entries
  for (size_t k = 0; k < 256; ++k) {
    uint32_t c = k < table.size() ? table[k] : 0;
    out.insert(out.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  }
  out.push_back(','), u16(0), u16(0), u16(img.width), u16(img.height), out.push_back(0);
  out.push_back(8);  // minimum code size
  Bytes data;
  uint32_t acc = 0, bits = 0;
  auto code = [&](uint32_t c) {
    acc |= c << bits, bits += 9;
    while (bits >= 8) data.push_back(uint8_t(acc)), acc >>= 8, bits -= 8;
  };
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i % 250 == 0) code(256);
    code(idx[i]);
  }
  code(257);
  if (bits) data.push_back(uint8_t(acc));
  for (size_t i = 0; i < data.size(); i += 255) {
    size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + n));
  }
  out.push_back(0), out.push_back(';');
  return out;
}

// The sixel text decoded by an independent decoder, or nothing when it is not installed.
std::optional<RgbaImage> decode_with_reference(const std::string& sixel) {
  if (std::system("command -v sixel2png >/dev/null 2>&1") != 0) return std::nullopt;
  TempDir dir;
  std::ofstream(dir.path / "in.six", std::ios::binary) << sixel;
  std::string cmd = fmt::format("sixel2png -i '{}' -o '{}'", (dir.path / "in.six").string(), (dir.path / "out.png").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Bytes png = read_file(dir.path / "out.png");
  auto img = decode_image(png);
  EXPECT_TRUE(img.ok());
  return img ? std::optional(std::move(img).value()) : std::nullopt;
}

// Over the pixels that `want` paints (alpha >= 128); 99 when they all match exactly.
double psnr(const RgbaImage& want, const RgbaImage& got) {
  double sse = 0;
  size_t n = 0;
  for (size_t i = 0; i < want.pixels.size(); i += 4) {
    if (want.pixels[i + 3] < 128) continue;
    for (int c = 0; c < 3; ++c) {
      double d = double(want.pixels[i + c]) - double(got.pixels[i + c]);
      sse += d * d;
    }
    n += 3;
  }
  if (sse == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sse / double(n)));
}

// Colour register definitions: # digits ;2; ...
size_t registers(const std::string& sixel) {
  size_t n = 0;
  for (size_t at = 0; (at = sixel.find('#', at)) != std::string::npos;) {
    size_t end = ++at;
    while (end < sixel.size() && std::isdigit(static_cast<unsigned char>(sixel[end]))) ++end;
    if (sixel.compare(end, 3, ";2;") == 0) ++n;
  }
  return n;
}

}  // namespace

TEST(Sixel, DecodesBackCloseToTheScaledSource) {
  struct Case {
    const char* name;
    RgbaImage source;
    uint32_t width, height;
    double floor;  // dB
  } cases[] = {
      {"photo", photo(96, 64), 96, 64, 32},
      {"photo scaled down", photo(160, 120), 64, 48, 32},
      {"photo scaled up", photo(20, 12), 70, 40, 35},
      {"alpha", make(40, 30, [](uint32_t x, uint32_t y, uint8_t* p) {
         set(p, 200, int(x * 6), int(y * 8), (x - 20) * (x - 20) + (y - 15) * (y - 15) < 100 ? 0 : 255);
       }), 40, 30, 34},
      {"palette", make(48, 36, [](uint32_t x, uint32_t y, uint8_t* p) {
         static const int colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {20, 20, 20}, {250, 250, 250}};
         const int* c = colours[(x / 8 + y / 6) % 6];
         set(p, c[0], c[1], c[2]);
       }), 48, 36, 45},
      {"1x1", make(1, 1, [](uint32_t, uint32_t, uint8_t* p) { set(p, 10, 200, 90); }), 1, 1, 45},
      {"1x1 stretched", make(1, 1, [](uint32_t, uint32_t, uint8_t* p) { set(p, 10, 200, 90); }), 10, 5, 45},
      {"very wide", photo(900, 3), 900, 3, 36},
      {"height not a multiple of six", photo(30, 13), 30, 13, 36},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = png_of(c.source);
    auto sixel = encode_sixel(png.data(), png.size(), c.width, c.height);
    ASSERT_TRUE(sixel.ok()) << sixel.error().message;
    EXPECT_EQ(sixel->rfind("\x1bP9;1;0q", 0), 0u);
    EXPECT_EQ(sixel->substr(sixel->size() - 2), "\x1b\\");
    EXPECT_LE(registers(*sixel), 256u);
    RgbaImage want = c.source.width == c.width && c.source.height == c.height
                         ? c.source
                         : resize_lanczos3(c.source, c.width, c.height);
    auto got = decode_with_reference(*sixel);
    if (!got) GTEST_SKIP() << "sixel2png is not installed";
    ASSERT_EQ(got->width, c.width);
    ASSERT_EQ(got->height, c.height);
    EXPECT_GT(psnr(want, *got), c.floor);
  }
}

TEST(Sixel, LeavesTransparentPixelsUnpainted) {
  // Left half opaque white, right half transparent white: only the left half is drawn.
  RgbaImage img = make(12, 6, [](uint32_t x, uint32_t, uint8_t* p) { set(p, 255, 255, 255, x < 6 ? 255 : 0); });
  auto sixel = write_sixel(img);
  ASSERT_TRUE(sixel.ok());
  // One register, one band: six full columns (~) and nothing after them.
  EXPECT_EQ(*sixel, "\x1bP9;1;0q\"1;1;12;6#0;2;100;100;100#0!6~\x1b\\");
  RgbaImage none = make(3, 7, [](uint32_t, uint32_t, uint8_t* p) { set(p, 9, 9, 9, 127); });
  EXPECT_EQ(*write_sixel(none), "\x1bP9;1;0q\"1;1;3;7-\x1b\\");
}

TEST(Sixel, ReducesManyColoursToAtMost256Registers) {
  RgbaImage img = make(64, 64, [](uint32_t x, uint32_t y, uint8_t* p) { set(p, int(x * 4), int(y * 4), int((x ^ y) * 4)); });
  auto sixel = write_sixel(img);
  ASSERT_TRUE(sixel.ok());
  EXPECT_GT(registers(*sixel), 200u);
  EXPECT_LE(registers(*sixel), 256u);
}

// The whole text for a few images, pinned by its length and FNV-1a hash:
// the palette, the dithering, the order of registers in a band and the runs
// are all decided the same way every time, and a change to any of them shows
// here. The images cover dithering with and without transparent pixels,
// resampling in either pass order, and an image of few colours whose lines
// hold thousands of entries. (The sums are those of plain float arithmetic;
// other processors may fuse them, so the pins hold on x86-64.)
TEST(Sixel, WritesTheSameTextForTheSameImage) {
#if !defined(__SSE2__)
  GTEST_SKIP() << "pinned on x86-64";
#endif
  auto fnv = [](const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  struct Case {
    const char* name;
    RgbaImage source;
    uint32_t width, height;
    size_t length;
    uint64_t hash;
  } cases[] = {
      {"photo", photo(96, 64), 96, 64, 14497, 0xa6834f1f5d1dbd0dull},
      {"photo narrowed", photo(160, 120), 64, 48, 11047, 0xe961b08c5900e269ull},
      {"photo widened", photo(20, 12), 70, 40, 8822, 0xcc2cfde7f67d977dull},
      {"photo with holes", make(130, 45, [](uint32_t x, uint32_t y, uint8_t* p) {
         set(p, int(x * 2), int(y * 5), int((x ^ y) & 255), (x / 9 + y / 7) % 3 ? 255 : 0);
       }), 130, 45, 9062, 0x3718a932965c9767ull},
      {"stripes and gaps", make(2500, 13, [](uint32_t x, uint32_t y, uint8_t* p) {
         set(p, y < 6 ? 10 : int((x / 5) % 3 * 100), int(y % 2 * 200), 40, x % 7 == 3 || y == 11 ? 0 : 255);
       }), 2500, 13, 14781, 0xce7eb6fe5a694a51ull},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image = c.source.width == c.width && c.source.height == c.height
                          ? c.source
                          : resize_lanczos3(c.source, c.width, c.height);
    auto sixel = write_sixel(image);
    ASSERT_TRUE(sixel.ok());
    EXPECT_EQ(sixel->size(), c.length);
    EXPECT_EQ(fnv(*sixel), c.hash);
  }
}

TEST(Sixel, DecodesEveryFormat) {
  RgbaImage img = make(7, 5, [](uint32_t x, uint32_t y, uint8_t* p) { set(p, int(x * 30), int(y * 50), 90, y == 4 ? 0 : 255); });
  RgbaImage opaque = make(7, 5, [](uint32_t x, uint32_t y, uint8_t* p) { set(p, int(x * 30), int(y * 50), 90); });
  struct Case {
    const char* name;
    Bytes bytes;
    const RgbaImage& want;
    ImageFormat format;
    int tolerance;
  } cases[] = {
      {"png", png_of(img), img, ImageFormat::Png, 0},
      {"webp", webp_of(img), img, ImageFormat::WebP, 0},
      {"tiff", tiff_of(img), img, ImageFormat::Tiff, 0},
      {"gif", gif_of(opaque), opaque, ImageFormat::Gif, 0},
      {"bmp", bmp_of(opaque), opaque, ImageFormat::Bmp, 0},
      {"jpeg", jpeg_of(opaque), opaque, ImageFormat::Jpeg, 40},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_image_format(c.bytes), c.format);
    auto got = decode_image(c.bytes);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->width, 7u);
    ASSERT_EQ(got->height, 5u);
    int worst = 0;
    for (size_t i = 0; i < got->pixels.size(); ++i)
      if (i % 4 == 3 || c.want.pixels[i | 3] != 0)  // a transparent pixel's colour is free
        worst = std::max(worst, std::abs(got->pixels[i] - c.want.pixels[i]));
    EXPECT_LE(worst, c.tolerance);
    auto sixel = encode_sixel(c.bytes.data(), c.bytes.size(), 3, 2);
    EXPECT_TRUE(sixel.ok());
  }
}

// Stores the CRC of the PNG chunk whose type starts at `type` and whose data is `len` bytes.
void seal_png_chunk(Bytes& b, size_t type, size_t len) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = type; i < type + 4 + len; ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  for (int k = 0; k < 4; ++k) b[type + 4 + len + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
}

TEST(Sixel, RefusesHugeImagesBeforeDecoding) {
  RgbaImage small = photo(4, 4);
  // Headers that claim far more pixels than the few bytes behind them.
  Bytes png = png_of(small);
  for (int k = 0; k < 4; ++k) png[16 + size_t(k)] = png[20 + size_t(k)] = uint8_t(100000u >> (24 - 8 * k));
  seal_png_chunk(png, 12, 13);
  Bytes gif = gif_of(small);
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
  Bytes webp = webp_of(small);  // lossless: width and height less one, 14 bits each, after the signature byte
  uint32_t bits = uint32_t(webp[21]) | uint32_t(webp[22]) << 8 | uint32_t(webp[23]) << 16 | uint32_t(webp[24]) << 24;
  bits = (bits & 0xF0000000u) | 16383u | 16383u << 14;
  for (int k = 0; k < 4; ++k) webp[21 + size_t(k)] = uint8_t(bits >> (8 * k));
  for (const Bytes* b : {&png, &gif, &webp}) {
    auto r = encode_sixel(b->data(), b->size(), 10, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("Failed to decode image: the image is "), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("more than the limit of 134217728 pixels (536870912 bytes decoded)"), std::string::npos)
        << r.error().message;
  }
}

// Memory, not a pixel count, bounds the work: an 8K screenshot fits the
// budget; an image whose pixels alone would pass 512 MiB is refused before
// anything is allocated for them, and so is a resampling past the budget.
TEST(Sixel, BoundsTheWorkByMemory) {
  const uint32_t w = 7680, h = 4320;
  // Eight horizontal stripes of one colour each.
  Bytes screenshot = streamed_png(w, h, [&](uint32_t y, std::vector<uint8_t>& line) {
    uint8_t shade = uint8_t(32 * (y * 8 / h));
    for (uint32_t x = 0; x < w; ++x) set(&line[size_t(x) * 4], shade, 255 - shade, 128);
  });
  ASSERT_FALSE(screenshot.empty());
  EXPECT_LE(*sixel_work_bytes(w, h, 0, 0), kSixelWorkBudget);
  EXPECT_LE(*sixel_work_bytes(w, h, w / 2, h / 2), kSixelWorkBudget);  // a 4K image shown at 8K
  auto sixel = encode_sixel(screenshot.data(), screenshot.size(), w, h);
  ASSERT_TRUE(sixel.ok()) << sixel.error().message;
  EXPECT_EQ(sixel->rfind("\x1bP9;1;0q\"1;1;7680;4320", 0), 0u);
  EXPECT_TRUE(sixel->ends_with("\x1b\\"));
  EXPECT_EQ(std::count(sixel->begin(), sixel->end(), '-'), 4320 / 6 - 1);  // one line per band of six rows

  auto resampled = encode_sixel(screenshot.data(), screenshot.size(), 10000, 10000);
  ASSERT_FALSE(resampled.ok());
  EXPECT_EQ(resampled.error().message,
            "Failed to encode SIXEL: resampling 7680x4320 pixels to 10000x10000 needs 1291680000 bytes, more than the "
            "budget of 1073741824 bytes");

  // 16385 x 8192 pixels of RGBA are 536936960 bytes, past the 512 MiB of decoding.
  Bytes too_large = streamed_png(16385, 8192, [](uint32_t, std::vector<uint8_t>&) {});
  ASSERT_FALSE(too_large.empty());
  auto refused = encode_sixel(too_large.data(), too_large.size(), 100, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Failed to decode image: the image is 16385x8192 pixels, more than the limit of 134217728 pixels "
            "(536870912 bytes decoded)");
}

TEST(Sixel, FailsWithTheCallersMessages) {
  Bytes png = png_of(photo(4, 4));
  Bytes truncated(png.begin(), png.begin() + long(png.size() / 2));
  Bytes random = {0x13, 0x37, 0xAB, 0xCD, 0x00, 0xFF, 0x42};
  struct Case {
    Bytes bytes;
    uint32_t width, height;
    std::string prefix;
  } cases[] = {
      {{}, 0, 5, "Target SIXEL dimensions must be greater than zero"},
      {random, 5, 0, "Target SIXEL dimensions must be greater than zero"},
      {png, 100000, 100000,
       "Failed to encode SIXEL: a target of 100000x100000 pixels needs 60004800000 bytes, more than the budget of "
       "1073741824 bytes"},
      {png, UINT32_MAX, UINT32_MAX,
       "Failed to encode SIXEL: a target of 4294967295x4294967295 pixels needs more bytes than a 64-bit count holds"},
      {png, 1, UINT32_MAX, "Failed to encode SIXEL: a target of 1x4294967295 pixels needs 25769803818 bytes"},
      {{}, 5, 5, "Failed to decode image: "},
      {random, 5, 5, "Failed to decode image: "},
      {truncated, 5, 5, "Failed to decode image: "},
      {Bytes{'G', 'I', 'F', '8', '9', 'a'}, 5, 5, "Failed to decode image: "},
      {Bytes{'I', 'I', '*', 0, 8, 0, 0, 0}, 5, 5, "Failed to decode image: "},
      {Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, 5, 5, "Failed to decode image: "},
  };
  for (auto& c : cases) {
    auto r = encode_sixel(c.bytes.data(), c.bytes.size(), c.width, c.height);
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
  auto capped = write_sixel(photo(64, 64), 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message,
            "the output would be longer than the longest string the host holds (1000 characters)");
}

#undef STB_IMAGE_WRITE_IMPLEMENTATION
#undef STB_IMAGE_WRITE_STATIC
