/*
 * Checks image decoding and PNG encoding by round trips and by inputs that must be refused. A
 * fixed pixel pattern is written as PNG through the encoder and as TIFF through a small hand-made
 * writer, then decoded and compared byte for byte. The same writer, and a patched PNG header,
 * produce files that claim far more pixels than they carry, to reach the size limit. The clipboard
 * encoder is tested last, for its size checks and for its output decoding back to the input.
 */
#include "vorn-term/image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn-term/clipboard.hpp"

using namespace vorn::term;

namespace {

// Byte i is i * 37 + i / 4 modulo 256, so byte 4 is 148 + 1 = 149 and byte 7 is 260 - 256 = 4.
// Channels, alpha included, differ between neighbours, which exposes swapped or shifted bytes.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37 + i / 4);
  return px;
}

// A little-endian TIFF of uncompressed RGBA strips that claims `w` x `h`
// pixels and carries `pixels` as its one strip; alpha is straight (2) or
// premultiplied (1).
std::vector<uint8_t> make_tiff(uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels, uint16_t alpha = 2) {
  // Little-endian mark, the TIFF number 42, and the offset 8 of the directory that follows
  // directly.
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { out.push_back(v & 0xff), out.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // With 11 entries of 12 bytes the directory takes 2 + 132 + 4 = 138 bytes, so the bit depths sit
  // at 146 and the pixels at 154. Adding an entry means changing the count as well.
  const uint32_t entries = 11, ifd_size = 2 + entries * 12 + 4;
  const uint32_t bits_at = 8 + ifd_size, data_at = bits_at + 8;
  // Entries stay in ascending tag order, as TIFF demands. Tag 258 has four 16-bit values, too many
  // for the 4-byte value field, so it holds an offset. Tag 279 gives the real byte count, whatever
  // w and h claim.
  Entry e[entries] = {{256, 4, 1, w},           {257, 4, 1, h},  {258, 3, 4, bits_at},
                      {259, 3, 1, 1},           {262, 3, 1, 2},  {273, 4, 1, data_at},
                      {277, 3, 1, 4},           {278, 4, 1, h},  {279, 4, 1, uint32_t(pixels.size())},
                      {284, 3, 1, 1},           {338, 3, 1, alpha}};
  u16(entries);
  for (auto& x : e) {
    u16(x.tag), u16(x.type), u32(x.count);
    // A single 16-bit value fills the first half of the value field, and the rest is padding.
    if (x.type == 3 && x.count == 1)
      u16(uint16_t(x.value)), u16(0);
    else
      u32(x.value);
  }
  u32(0);
  for (int i = 0; i < 4; ++i) u16(8);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

TEST(Image, PngAndTiffDecodeToTheSamePixels) {
  auto px = gradient(5, 3);
  auto png = encode_png(5, 3, px);
  ASSERT_TRUE(png);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {{"png", *png}, {"tiff", make_tiff(5, 3, px)}};
  for (auto& c : cases) {
    auto img = decode_image(c.bytes);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message;
    EXPECT_EQ(img->width, 5u) << c.name;
    EXPECT_EQ(img->height, 3u) << c.name;
    EXPECT_EQ(img->pixels, px) << c.name;
  }
}

TEST(Image, PremultipliedTiffComesBackStraight) {
  // 50% alpha over (100, 200, 0): stored as (50, 100, 0).
  auto img = decode_image(make_tiff(1, 1, {50, 100, 0, 128}, 1));
  ASSERT_TRUE(img) << img.error().message;
  ASSERT_EQ(img->pixels.size(), 4u);
  // Undoing the alpha gives 50 * 255 / 128 = 99.6 and 100 * 255 / 128 = 199.2; the tolerance of 1
  // allows for rounding.
  EXPECT_NEAR(img->pixels[0], 100, 1);
  EXPECT_NEAR(img->pixels[1], 199, 1);
  EXPECT_EQ(img->pixels[2], 0);
  EXPECT_EQ(img->pixels[3], 128);
}

TEST(Image, OversizedAndBrokenImagesFailBeforeAllocating) {
  // Headers that claim 144 M pixels (within what the PNG decoder would
  // try) or 10^10 pixels over a few bytes of data.
  auto small = encode_png(1, 1, std::vector<uint8_t>(4, 9));
  ASSERT_TRUE(small);
  auto huge_png = *small;
  // Width and height follow the 8-byte signature and the 8 bytes of IHDR length and type, hence
  // offset 16. 0x2ee0 is 12000, and 12000 * 12000 exceeds the limit of 134217728.
  const uint8_t dims[] = {0, 0, 0x2e, 0xe0, 0, 0, 0x2e, 0xe0};
  std::memcpy(huge_png.data() + 16, dims, sizeof dims);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Null where just the failure counts and the text is left open.
    const char* message;
  } cases[] = {
      {"png bomb", huge_png, "the image is 12000x12000 pixels, more than the limit of 134217728 pixels (536870912 bytes decoded)"},
      {"tiff bomb", make_tiff(100000, 100000, std::vector<uint8_t>(16)),
       "the image is 100000x100000 pixels, more than the limit of 134217728 pixels (536870912 bytes decoded)"},
      {"empty", {}, "no image data"},
      {"garbage", std::vector<uint8_t>(64, 0x5a), nullptr},
      {"truncated png", std::vector<uint8_t>(small->begin(), small->begin() + 30), nullptr},
      {"truncated tiff", make_tiff(4, 4, std::vector<uint8_t>(8)), nullptr},
  };
  for (auto& c : cases) {
    auto img = decode_image(c.bytes);
    ASSERT_FALSE(img) << c.name;
    if (c.message) {
      EXPECT_EQ(img.error().message, c.message) << c.name;
    }
  }
}

TEST(ClipboardImage, EncodingChecksSizesAndIgnoresExtraBytes) {
  std::vector<uint8_t> px = gradient(2, 2);
  struct Case {
    // 64-bit sizes let the cases go one past the 32-bit range. The last case has a byte count
    // beyond 64 bits, which must be reported as a mismatch rather than wrap around.
    uint64_t w, h;
    size_t bytes;
    const char* message;
  } failures[] = {
      {1ull << 32, 1, 16, "Clipboard image width overflow"},
      {1, 1ull << 32, 16, "Clipboard image height overflow"},
      {2, 2, 15, "Clipboard image buffer size mismatch"},
      {0xffffffff, 0xffffffff, 16, "Clipboard image buffer size mismatch"},
  };
  for (auto& c : failures) {
    auto r = encode_clipboard_image(c.w, c.h, std::span(px.data(), c.bytes));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  px.push_back(1);  // one byte beyond the pixels
  auto png = encode_clipboard_image(2, 2, px);
  ASSERT_TRUE(png);
  auto back = decode_image(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, std::vector<uint8_t>(px.begin(), px.begin() + 16));
}

}  // namespace
