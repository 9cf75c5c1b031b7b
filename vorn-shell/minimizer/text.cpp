/*
 * Filters, shortens and regroups text line by line, and provides the word, number and character
 * helpers that go with it. The line operations walk their input with for_each_line; those that
 * shorten to a number of lines first ask count_lines for the total and work out positions from it,
 * so both must agree on what a line is. Functions that return views point into the caller's text,
 * which has to outlive them. Character-based helpers step with decode_at and so cut between
 * characters, not inside them.
 */
#include "vorn-shell/minimizer/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"
#include "vorn-shell/minimizer/regex.hpp"

namespace vorn::shell::minimizer {

namespace utf8 = base::utf8;

namespace {

std::string omitted_marker(uint64_t n) { return "… " + std::to_string(n) + " lines omitted …"; }

}  // namespace

void put_line(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

// Counts the "\n" bytes, plus one for a last line without one: "a\nb" and "a\nb\n" both give 2,
// "\n" gives 1. tail_lines and head_tail_lines subtract from this total, so a mismatch with
// for_each_line would shift their cuts.
uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return text.back() == '\n' ? n : n + 1;
}

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// Line ends are white space themselves, so testing the whole text gives the same answer as testing
// each line.
bool has_nonblank_line(std::string_view text) { return !is_blank(text); }

// The empty test comes first because an empty view may hold a null pointer, which must not be
// passed to memchr.
bool has_ansi_or_cr(std::string_view text) {
  // Two byte searches: find_first_of tests every byte against the set one by one.
  return !text.empty() &&
         (std::memchr(text.data(), '\x1b', text.size()) || std::memchr(text.data(), '\r', text.size()));
}

// Copies the stretch up to the nearer of the next ESC and "\r", handles that byte, and repeats.
// For example, "\x1b[31mred\r\n" becomes "red\n". No branch writes more bytes than it reads, which
// is what keeps the cursor inside `out`.
std::string strip_ansi(std::string_view text) {
  if (!has_ansi_or_cr(text)) return std::string(text);
  const char* p = text.data();
  const size_t n = text.size();
  // The text only shrinks: written through a cursor, cut to size at the end.
  std::string out(n, '\0');
  char* w = out.data();
  // The next ESC and "\r" at or after `from` (n: none); the text between is copied whole.
  auto next = [&](char c, size_t from) {
    if (from < n && p[from] == c) return from;  // escapes often come one after another
    const void* hit = from < n ? std::memchr(p + from, c, n - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
  };
  size_t i = 0, esc = next('\x1b', 0), cr = next('\r', 0);
  while (i < n) {
    // Each position is searched again only once `i` has passed it. The value n is never below `i`
    // inside the loop, so a byte found to be absent is not looked for again.
    if (esc < i) esc = next('\x1b', i);
    if (cr < i) cr = next('\r', i);
    size_t stop = std::min(esc, cr);
    if (stop - i < 16) {
      for (; i < stop; ++i) *w++ = p[i];
    } else {
      std::memcpy(w, p + i, stop - i);
      w += stop - i;
      i = stop;
    }
    if (i >= n) break;
    if (i == esc) {
      // An ESC that does not start "ESC [" is copied like ordinary text.
      if (i + 1 < n && p[i + 1] == '[') {
        i += 2;
        // Parameter and intermediate bytes, then one final byte; any other
        // byte ends the sequence and is kept.
        while (i < n && static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) <= 0x3f) ++i;
        // The final byte is optional: in "\x1b[3\n" the newline lies outside the range, so it is
        // left for the next round and kept.
        if (i < n && static_cast<unsigned char>(p[i]) >= 0x40 && static_cast<unsigned char>(p[i]) <= 0x7e) ++i;
      } else {
        *w++ = p[i++];
      }
      continue;
    }
    *w++ = '\n';
    ++i;
    if (i < n && p[i] == '\n') ++i;  // "\r\n" is one line end
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

// A line is dropped at the first predicate that accepts it. Returning true from the lambda means
// "go on to the next line", not "keep this one"; returning false would end the whole walk. With no
// predicates each line is kept.
std::string drop_lines_where(std::string_view text, std::span<const LinePredicate> predicates) {
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line) {
    for (const auto& p : predicates) {
      if (p(line)) return true;
    }
    put_line(out, line);
    return true;
  });
  return out;
}

std::string drop_lines_where(std::string_view text, std::initializer_list<LinePredicate> predicates) {
  // The span borrows the list's array, which lives until the call has finished.
  return drop_lines_where(text, std::span<const LinePredicate>(predicates.begin(), predicates.size()));
}

// One pass serves both directions: a line is written when its match result equals `keep`.
static std::string select_lines(std::string_view text, const FilterRegexSet& set, bool keep) {
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line) {
    if (set.matches(line) == keep) put_line(out, line);
    return true;
  });
  return out;
}

std::string keep_lines(std::string_view text, const FilterRegexSet& set) { return select_lines(text, set, true); }
std::string strip_lines(std::string_view text, const FilterRegexSet& set) { return select_lines(text, set, false); }

std::string truncate_line(std::string_view line, uint64_t max) {
  if (max == 0) return {};
  // A character takes at least one byte, so a line of at most `max` bytes cannot have more than
  // `max` characters and needs no decoding.
  if (line.size() <= max) return std::string(line);
  size_t i = 0;
  uint64_t kept = 0;
  while (i < line.size() && kept < max) {
    i += utf8::decode_at(line, i).len;
    ++kept;
  }
  // Reached when the line has more bytes than `max` but not more characters: "héllo" is 6 bytes
  // and fits a `max` of 5. With `max` 3 it becomes "hél…[+2]"; the marker comes on top of `max`.
  if (i >= line.size()) return std::string(line);
  uint64_t cut = 0;
  for (size_t j = i; j < line.size(); j += utf8::decode_at(line, j).len) ++cut;
  std::string out(line.substr(0, i));
  out += "…[+" + std::to_string(cut) + "]";
  return out;
}

namespace {

// The first `n` lines, then the marker made from the count of lines left out.
template <typename Marker>
std::string first_lines(std::string_view text, uint64_t n, Marker marker) {
  uint64_t total = count_lines(text);
  if (total <= n) return std::string(text);
  std::string out;
  uint64_t i = 0;
  for_each_line(text, [&](std::string_view line) {
    // Returning false stops the walk, so lines past the first `n` are not visited again after
    // counting.
    if (i++ >= n) return false;
    put_line(out, line);
    return true;
  });
  put_line(out, marker(total - n));
  return out;
}

}  // namespace

std::string head_lines(std::string_view text, uint64_t n) {
  return first_lines(text, n, [](uint64_t left) { return omitted_marker(left); });
}

// With 5 lines and `n` 2, the marker says 3 and the lines at indexes 3 and 4 follow. The early
// return guarantees that `total - n` does not wrap.
std::string tail_lines(std::string_view text, uint64_t n) {
  uint64_t total = count_lines(text);
  if (total <= n) return std::string(text);
  std::string out;
  put_line(out, omitted_marker(total - n));
  uint64_t i = 0;
  for_each_line(text, [&](std::string_view line) {
    if (i++ >= total - n) put_line(out, line);
    return true;
  });
  return out;
}

std::string head_tail_lines(std::string_view text, uint64_t head, uint64_t tail) {
  uint64_t total = count_lines(text);
  // Each part is compared with the total before the two are added, so huge arguments cannot
  // overflow the sum and slip through.
  if (head > total || tail > total || total <= head + tail) return std::string(text);
  std::string out;
  uint64_t i = 0;
  for_each_line(text, [&](std::string_view line) {
    // The marker goes where the first omitted line stood. With 10 lines, head 3 and tail 2, it is
    // written at index 3 and says 5; indexes 0 to 2 and 8 to 9 are kept.
    if (i == head) put_line(out, omitted_marker(total - head - tail));
    if (i < head || i >= total - tail) put_line(out, line);
    ++i;
    return true;
  });
  return out;
}

std::string truncated_marker(uint64_t n) { return "… " + std::to_string(n) + " lines truncated …"; }

std::string max_lines(std::string_view text, uint64_t n) {
  return first_lines(text, n, [](uint64_t left) { return truncated_marker(left); });
}

void push_counted_line(std::string& out, std::string_view line, uint64_t count) {
  out.append(line);
  if (count > 1) out += " (×" + std::to_string(count) + ")";
  out.push_back('\n');
}

// `prev` is a view into `text`, and a run is written only once a different line or the end shows
// its length. "a\na\nb" gives "a (×2)" and "b".
std::string collapse_repeated_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view prev;
  uint64_t run = 0;
  for_each_line(text, [&](std::string_view line) {
    // `run` is 0 until the first line has been seen; without this test an empty first line would
    // equal the initial empty `prev`.
    if (run > 0 && line == prev) {
      ++run;
      return true;
    }
    if (run > 0) push_counted_line(out, prev, run);
    prev = line;
    run = 1;
    return true;
  });
  // The last run has no following line to trigger its output, so it is written here.
  if (run > 0) push_counted_line(out, prev, run);
  return out;
}

// Only the first colon decides: it must not open the line, a digit must follow it, and the line
// must not start with a space. "a.c:12: x" becomes the entry "12: x" under "a.c:". Entries keep
// their input order, and lines that do not qualify follow after all groups.
std::string group_lines(std::string_view text, uint64_t limit) {
  std::map<std::string_view, std::vector<std::string_view>> groups;
  std::vector<std::string_view> plain;
  for_each_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    bool located = colon != std::string_view::npos && colon > 0 && line[0] != ' ' &&
                   colon + 1 < line.size() && line[colon + 1] >= '0' && line[colon + 1] <= '9';
    if (located) groups[line.substr(0, colon)].push_back(line.substr(colon + 1));
    else plain.push_back(line);
    return true;
  });
  if (groups.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const auto& [key, entries] : groups) {
    out.append(key);
    out += ":\n";
    uint64_t shown = 0;
    for (std::string_view entry : entries) {
      if (shown++ >= limit) break;
      out += "  ";
      put_line(out, entry);
    }
    // With `limit` 2 and 5 entries this says 3 more; with `limit` 0 a group shows just its key and
    // this line.
    if (entries.size() > limit) put_line(out, "  … " + std::to_string(entries.size() - limit) + " more");
  }
  for (std::string_view line : plain) put_line(out, line);
  return out;
}

std::string summarize_entries(std::string_view text, uint64_t limit) {
  uint64_t total = count_lines(text);
  if (total <= limit) return std::string(text);
  // An odd limit rounds down: 10 lines with `limit` 5 give "10 entries", two lines, "…" and two
  // lines. As 2k is at most `limit`, which is below `total`, the two halves cannot overlap.
  uint64_t k = limit / 2;
  std::string out = std::to_string(total) + " entries\n";
  uint64_t i = 0;
  for_each_line(text, [&](std::string_view line) {
    if (i == k) put_line(out, "…");
    if (i < k || i >= total - k) put_line(out, line);
    ++i;
    return true;
  });
  return out;
}

std::vector<std::string> format_extension_counts(const std::map<std::string, uint64_t>& counts, uint64_t limit) {
  std::vector<std::string> out;
  // The map's order decides which extensions are shown, not the size of their counts.
  for (const auto& [ext, n] : counts) {
    if (out.size() >= limit) break;
    out.push_back(std::to_string(n) + " ." + ext);
  }
  return out;
}

// "a && b" gives "a", three empty pieces and "b". The rest after the last separator is always
// added, so an empty command gives one empty piece.
std::vector<std::string_view> split_command_line(std::string_view command) {
  std::vector<std::string_view> words;
  size_t start = 0, i = 0;
  while (i < command.size()) {
    auto d = utf8::decode_at(command, i);
    bool sep = d.cp == '&' || d.cp == ';' || d.cp == '|' || utf8::is_white_space(d.cp);
    if (sep) {
      words.push_back(command.substr(start, i - start));
      // Skips the separator's full length, since a Unicode white-space character may take several
      // bytes.
      start = i + d.len;
    }
    i += d.len;
  }
  words.push_back(command.substr(start));
  return words;
}

// Bytes outside A-Z are untouched, so multi-byte UTF-8 characters stay intact and the length does
// not change.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty list gives false, while an empty needle is found in any text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  split_white_space(text, words);
  return words;
}

namespace {

// What a byte is to white-space splitting: 0 a plain ASCII byte, 1 ASCII white space, 2 the start
// (or a stray part) of a character that must be decoded.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  for (int b = 0x09; b <= 0x0D; ++b) t[b] = 1;
  t[' '] = 1;
  return t;
}();

}  // namespace

void split_white_space(std::string_view text, std::vector<std::string_view>& words) {
  // clear() drops the old views but leaves the vector's capacity for reuse.
  words.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Listings are mostly ASCII: runs of plain bytes need no decoding. An invalid byte decodes to
  // U+FFFD, which is not white space.
  auto space_at = [&](size_t at, size_t& len) {
    // `len` is set whichever answer is returned, because the word loop below uses it to step over
    // a character that is not white space.
    uint8_t c = kByteClass[p[at]];
    if (c != 2) {
      len = 1;
      return c == 1;
    }
    auto d = utf8::decode_at(text, at);
    len = d.len;
    return utf8::is_white_space(d.cp);
  };
  size_t i = 0, len = 1;
  while (i < n) {
    while (i < n && space_at(i, len)) i += len;
    if (i >= n) break;
    size_t start = i;
    for (;;) {
      while (i < n && kByteClass[p[i]] == 0) ++i;
      // Stops at the end or at white space; otherwise the decoded character belongs to the word.
      // In "naïve x" the two-byte "ï" is stepped over and the space ends the word.
      if (i >= n || space_at(i, len)) break;
      i += len;
    }
    words.push_back(text.substr(start, i - start));
  }
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  // Also rejects "+" alone, which is empty by now, and "++5", since only one sign was removed.
  if (!is_ascii_digits(text)) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps: 18446744073709551615 is accepted, and
    // the same number ending in 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += utf8::decode_at(text, i).len) ++n;
  return n;
}

// Returns a prefix that ends between characters: two characters of "añb" are 3 bytes.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += utf8::decode_at(text, i).len;
  return text.substr(0, i);
}

std::string_view last_chars(std::string_view text, size_t n) {
  size_t total = char_count(text);
  if (total <= n) return text;
  // Skips the leading `total - n` characters by their byte length: for the last one of "añb", "añ"
  // is 3 bytes, leaving "b".
  return text.substr(first_chars(text, total - n).size());
}

}  // namespace vorn::shell::minimizer
