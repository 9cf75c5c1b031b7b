#include "base/utf8_convert.hpp"

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::base::utf8 {

namespace {

char* put_two(char* o, uint32_t c) {
  o[0] = static_cast<char>(0xC0 | (c >> 6));
  o[1] = static_cast<char>(0x80 | (c & 0x3F));
  return o + 2;
}

}  // namespace

// Both conversions store sixteen bytes of a block at once and then keep those
// up to the first byte or unit that is not ASCII, which is converted alone.
// A block is only stored where at least sixteen units are left, and the
// output never runs ahead of twice (three times) the input read, so a store
// stays inside `out`.
size_t latin1_to_utf8(std::string_view latin1, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(latin1.data());
  const size_t n = latin1.size();
  size_t i = 0;
  char* o = out;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    const auto other = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (other == 0) {
      i += 16;
      o += 16;
      continue;
    }
    const auto k = static_cast<unsigned>(__builtin_ctz(other));
    o = put_two(o + k, in[i + k]);
    i += k + 1;
  }
#endif
  for (; i < n; ++i) {
    if (in[i] < 0x80) {
      *o++ = static_cast<char>(in[i]);
    } else {
      o = put_two(o, in[i]);
    }
  }
  return static_cast<size_t>(o - out);
}

size_t utf16_to_utf8(std::u16string_view units, char* out) {
  const char16_t* in = units.data();
  const size_t n = units.size();
  size_t i = 0;
  char* o = out;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
#endif
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
      // A bit for every unit below 0x80.
      const __m128i ascii = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero),
                                            _mm_cmpeq_epi16(_mm_and_si128(b, high), zero));
      const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(ascii)) ^ 0xFFFFu;
      if (other == 0) {
        i += 16;
        o += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(other));
      i += k;
      o += k;
    }
#endif
    uint32_t c = in[i++];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      o = put_two(o, c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i < n && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i++] - 0xDC00u);
        o[0] = static_cast<char>(0xF0 | (c >> 18));
        o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        o[3] = static_cast<char>(0x80 | (c & 0x3F));
        o += 4;
        continue;
      }
      c = 0xFFFD;  // a surrogate without its other half
    }
    o[0] = static_cast<char>(0xE0 | (c >> 12));
    o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (c & 0x3F));
    o += 3;
  }
  return static_cast<size_t>(o - out);
}

// Eight ASCII bytes at a time are widened as they are; any other character is decoded alone.
size_t utf8_to_utf16(std::string_view valid, char16_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(valid.data());
  const size_t n = valid.size();
  size_t i = 0;
  char16_t* o = out;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
        i += 16;
        o += 16;
        continue;
      }
    }
#endif
    uint32_t c = in[i];
    if (c < 0x80) {
      *o++ = static_cast<char16_t>(c);
      ++i;
    } else if (c < 0xE0) {
      *o++ = static_cast<char16_t>((c & 0x1F) << 6 | (in[i + 1] & 0x3F));
      i += 2;
    } else if (c < 0xF0) {
      *o++ = static_cast<char16_t>((c & 0x0F) << 12 | (in[i + 1] & 0x3F) << 6 | (in[i + 2] & 0x3F));
      i += 3;
    } else {
      uint32_t cp = (c & 0x07) << 18 | (in[i + 1] & 0x3F) << 12 | (in[i + 2] & 0x3F) << 6 | (in[i + 3] & 0x3F);
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 | (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
      i += 4;
    }
  }
  return static_cast<size_t>(o - out);
}

}  // namespace vorn::base::utf8
