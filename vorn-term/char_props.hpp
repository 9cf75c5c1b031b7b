#pragma once
// Per-code-point display width and grapheme-cluster break class, from the generated table in
// char_props.cpp (scripts/gen-char-props.mjs), plus extended grapheme cluster segmentation
// over UTF-16 text.
#include <cstddef>
#include <cstdint>

namespace vorn::term {

// Break classes in the numbering of the generated table.
enum class GraphemeClass : std::uint8_t {
  Other, CR, LF, Control, Extend, ZWJ, RegionalIndicator, Prepend, SpacingMark, L, V, T, LV, LVT,
};

namespace detail {
extern const std::uint16_t char_props_index[];
extern const std::uint8_t char_props_blocks[];
}  // namespace detail

// Bits 0-1: width (0, 1 or 2); bits 2-5: GraphemeClass; bit 6: Extended_Pictographic.
inline std::uint8_t char_props(char32_t c) {
  return detail::char_props_blocks[std::size_t(detail::char_props_index[c >> 7]) * 128 + (c & 127)];
}
inline unsigned char_width(char32_t c) { return char_props(c) & 3u; }
inline GraphemeClass grapheme_class_of(std::uint8_t props) { return GraphemeClass((props >> 2) & 15u); }
inline bool is_pictographic(std::uint8_t props) { return (props & 64u) != 0; }

// One code point read from UTF-16: an unpaired surrogate reads as U+FFFD covering its one unit.
struct Utf16CodePoint {
  char32_t value;
  std::uint8_t units;
};
inline Utf16CodePoint decode_utf16(const char16_t* p, const char16_t* end) {
  char16_t u = *p;
  if (u < 0xD800 || u > 0xDFFF) return {u, 1};
  if (u <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    return {0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00), 2};
  }
  return {0xFFFD, 1};
}

// Walks `units` cluster by cluster and calls step(offset, length, width) with each cluster's
// place in code units and its display width (sum of its characters' widths; a lone TAB is
// `tab`). The step returns false to stop the walk. Returns true when every cluster was visited.
template <class Step>
bool grapheme_width_of_run(const char16_t* units, std::size_t count, std::uint64_t tab, Step&& step) {
  if (count == 0) return true;
  const char16_t* const end = units + count;
  const char16_t* p = units;
  Utf16CodePoint cp = decode_utf16(p, end);
  std::uint8_t props = char_props(cp.value);
  GraphemeClass prev = grapheme_class_of(props);
  const char16_t* start = p;
  std::uint64_t width = cp.value == 9 ? tab : (props & 3u);
  bool pict = is_pictographic(props);  // an Extended_Pictographic followed by Extend* so far
  bool pict_zwj = false;               // ... and then a ZWJ
  unsigned regional = prev == GraphemeClass::RegionalIndicator ? 1 : 0;
  p += cp.units;
  while (p < end) {
    // Between two ASCII characters other than CR LF there is always a boundary.
    if (*p < 0x80 && p[-1] < 0x80 && !(p[-1] == 0x0D && *p == 0x0A)) {
      if (!step(std::size_t(start - units), std::size_t(p - start), width)) return false;
      start = p;
      char16_t u = *p;
      width = u == 9 ? tab : (u >= 0x20 && u < 0x7F) ? 1 : 0;
      prev = u == 0x0D ? GraphemeClass::CR : u == 0x0A ? GraphemeClass::LF
             : (u < 0x20 || u == 0x7F) ? GraphemeClass::Control : GraphemeClass::Other;
      pict = false;
      pict_zwj = false;
      regional = 0;
      ++p;
      continue;
    }
    cp = decode_utf16(p, end);
    props = char_props(cp.value);
    GraphemeClass next = grapheme_class_of(props);
    bool join;
    using G = GraphemeClass;
    if (prev == G::CR && next == G::LF) join = true;
    else if (prev == G::CR || prev == G::LF || prev == G::Control) join = false;
    else if (next == G::CR || next == G::LF || next == G::Control) join = false;
    else if (prev == G::L && (next == G::L || next == G::V || next == G::LV || next == G::LVT)) join = true;
    else if ((prev == G::LV || prev == G::V) && (next == G::V || next == G::T)) join = true;
    else if ((prev == G::LVT || prev == G::T) && next == G::T) join = true;
    else if (next == G::Extend || next == G::ZWJ || next == G::SpacingMark) join = true;
    else if (prev == G::Prepend) join = true;
    else if (prev == G::ZWJ && pict_zwj && is_pictographic(props)) join = true;
    else if (prev == G::RegionalIndicator && next == G::RegionalIndicator && (regional & 1)) join = true;
    else join = false;
    if (!join) {
      if (!step(std::size_t(start - units), std::size_t(p - start), width)) return false;
      start = p;
      width = 0;
    }
    width += cp.value == 9 ? tab : (props & 3u);
    if (next == GraphemeClass::Extend) {
      pict_zwj = false;
    } else if (next == GraphemeClass::ZWJ) {
      pict_zwj = pict;
      pict = false;
    } else {
      pict = is_pictographic(props);
      pict_zwj = false;
    }
    regional = next == GraphemeClass::RegionalIndicator ? regional + 1 : 0;
    prev = next;
    p += cp.units;
  }
  return step(std::size_t(start - units), std::size_t(end - start), width);
}

}  // namespace vorn::term
