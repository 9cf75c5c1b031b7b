#include "vorn-iso/text.hpp"

#include "base/utf8.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vorn::iso {
namespace {

struct Utf8Step {
  size_t length = 0;        // bytes of a valid sequence, 0 when invalid
  size_t bad_length = 0;    // bytes of the maximal invalid prefix
  bool incomplete = false;  // the input ended inside a sequence
};

Utf8Step step_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, 0, false};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, true};
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return {0, k, false};
  }
  return {need + 1, 0, false};
}

size_t decode(std::string_view s, size_t i, char32_t& cp) {
  Utf8Step st = step_at(s, i);
  if (st.length == 0) return 0;
  auto b = static_cast<unsigned char>(s[i]);
  if (st.length == 1) {
    cp = b;
  } else {
    cp = b & (0xFF >> (st.length + 1));
    for (size_t k = 1; k < st.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return st.length;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string os_error(int error) {
  char buf[256];
  const char* text = strerror_r(error, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error);
}

bool valid_utf8(std::string_view s) { return !base::utf8::validate(s); }

std::string lossy_utf8(std::string_view s) { return base::utf8::decode_lossy(s); }

std::string utf8_error_text(std::string_view s) {
  auto e = base::utf8::validate(s);
  return e ? e->message() : std::string();
}

std::string trim_unicode(std::string_view text) {
  std::string s = lossy_utf8(text);
  size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t c;
    size_t n = decode(s, begin, c);
    if (!n || !is_white(c)) break;
    begin += n;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    size_t n = decode(s, start, c);
    if (!n || !is_white(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vorn::iso
