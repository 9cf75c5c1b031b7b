#pragma once
// Layout of terminal text that carries ANSI escape sequences: display width, column slicing,
// segment extraction, truncation and wrapping. Text is UTF-16 code units, never normalised;
// unpaired surrogates are measured as U+FFFD and copied through unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "vorn-term/records.hpp"

namespace vorn::term {

// Tab widths are clamped to 1..16 (0 means 1); a TAB is counted, never expanded.
constexpr std::uint32_t clamp_tab_width(std::uint32_t tab) { return tab == 0 ? 1 : tab > 16 ? 16 : tab; }
constexpr std::uint32_t saturate_u32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(v); }

struct AnsiSequence {
  bool recognised = false;
  std::size_t length = 0;  // units from the ESC, when recognised
};
// Recognises the escape sequence starting at `pos` (which must hold ESC to be recognised).
AnsiSequence ansi_sequence_len(const char16_t* units, std::size_t count, std::size_t pos);

struct MeasuredWidth {
  std::uint64_t width = 0;
  bool exceeded = false;  // width > limit; the width is then the one reached when it passed
};
MeasuredWidth utf16_visible_width(const char16_t* units, std::size_t count, std::uint64_t limit,
                                  std::uint32_t tab);

// Width of one grapheme cluster given as UTF-8: a lone TAB is `tab`, else the sum of widths.
std::uint64_t grapheme_width(std::string_view cluster_utf8, std::uint32_t tab);

// Width of the whole text with the tab width clamped.
std::uint64_t visible_width(std::u16string_view text, std::uint32_t tab);

// Attributes switched on by the SGR sequences seen so far.
struct SgrState {
  std::uint32_t fg = 0;
  std::uint32_t bg = 0;
  std::uint16_t flags = 0;

  static constexpr std::uint16_t Bold = 0x001, Dim = 0x002, Italic = 0x004, Underline = 0x008,
                                 Blink = 0x010, Inverse = 0x040, Hidden = 0x080, Strike = 0x100;

  bool empty() const { return fg == 0 && bg == 0 && flags == 0; }
  void reset() { *this = SgrState{}; }
  // Applies one SGR sequence given by its parameter text (between '[' and 'm').
  void apply(std::u16string_view params);
  // Appends one SGR sequence re-creating this state; nothing when empty.
  void write_prefix(std::u16string& out) const;
};
// Appends one colour's parameters (base 38 or 48), preceded by ';' unless `first`.
void write_sgr_color(std::u16string& out, std::uint32_t color, std::uint32_t base, bool& first);
// Appends the sequence ending underline and strikethrough when either is on.
void close_line_decorations(std::uint16_t flags, std::u16string& out);

// True for a recognised sequence that is SGR: at least 3 units, '[' second, 'm' last.
inline bool is_sgr_sequence(const char16_t* seq, std::size_t len) {
  return len >= 3 && seq[1] == u'[' && seq[len - 1] == u'm';
}

// Columns [start_col, start_col + width); `out` receives the text. Returns the emitted width.
std::uint64_t slice_with_width(std::u16string_view line, std::uint32_t start_col, std::uint32_t width,
                               bool strict, std::uint32_t tab, std::u16string& out);

struct SegmentWidths {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
SegmentWidths extract_segments(std::u16string_view line, std::uint32_t before_end, std::uint32_t after_start,
                               std::uint32_t after_width, bool strict, std::uint32_t tab,
                               std::u16string& before, std::u16string& after);

// The longest string the host can hold, in code units; padding beyond it is refused instead of
// exhausting memory.
constexpr std::size_t MAX_TEXT_UNITS = (std::size_t(1) << 29) - 24;

// False when the text fits and is returned unchanged (`out` is left alone); true when the result
// is in `out`; a failure when padding would make it longer than MAX_TEXT_UNITS.
base::Result<bool> truncate_to_width(std::u16string_view text, std::uint32_t max_width, Ellipsis ellipsis, bool pad,
                       std::uint32_t tab, std::u16string& out);

// Wrapped lines as spans of one buffer, to keep the result to one allocation.
struct WrappedLines {
  std::u16string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) in text

  std::size_t size() const { return spans.size(); }
  std::u16string_view line(std::size_t i) const {
    return std::u16string_view(text).substr(spans[i].first, spans[i].second - spans[i].first);
  }
  void clear() { text.clear(); spans.clear(); }
};
void wrap_text_with_ansi(std::u16string_view text, std::uint32_t width, std::uint32_t tab, WrappedLines& out);

// Removes the trailing run of U+0000 units, as every built text does before it is returned.
inline void strip_trailing_nuls(std::u16string& s) {
  while (!s.empty() && s.back() == 0) s.pop_back();
}

}  // namespace vorn::term
