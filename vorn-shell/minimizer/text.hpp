#pragma once
// Line-oriented text operations shared by the TOML pipelines, the fallback
// filter and every family filter. All are pure and never fail.
//
// Lines: the text is cut after each "\n"; a "\r" right before it goes with
// it; a final "\n" opens no further line; a lone "\r" stays in its line.
// Rebuilt results write every line followed by "\n"; operations that do not
// apply return an exact copy of their input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace vorn::shell::minimizer {

class FilterRegexSet;

using LinePredicate = std::function<bool(std::string_view)>;

// Views of the lines of `text`, as defined above.
std::vector<std::string_view> split_lines(std::string_view text);
uint64_t count_lines(std::string_view text);
// Calls `fn(line)` for each line, in order, without collecting them; stops early when `fn`
// returns false.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    size_t stop = end;
    if (hit && stop > pos && text[stop - 1] == '\r') --stop;
    if (!fn(text.substr(pos, stop - pos))) return;
    pos = hit ? end + 1 : text.size();
  }
}
// True when `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);
// True when some line holds a character that is not white space.
bool has_nonblank_line(std::string_view text);

// Drops CSI sequences (ESC "[" parameters, intermediates, final byte; a
// sequence ends early at the first byte outside those ranges) and turns
// "\r\n" and a lone "\r" into "\n".
std::string strip_ansi(std::string_view text);
// Whether strip_ansi would change anything to look at: an ESC or a "\r" somewhere.
bool has_ansi_or_cr(std::string_view text);

std::string drop_lines_where(std::string_view text, std::span<const LinePredicate> predicates);
std::string drop_lines_where(std::string_view text, std::initializer_list<LinePredicate> predicates);
std::string keep_lines(std::string_view text, const FilterRegexSet& set);
std::string strip_lines(std::string_view text, const FilterRegexSet& set);

// The first `max` characters and "…[+N]" when longer; `max` 0 gives "".
std::string truncate_line(std::string_view line, uint64_t max);

// "… N lines omitted …" / "… N lines truncated …" markers.
std::string head_lines(std::string_view text, uint64_t n);
std::string tail_lines(std::string_view text, uint64_t n);
std::string head_tail_lines(std::string_view text, uint64_t head, uint64_t tail);
std::string max_lines(std::string_view text, uint64_t n);
// The marker max_lines writes for `n` lines left out.
std::string truncated_marker(uint64_t n);

// Runs of equal lines written once with " (×N)".
std::string collapse_repeated_lines(std::string_view text);
// "path:12: ..." lines grouped under their path, in key order.
std::string group_lines(std::string_view text, uint64_t limit);
// "N entries", the first and last limit/2 lines around "…".
std::string summarize_entries(std::string_view text, uint64_t limit);

// "12 .rs" for the first `limit` extensions in key order.
std::vector<std::string> format_extension_counts(const std::map<std::string, uint64_t>& counts, uint64_t limit);
// Pieces of a command line cut at white space and at "&", ";", "|"; quotes
// are not interpreted and consecutive separators give empty pieces.
std::vector<std::string_view> split_command_line(std::string_view command);

// Appends `line` and "\n".
void put_line(std::string& out, std::string_view line);
// Appends `line`, " (×N)" when `count` > 1, and "\n".
void push_counted_line(std::string& out, std::string_view line, uint64_t count);


// Line tests of the family filters: trimming is Unicode white space,
// lower-casing touches ASCII letters only, comparisons are on bytes.
inline std::string_view trim(std::string_view text) { return base::utf8::trim_white_space(text); }
inline std::string_view trim_start(std::string_view text) { return base::utf8::trim_start_white_space(text); }
inline std::string_view trim_end(std::string_view text) { return base::utf8::trim_end_white_space(text); }
std::string ascii_lower(std::string_view text);
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes);
// The pieces of `text` between runs of Unicode white space (no empty pieces).
std::vector<std::string_view> split_white_space(std::string_view text);
// The same into `words`, whose earlier content is dropped: a caller splitting many lines keeps
// one vector.
void split_white_space(std::string_view text, std::vector<std::string_view>& words);
// Non-empty and only the digits 0-9.
bool is_ascii_digits(std::string_view text);
// A count as tools print it: an optional "+", then decimal digits that fit
// in 64 bits; nothing else.
std::optional<uint64_t> parse_count(std::string_view text);

// Characters (Unicode scalar values; an invalid byte counts as one).
size_t char_count(std::string_view text);
// The first / last `n` characters of `text` (the whole text when shorter).
std::string_view first_chars(std::string_view text, size_t n);
std::string_view last_chars(std::string_view text, size_t n);

}  // namespace vorn::shell::minimizer
