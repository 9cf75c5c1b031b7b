// ls, find, tree, grep/rg, du/df/wc/stat: tables and summaries of long
// listings; cat/read hand over to the file view summary.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::shell::minimizer {

struct LsEntry {
  std::optional<uint64_t> size;
  std::string name;
  bool is_dir = false;
  bool is_file = false;
};

std::optional<LsEntry> parse_ls_entry(std::string_view line);
std::string summarize_find_output(std::string_view text);

namespace {

std::string human_size(uint64_t v) {
  char buf[64];
  if (v < 1024) return std::to_string(v) + "B";
  if (v < 1048576ULL)
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(v) / 1024.0);
  else if (v < 1073741824ULL)
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(v) / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%.1fG", static_cast<double>(v) / 1073741824.0);
  return buf;
}

// A file's matches: how many, and the first few as they are shown. Paths and numbers point into
// the listing, which outlives the summary.
constexpr size_t kMatchesShownPerFile = 4;
struct FileMatches {
  uint64_t count = 0;
  // The line numbers and the raw text after them; shaped only for the files listed.
  std::array<std::pair<std::string_view, std::string_view>, kMatchesShownPerFile> shown;
};

// A match's text as the summary shows it: a long parenthesised part elided, the line cut.
std::string shape_match_text(std::string_view raw) {
  std::string content(trim_start(raw));
  auto open = content.find('(');
  if (open != std::string::npos) {
    auto close = content.find(')', open + 1);
    if (close != std::string::npos && close - open >= 48)
      content = content.substr(0, open + 1) + "..." + content.substr(close);
  }
  return truncate_line(content, 140);
}

// A hash of a path for the tables the summaries fill as lines come: eight bytes at a time.
struct PathHash {
  uint64_t operator()(std::string_view s) const noexcept {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
    auto mix = [&](uint64_t w) {
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    };
    auto load = [](const char* at, size_t k) {
      uint64_t w = 0;
      std::memcpy(&w, at, k);
      return w;
    };
    if (n >= 8) {
      for (; n > 8; p += 8, n -= 8) mix(load(p, 8));
      // The last eight bytes, which may overlap the ones before.
      mix(load(s.data() + s.size() - 8, 8));
    } else if (n >= 4) {
      mix(load(p, 4) | load(p + n - 4, 4) << 32);
    } else if (n > 0) {
      mix(uint64_t{static_cast<unsigned char>(p[0])} | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
          uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    }
    return h ^ (h >> 29);
  }
};

// A table of the groups of a listing by path, which remembers the last one found: the lines
// of one directory or one file mostly come one after another. The paths point into the listing;
// a slot keeps its path's hash, so that a lookup reads a path in the listing again only when the
// hashes agree. Groups stay in place as the table grows.
template <class Group>
class PathGroups {
 public:
  Group& operator[](std::string_view path) {
    if (last_ && path.size() == last_->first.size() && std::memcmp(path.data(), last_->first.data(), path.size()) == 0)
      return last_->second;
    if ((groups_.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t hash = PathHash{}(path);
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.entry) {
        groups_.emplace_back(path, Group{});
        slot = Slot{hash, &groups_.back()};
        break;
      }
      if (slot.hash == hash && slot.entry->first == path) {
        last_ = slot.entry;
        return last_->second;
      }
    }
    last_ = &groups_.back();
    return last_->second;
  }
  size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  auto begin() const { return groups_.begin(); }
  auto end() const { return groups_.end(); }

 private:
  using Entry = std::pair<std::string_view, Group>;
  struct Slot {
    uint64_t hash = 0;
    Entry* entry = nullptr;
  };
  void grow() {
    std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (const Slot& slot : slots_) {
      if (!slot.entry) continue;
      size_t i = static_cast<size_t>(slot.hash) & mask;
      while (bigger[i].entry) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    slots_ = std::move(bigger);
  }

  std::deque<Entry> groups_;
  std::vector<Slot> slots_;
  Entry* last_ = nullptr;
};

// What a byte is to trimming: whether it is plain ASCII that is not white space.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = !((b >= '\t' && b <= '\r') || b == ' ');
  return t;
}();

// trim(line), answered without decoding for a line that starts and ends with plain ASCII.
std::string_view trim_line(std::string_view line) {
  if (!line.empty() && kPlainByte[static_cast<unsigned char>(line.front())] &&
      kPlainByte[static_cast<unsigned char>(line.back())])
    return line;
  return trim(line);
}

// Looked up by hash while reading; only the first paths in order are shown.
class GrepLines final : public ListingLines {
 public:
  void line(std::string_view line) override;
  std::string summary(std::string_view s) override;

 private:
  PathGroups<FileMatches> matches;
  std::vector<std::string_view> others;
  uint64_t total = 0;
};

void GrepLines::line(std::string_view line) {
  // "path:digits:text"; the digits are read up to the second ":" (there may be none of them).
  const void* colon = line.empty() || line[0] == ' ' ? nullptr : std::memchr(line.data(), ':', line.size());
  if (colon && colon != line.data()) {
    const size_t c1 = static_cast<size_t>(static_cast<const char*>(colon) - line.data());
    size_t c2 = c1 + 1;
    while (c2 < line.size() && line[c2] >= '0' && line[c2] <= '9') ++c2;
    if (c2 < line.size() && line[c2] == ':') {
      FileMatches& file = matches[line.substr(0, c1)];
      if (file.count < kMatchesShownPerFile) file.shown[file.count] = {line.substr(c1 + 1, c2 - c1 - 1), line.substr(c2 + 1)};
      ++file.count;
      ++total;
      return;
    }
  }
  if (!trim_line(line).empty()) others.push_back(line);
}

std::string GrepLines::summary(std::string_view s) {
  uint64_t files = matches.size();
  if (files == 0 || (files <= 3 && total <= 12)) return group_lines(s, 12);
  std::string out = "grep: " + std::to_string(total) + " matches in " + std::to_string(files) + " files\n";
  std::vector<std::pair<std::string_view, const FileMatches*>> ordered;
  ordered.reserve(matches.size());
  for (const auto& [path, file] : matches) ordered.emplace_back(path, &file);
  const size_t listed = std::min<size_t>(ordered.size(), 12);
  std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(listed), ordered.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t shown = 0;
  for (size_t i = 0; i < listed; ++i) {
    const auto& [path, listed_file] = ordered[i];
    const FileMatches& file = *listed_file;
    out += "\n";
    out += path;
    out += ":\n";
    for (size_t k = 0; k < std::min<uint64_t>(file.count, kMatchesShownPerFile); ++k) {
      const auto& [num, raw] = file.shown[k];
      out += "  ";
      out += num;
      out += ": " + shape_match_text(raw) + "\n";
      ++shown;
    }
    if (file.count > kMatchesShownPerFile) out += "  … " + std::to_string(file.count - kMatchesShownPerFile) + " more in file\n";
  }
  if (files > 12 || total > shown) {
    out += "\n… " + std::to_string(total - shown) + " matches";
    if (files > 12) out += " in " + std::to_string(files - 12) + " files";
    out += " omitted\n";
  }
  for (auto line : others) {
    out += line;
    out += '\n';
  }
  return out;
}

// The fields of an `ls -l` line that a summary reads. The views point into the line, or into
// `name_room` when the name had to be rebuilt from its words.
struct LsFields {
  char kind = 0;  // '-', 'd' or 'l'
  std::string_view size_word;
  std::string_view name;
};

// Reads one `ls -l` line; false when the line is no entry. `words` and `name_room` are reused
// from line to line.
bool read_ls_fields(std::string_view line, LsFields& fields, std::vector<std::string_view>& words,
                    std::string& name_room);

// The text after the last "." of a path's last segment, when that "." does not start the
// segment; ".." has none. Found in one look from the end.
std::optional<std::string_view> last_extension(std::string_view path) {
  const char* p = path.data();
  size_t i = path.size();
  while (i > 0 && p[i - 1] != '.' && p[i - 1] != '/') --i;
  // No dot in the segment, or one that starts it: no extension.
  if (i <= 1 || p[i - 1] == '/' || p[i - 2] == '/') return std::nullopt;
  // ".." has none; "x.." has an empty one.
  if (i == path.size() && p[i - 2] == '.' && (i == 2 || p[i - 3] == '/')) return std::nullopt;
  return path.substr(i);
}

// Counted as they come: only the first dirs and files shown are kept.
class LsLines final : public ListingLines {
 public:
  void line(std::string_view line) override;
  std::string summary(std::string_view s) override;

 private:
  static constexpr uint64_t kDirsShown = 12, kFilesShown = 36;
  uint64_t entries = 0, dirs = 0, files = 0;
  std::vector<LsEntry> shown_dirs, shown_files;
  // Looked up without a copy of the extension; copied once per extension. The last few found
  // are tried first (a listing has few extensions, and the map's keys stay in place).
  std::map<std::string, uint64_t, std::less<>> census;
  struct Recent {
    std::string_view ext;
    uint64_t* count = nullptr;
  };
  std::array<Recent, 4> recent{};
  size_t recent_next = 0;
  std::vector<std::string_view> words;
  std::string name_room;

  void count_extension(std::string_view ext);
};

LsEntry shown_entry(const LsFields& f) {
  return LsEntry{parse_count(f.size_word), std::string(f.name), f.kind == 'd', f.kind == '-'};
}

void LsLines::line(std::string_view line) {
  LsFields f;
  if (!read_ls_fields(line, f, words, name_room)) return;
  ++entries;
  const bool is_dir = f.kind == 'd', is_file = f.kind == '-';
  dirs += is_dir;
  files += is_file;
  if (is_dir && shown_dirs.size() < kDirsShown) shown_dirs.push_back(shown_entry(f));
  if (!is_file) return;
  if (shown_files.size() < kFilesShown) shown_files.push_back(shown_entry(f));
  if (auto ext = last_extension(f.name)) count_extension(*ext);
}

void LsLines::count_extension(std::string_view ext) {
  for (auto& r : recent) {
    if (r.count && r.ext.size() == ext.size() && std::memcmp(r.ext.data(), ext.data(), ext.size()) == 0) {
      ++*r.count;
      return;
    }
  }
  auto at = census.find(ext);
  if (at == census.end()) at = census.emplace(std::string(ext), 0).first;
  ++at->second;
  recent[recent_next] = Recent{at->first, &at->second};
  recent_next = (recent_next + 1) % recent.size();
}

std::string LsLines::summary(std::string_view s) {
  if (entries < 21) return summarize_entries(s, 80);
  std::string out;
  for (auto& d : shown_dirs) out += d.name + "/\n";
  for (auto& f : shown_files) {
    out += f.name;
    if (f.size) out += "  " + human_size(*f.size);
    out += '\n';
  }
  uint64_t shown = shown_dirs.size() + shown_files.size();
  if (entries > shown) out += "… " + std::to_string(entries - shown) + " entries omitted\n";
  out += "\n" + std::to_string(files) + " files, " + std::to_string(dirs) + " dirs";
  if (!census.empty()) {
    out += " (";
    bool first = true;
    for (auto& text : format_extension_counts(std::map<std::string, uint64_t>(census.begin(), census.end()), 4)) {
      if (!first) out += ", ";
      out += text;
      first = false;
    }
    out += ")";
  }
  out += "\n";
  return out;
}

bool is_key_line(std::string_view line) {
  // Runs of white space read as one blank: du separates its columns with a
  // tab ("16\ttotal") and its total line must still be found.
  std::string k;
  for (auto w : split_white_space(line)) {
    if (!k.empty()) k += ' ';
    k += ascii_lower(w);
  }
  if (k == "total") return true;
  if (k.size() > 5 && (k.starts_with("total ") || k.ends_with(" total"))) return true;
  if (k.size() >= 10 && k.starts_with("filesystem")) return true;
  return contains(k, " mounted on") || contains(k, " files ");
}

std::string table_summary(std::string_view s) {
  auto lines = split_lines(s);
  if (lines.size() < 31) return std::string(s);
  std::string head = head_tail_lines(s, 12, 12);
  auto head_lines_list = split_lines(head);
  std::string keys;
  for (auto line : lines) {
    if (!is_key_line(line)) continue;
    bool seen = false;
    for (auto h : head_lines_list) seen = seen || h == line;
    if (!seen) keys += std::string(line) + "\n";
  }
  return keys + head;
}

bool is_noise_dir(std::string_view seg) {
  // Compared only with the names of its length: most segments have none.
  auto is = [&](std::string_view name) { return std::memcmp(seg.data(), name.data(), name.size()) == 0; };
  switch (seg.size()) {
    case 4: return is(".git") || is("dist");
    case 5: return is("build") || is(".next");
    case 6: return is("target") || is(".turbo") || is(".cache");
    case 12: return is("node_modules");
    default: return false;
  }
}

// Sixteen bytes of `p` (n bytes) from `at` as a vector, and how many of its low lanes come before
// `at` (the last part of a longer text is read as the sixteen bytes that end it). Nothing past
// the text is read.
#if defined(__SSE2__)
__m128i load_part(const unsigned char* p, size_t n, size_t at, unsigned& skipped) {
  skipped = 0;
  if (n - at >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  if (n >= 16) {
    skipped = static_cast<unsigned>(16 - (n - at));
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  }
  alignas(16) unsigned char part[16] = {};
  std::memcpy(part, p + at, n - at);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(part));
}
#endif

// Calls `fn(i)` for each place i of byte `c` in `text`, in order, until it returns true; true when
// one did.
template <class Fn>
bool any_byte_place(std::string_view text, char c, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (size_t at = 0; at < n; at += 16) {
    unsigned skipped;
    const __m128i v = load_part(p, n, at, skipped);
    for (uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted))) >> skipped; bits;
         bits &= bits - 1) {
      if (fn(at + static_cast<size_t>(std::countr_zero(bits)))) return true;
    }
  }
#else
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == static_cast<unsigned char>(c) && fn(i)) return true;
  }
#endif
  return false;
}

// Whether a segment of `p` is a noise directory; `last_slash` is set to the place of its last
// "/" (npos without one) when none is.
bool has_noise_segment(std::string_view p, size_t& last_slash) {
  last_slash = std::string_view::npos;
  size_t start = 0;
  if (any_byte_place(p, '/', [&](size_t slash) {
        if (is_noise_dir(p.substr(start, slash - start))) return true;
        last_slash = slash;
        start = slash + 1;
        return false;
      }))
    return true;
  return is_noise_dir(p.substr(start));
}

}  // namespace

namespace {

// What a byte is to an `ls -l` line: 0 part of a word, 1 ASCII white space, 2 a byte of a
// longer character (which the general reading decodes).
constexpr std::array<uint8_t, 256> kLsByte = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  for (int b = '\t'; b <= '\r'; ++b) t[b] = 1;
  t[' '] = 1;
  return t;
}();

// Bit i stands for byte i of up to 64 bytes: ASCII white space, the blank, a byte above 0x7F.
struct ByteMasks {
  uint64_t white = 0, blank = 0, high = 0;
};

ByteMasks masks_of(const unsigned char* p, size_t n) {
  ByteMasks m;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
  for (size_t at = 0; at < n; at += 16) {
    unsigned shift;
    const __m128i v = load_part(p, n, at, shift);
    const __m128i is_blank = _mm_cmpeq_epi8(v, blank);
    // "\t" to "\r": the byte less "\t" is at most 4, unsigned.
    const __m128i from_tab = _mm_sub_epi8(v, tab);
    const __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, four), from_tab);
    auto bits = [&](__m128i b) { return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(b)) >> shift} << at; };
    m.white |= bits(_mm_or_si128(is_blank, is_control));
    m.blank |= bits(is_blank);
    m.high |= bits(v);
  }
#else
  for (size_t i = 0; i < n; ++i) {
    const uint8_t k = kLsByte[p[i]];
    m.white |= uint64_t{k == 1} << i;
    m.blank |= uint64_t{p[i] == ' '} << i;
    m.high |= uint64_t{k == 2} << i;
  }
#endif
  return m;
}

// The common line: ASCII, its first eight fields parted by ASCII white space, and a name whose
// words are parted by single blanks. Sets `size_word` and `name` from the trimmed line; false
// when the line needs the general reading (fewer than nine words also end up there). Read 64
// bytes at a time as bit masks: a word starts where a byte that is not white space follows
// white space (or the line's start), and ends where white space follows such a byte.
bool read_plain_ls_fields(std::string_view t, std::string_view& size_word, std::string_view& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  constexpr size_t kNone = std::string_view::npos;
  uint64_t carry = 1;  // whether the byte before the block is white space (before the line: yes)
  int starts = 0, ends = 0;
  size_t size_start = 0, size_end = 0, name_start = kNone;
  for (size_t at = 0; at < n; at += 64) {
    const size_t len = std::min<size_t>(n - at, 64);
    const ByteMasks m = masks_of(p + at, len);
    if (m.high) return false;
    const uint64_t valid = len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
    const uint64_t white = m.white;
    const uint64_t white_before = (white << 1) | carry;
    if (name_start == kNone) {
      const uint64_t word_starts = ~white & white_before & valid;
      const uint64_t word_ends = white & ~white_before;
      // The fifth word is the size, the ninth starts the name.
      for (uint64_t b = word_starts; b && starts < 9; b &= b - 1, ++starts) {
        if (starts == 4) size_start = at + static_cast<size_t>(std::countr_zero(b));
        if (starts == 8) name_start = at + static_cast<size_t>(std::countr_zero(b));
      }
      for (uint64_t b = word_ends; b && ends < 5; b &= b - 1, ++ends) {
        if (ends == 4) size_end = at + static_cast<size_t>(std::countr_zero(b));
      }
    }
    if (name_start != kNone) {
      // In the name, white space is a blank between two words.
      const uint64_t name_bits = name_start > at ? valid & ~((uint64_t{1} << (name_start - at)) - 1) : valid;
      if (((white & ~m.blank) | (white & white_before)) & name_bits) return false;
    }
    carry = white >> 63;
  }
  if (name_start == kNone) return false;
  size_word = t.substr(size_start, size_end - size_start);
  name = t.substr(name_start);
  return true;
}

bool read_ls_fields(std::string_view line, LsFields& f, std::vector<std::string_view>& words,
                    std::string& name_room) {
  std::string_view t = trim_line(line);
  // A "total" line starts with none of the kinds below.
  if (t.empty() || (t[0] != '-' && t[0] != 'd' && t[0] != 'l')) return false;
  if (!read_plain_ls_fields(t, f.size_word, f.name)) {
    split_white_space(t, words);
    if (words.size() < 9) return false;
    name_room.clear();
    for (size_t i = 8; i < words.size(); ++i) {
      if (i > 8) name_room += ' ';
      name_room += words[i];
    }
    f.name = name_room;
    f.size_word = words[4];
  }
  if (f.name == "." || f.name == "..") return false;
  f.kind = t[0];
  return true;
}

}  // namespace

std::optional<LsEntry> parse_ls_entry(std::string_view line) {
  LsFields f;
  std::vector<std::string_view> words;
  std::string name_room;
  if (!read_ls_fields(line, f, words, name_room)) return std::nullopt;
  return shown_entry(f);
}

namespace {

// A directory's names: how many, and the first ones shown. Names point into the listing.
class FindLines final : public ListingLines {
 public:
  void line(std::string_view line) override;
  std::string summary(std::string_view s) override;

 private:
  static constexpr size_t kNamesShown = 24;
  struct Names {
    uint64_t count = 0;
    std::vector<std::string_view> shown;
  };
  uint64_t line_count = 0;
  // Looked up by hash while reading, put in order for the summary.
  PathGroups<Names> groups;
  uint64_t noisy = 0;
};

void FindLines::line(std::string_view line) {
  ++line_count;
  auto p = trim_line(line);
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return;
  size_t slash;
  if (has_noise_segment(p, slash)) {
    ++noisy;
    return;
  }
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  if (name.empty() || name == "." || name == "..") name = p;
  if (dir.empty()) dir = ".";
  Names& names = groups[dir];
  if (names.shown.size() < kNamesShown) names.shown.push_back(name);
  ++names.count;
}

std::string FindLines::summary(std::string_view s) {
  if (line_count <= 20) return std::string(s);
  if (groups.empty()) return summarize_entries(s, 80);
  std::vector<std::pair<std::string_view, const Names*>> ordered;
  ordered.reserve(groups.size());
  for (const auto& [dir, names] : groups) ordered.emplace_back(dir, &names);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "find: " + std::to_string(line_count) + " paths in " + std::to_string(groups.size()) + " dirs\n";
  size_t shown = 0;
  for (auto& [dir, listed] : ordered) {
    if (shown++ == 16) break;
    const Names& names = *listed;
    out += "\n";
    out += dir;
    out += "/ ";
    for (size_t i = 0; i < names.shown.size(); ++i) {
      if (i > 0) out += i % 4 == 0 ? "\n  " : " ";
      out += names.shown[i];
    }
    out += "\n";
    if (names.count > kNamesShown) out += "  … " + std::to_string(names.count - kNamesShown) + " more\n";
  }
  if (groups.size() > 16) out += "\n… " + std::to_string(groups.size() - 16) + " dirs omitted\n";
  if (noisy > 0) out += "… " + std::to_string(noisy) + " noisy paths omitted\n";
  return out;
}

std::string summarize_by_lines(ListingLines& reader, std::string_view s) {
  for_each_line(s, [&](std::string_view line) {
    reader.line(line);
    return true;
  });
  return reader.summary(s);
}

}  // namespace

std::unique_ptr<ListingLines> start_listing_lines(std::string_view program) {
  if (program == "grep" || program == "rg") return std::make_unique<GrepLines>();
  if (program == "ls") return std::make_unique<LsLines>();
  if (program == "find") return std::make_unique<FindLines>();
  return nullptr;
}

std::string summarize_find_output(std::string_view s) {
  if (count_lines(s) <= 20) return std::string(s);
  FindLines reader;
  return summarize_by_lines(reader, s);
}

MinimizeOutcome filter_listing(const FilterContext& context, std::string_view output, int32_t exit_code) {
  // Most listings hold no escapes and no carriage returns: those are read in place. Lines read
  // as they came were looked through for them already (their reading stops at the first).
  std::string stripped;
  std::string_view s = output;
  if (!context.lines_read && has_ansi_or_cr(output)) {
    stripped = strip_ansi(output);
    s = stripped;
  }
  std::string r;
  auto program = context.program;
  if (exit_code != 0) {
    r = std::string(s);
  } else if (context.lines_read) {
    r = context.lines_read->summary(s);
  } else if (auto reader = start_listing_lines(program)) {
    r = program == "find" ? summarize_find_output(s) : summarize_by_lines(*reader, s);
  } else if (program == "du" || program == "df" || program == "wc" || program == "stat") {
    r = table_summary(s);
  } else if (program == "tree") {
    r = summarize_entries(s, 80);
  } else if (program == "cat" || program == "read") {
    auto view = summarize_file_view(context, s);
    // A file shown as it is: no copy of a capture the caller keeps.
    if (!view && s.data() == output.data() && context.output_kept) {
      MinimizeOutcome out = passthrough_outcome(std::string());
      out.input_bytes = out.output_bytes = output.size();
      return out;
    }
    r = view ? std::move(*view) : std::string(s);
  } else {
    r = std::string(s);
  }
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
