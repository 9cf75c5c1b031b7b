/*
 * Checks, decodes, encodes and trims UTF-8 around one primitive, step_at, which tells whether the
 * bytes at a position form a valid sequence, an invalid one or one cut off by the end. Validation
 * and lossy decoding skip ASCII in bulk, and lossy decoding turns a whole invalid subpart into one
 * U+FFFD. Reading by character, which counting and trimming build on, instead takes each byte that
 * starts no valid sequence as a character of its own. StreamDecoder carries an unfinished tail
 * from chunk to chunk, so finish() has to follow the last one.
 */
#include "base/utf8.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::base::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Outcome of reading one sequence at a position.
struct Step {
  size_t len;        // bytes of a valid sequence, or of the invalid subpart
  bool valid;
  bool incomplete;   // input ended inside a sequence that could still be valid
};

// Needs n of at least 1, as the first byte is read unchecked. For E2 82 62 the third byte fails at
// k = 2, giving an invalid subpart of length 2; for E2 82 alone the input ends at k = 2, giving
// the same length but incomplete.
Step step_at(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  if (b < 0x80) return {1, true, false};
  size_t need;
  // Only the second byte can have a narrowed range; later ones are checked against the full
  // 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;       // shorter forms are overlong
    else if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;       // overlong
    else if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5..FF start no sequence, so the step covers just this byte.
    return {1, false, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= n) return {k, false, true};
    unsigned char c = p[k];
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return {k, false, false};
  }
  return {need + 1, true, false};
}

// Skips ASCII sixty-four bytes at a time where the processor offers vectors,
// then eight at a time.
size_t ascii_run(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  while (i + 64 <= n) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    // The OR of all four vectors has a top bit set if one of the 64 bytes is not ASCII. The loops
    // below then find its exact place.
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#endif
  while (i + 8 <= n) {
    uint64_t w;
    // Copying allows any alignment, and the mask tests the top bit of all eight bytes, so byte
    // order does not matter.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool is_ascii(std::string_view text) {
  return ascii_run(reinterpret_cast<const unsigned char*>(text.data()), text.size()) == text.size();
}

CharStep char_at(std::string_view text) {
  // step_at needs a byte to read, so empty text is answered here as incomplete with length 0.
  if (text.empty()) return {0, false, true};
  Step s = step_at(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return {s.len, s.valid, s.incomplete};
}

// The index must lie inside the text. An invalid subpart still advances by one byte: E2 82 62
// reads as three characters, while append_lossy makes two of it.
Decoded decode_at(std::string_view text, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  Step s = step_at(p, text.size() - i);
  if (!s.valid) return {0xFFFD, 1};
  switch (s.len) {
    case 1:
      return {p[0], 1};
    case 2:
      return {static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      return {static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    default:
      return {static_cast<char32_t>((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
              4};
  }
}

// Picks the shortest form by range alone; surrogates and values above 0x10FFFF are not filtered
// here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf8_any(std::string& out, uint32_t v) {
  if (v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
    append_utf8(out, v);
    return;
  }
  // Six bytes carry at most 31 bits, so larger values append nothing.
  if (v >= 0x80000000u) return;
  // Counts the continuation bytes. Below 0x10000 only surrogates get here, hence 2. For 0x110000
  // it is 3, and the output is F4 90 80 80.
  int extra = v < 0x10000 ? 2 : v < 0x200000 ? 3 : v < 0x4000000 ? 4 : 5;
  static constexpr unsigned char lead[] = {0, 0, 0xE0, 0xF0, 0xF8, 0xFC};
  out += static_cast<char>(lead[extra] | (v >> (6 * extra)));
  for (int k = extra - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((v >> (6 * k)) & 0x3F));
}

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_run(p + i, n - i);
    if (i >= n) break;
    Step s = step_at(p + i, n - i);
    if (!s.valid) {
      Utf8Error e;
      e.valid_up_to = i;
      // The length stays unset for a cut-off sequence, which further input could still complete.
      if (!s.incomplete) e.error_len = static_cast<uint8_t>(s.len);
      return e;
    }
    i += s.len;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) { return !validate(text); }

size_t valid_up_to(std::string_view text) {
  auto e = validate(text);
  return e ? e->valid_up_to : text.size();
}

Result<std::string_view, Utf8Error> from_utf8(std::string_view text) {
  if (auto e = validate(text)) return err(*e);
  return text;
}

void append_lossy(std::string& out, std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  size_t run_start = 0;
  while (i < n) {
    i += ascii_run(p + i, n - i);
    if (i >= n) break;
    Step s = step_at(p + i, n - i);
    if (s.valid) {
      i += s.len;
      continue;
    }
    // Valid bytes since the last error are copied in one append, and the step then passes the
    // whole subpart, so it yields a single replacement.
    out.append(text.data() + run_start, i - run_start);
    out += kReplacement;
    i += s.len;
    if (s.incomplete) i = n;
    run_start = i;
  }
  out.append(text.data() + run_start, n - run_start);
}

std::string decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lossy(out, text);
  return out;
}

void StreamDecoder::feed_into(std::string& out, std::string_view chunk) {
  // Complete a sequence left over from the previous chunk first.
  // A held sequence is at most three bytes long: a fourth always completes or ends it.
  while (pending_len_ > 0 && pending_len_ < sizeof pending_ && !chunk.empty()) {
    pending_[pending_len_++] = chunk.front();
    chunk.remove_prefix(1);
    // The held bytes are judged again from their start after each addition: F0 9F plus 98 is still
    // incomplete, and 80 then completes it.
    Step s = step_at(reinterpret_cast<const unsigned char*>(pending_), pending_len_);
    if (s.incomplete) continue;
    if (s.valid) {
      out.append(pending_, pending_len_);
      pending_len_ = 0;
    } else {
      // The subpart ends before the byte just added; that byte and any after
      // it go through the normal path again.
      out += kReplacement;
      std::string_view rest(pending_ + s.len, pending_len_ - s.len);
      std::string again(rest);
      // Cleared before the nested call, which would otherwise add to the old held bytes. With E2
      // 82 held and "b" arriving, one replacement is written and "b" is decoded afresh.
      pending_len_ = 0;
      again.append(chunk);
      feed_into(out, again);
      return;
    }
  }
  // Returning here keeps a sequence still held; going on would reset pending_len_ to 0 and lose
  // it.
  if (chunk.empty()) return;
  auto p = reinterpret_cast<const unsigned char*>(chunk.data());
  size_t n = chunk.size();
  // Hold back a tail that may be the start of a sequence continued in the
  // next chunk (at most three bytes).
  size_t keep = 0;
  size_t scan_from = n > 3 ? n - 3 : 0;
  for (size_t i = scan_from; i < n; ++i) {
    // Only lead bytes can open an unfinished tail, so continuation bytes and ASCII are passed
    // over.
    if (p[i] >= 0xC0) {
      Step s = step_at(p + i, n - i);
      if (s.incomplete) {
        keep = n - i;
        break;
      }
    }
  }
  append_lossy(out, chunk.substr(0, n - keep));
  std::memcpy(pending_, chunk.data() + n - keep, keep);
  pending_len_ = keep;
}

std::string StreamDecoder::feed(std::string_view chunk) {
  std::string out;
  feed_into(out, chunk);
  return out;
}

std::string StreamDecoder::finish() {
  std::string out;
  // The held bytes are one cut-off subpart, so they become one replacement however many they are.
  // Clearing them readies the decoder for new text.
  if (pending_len_) out += kReplacement;
  pending_len_ = 0;
  return out;
}

}  // namespace vorn::base::utf8

namespace vorn::base::utf8 {

// Takes a code point, not a raw byte: a lone byte A0 is invalid UTF-8, yet its value would pass
// here as U+00A0.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs end of at least 1. In "a" followed by E2 82 AC with end 4, start 0 decodes to length 1 and
// misses the end; start 1 has length 3 and reaches it exactly.
Decoded decode_before(std::string_view text, size_t end) {
  // A sequence is at most four bytes: try the longest start first, so that
  // the character found is the one a forward read would also find.
  size_t lowest = end >= 4 ? end - 4 : 0;
  for (size_t start = lowest; start + 1 < end; ++start) {
    auto lead = static_cast<unsigned char>(text[start]);
    if ((lead & 0xC0) == 0x80) continue;
    Decoded d = decode_at(text, start);
    if (d.valid() && start + d.len == end) return d;
  }
  // No longer sequence ends here, so the last byte is read by itself.
  return decode_at(text, end - 1);
}

// An invalid byte yields its own value, so a stray FF returns 0xFF, the same as a valid U+00FF.
char32_t value_at(std::string_view text, size_t i) {
  Decoded d = decode_at(text, i);
  return d.valid() ? d.cp : static_cast<unsigned char>(text[i]);
}

size_t char_len(std::string_view text, size_t i) { return decode_at(text, i).len; }

size_t count_chars(std::string_view text) {
  size_t n = 0;
  // The header counts characters while the body moves by bytes.
  for (size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) ++i;  // ASCII: no decoding needed
    else i += decode_at(text, i).len;
  }
  return n;
}

std::string_view trim_start_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto byte = static_cast<unsigned char>(text[start]);
    if (byte < 0x80) {  // ASCII: no decoding needed
      if (!is_white_space(byte)) break;
      ++start;
      continue;
    }
    Decoded d = decode_at(text, start);
    if (!d.valid() || !is_white_space(d.cp)) break;
    start += d.len;
  }
  return text.substr(start);
}

std::string_view trim_end_white_space(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // An ASCII byte ends no longer sequence: it is the character.
    auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) break;
      --end;
      continue;
    }
    // For "x" followed by E2 80 A8, the last byte is not ASCII, so the whole U+2028 is found and
    // end drops from 4 to 1; "x" then stops the loop.
    Decoded d = decode_before(text.substr(0, end), end);
    if (!d.valid() || !is_white_space(d.cp)) break;
    end -= d.len;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_end_white_space(trim_start_white_space(text)); }

}  // namespace vorn::base::utf8
