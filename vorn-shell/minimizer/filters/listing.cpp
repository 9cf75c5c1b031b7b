// ls, find, tree, grep/rg, du/df/wc/stat: tables and summaries of long
// listings; cat/read hand over to the file view summary.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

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

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last "." of a name whose "." is not its first
// character; ".." has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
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

// Digits only, or nothing at all.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looked up by hash while reading; only the first paths in order are shown.
class GrepLines final : public ListingLines {
 public:
  void line(std::string_view line) override;
  std::string summary(std::string_view s) override;

 private:
  std::unordered_map<std::string_view, FileMatches> matches;
  std::vector<std::string_view> others;
  uint64_t total = 0;
};

void GrepLines::line(std::string_view line) {
  auto c1 = line.find(':');
  bool is_match = false;
  if (c1 != std::string_view::npos && c1 != 0 && line[0] != ' ') {
    auto c2 = line.find(':', c1 + 1);
    if (c2 != std::string_view::npos) {
      auto num = line.substr(c1 + 1, c2 - c1 - 1);
      is_match = all_digits(num);
      if (is_match) {
        FileMatches& file = matches[line.substr(0, c1)];
        if (file.count < kMatchesShownPerFile) file.shown[file.count] = {num, line.substr(c2 + 1)};
        ++file.count;
        ++total;
      }
    }
  }
  if (!is_match && !trim(line).empty()) others.push_back(line);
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

// Reads one `ls -l` line into `entry`, reusing its name and the word list; false when the line
// is no entry.
bool read_ls_entry(std::string_view line, LsEntry& entry, std::vector<std::string_view>& words);

// Counted as they come: only the first dirs and files shown are kept.
class LsLines final : public ListingLines {
 public:
  void line(std::string_view line) override;
  std::string summary(std::string_view s) override;

 private:
  static constexpr uint64_t kDirsShown = 12, kFilesShown = 36;
  uint64_t entries = 0, dirs = 0, files = 0;
  std::vector<LsEntry> shown_dirs, shown_files;
  // Looked up without a copy of the extension; copied once per extension.
  std::map<std::string, uint64_t, std::less<>> census;
  LsEntry e;
  std::vector<std::string_view> words;
};

void LsLines::line(std::string_view line) {
  if (!read_ls_entry(line, e, words)) return;
  ++entries;
  dirs += e.is_dir;
  files += e.is_file;
  if (e.is_dir && shown_dirs.size() < kDirsShown) shown_dirs.push_back(e);
  if (!e.is_file) return;
  if (shown_files.size() < kFilesShown) shown_files.push_back(e);
  if (auto ext = extension_of(last_component(e.name))) {
    auto at = census.find(*ext);
    if (at == census.end()) at = census.emplace(std::string(*ext), 0).first;
    ++at->second;
  }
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

// Whether a segment of `p` is a noise directory; `last_slash` is set to the place of its last
// "/" (npos without one) when none is.
bool has_noise_segment(std::string_view p, size_t& last_slash) {
  last_slash = std::string_view::npos;
  size_t start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    if (is_noise_dir(p.substr(start, i - start))) return true;
    last_slash = i;
    start = i + 1;
  }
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

// The common line: ASCII up to the name, its fields parted by ASCII white space, and a name
// whose words are parted by single blanks. Sets `size_word` and `name` from the trimmed line;
// false when the line needs the general reading (fewer than nine words also end up there).
bool read_plain_ls_fields(std::string_view t, std::string_view& size_word, std::string_view& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  size_t i = 0;
  for (int field = 0; field < 8; ++field) {
    size_t start = i;
    while (i < n && kLsByte[p[i]] == 0) ++i;
    if (i >= n || kLsByte[p[i]] == 2) return false;
    if (field == 4) size_word = t.substr(start, i - start);
    while (i < n && kLsByte[p[i]] == 1) ++i;
    if (i >= n) return false;
  }
  // The trimmed line ends in a word, so the name starts and ends with one; a blank in it is
  // followed by a word.
  for (size_t j = i; j < n; ++j) {
    uint8_t k = kLsByte[p[j]];
    if (k == 0) continue;
    if (k == 2 || p[j] != ' ' || kLsByte[p[j + 1]] != 0) return false;
  }
  name = t.substr(i);
  return true;
}

bool read_ls_entry(std::string_view line, LsEntry& e, std::vector<std::string_view>& words) {
  auto t = trim(line);
  // A "total" line starts with none of the kinds below.
  if (t.empty() || (t[0] != '-' && t[0] != 'd' && t[0] != 'l')) return false;
  std::string_view size_word, name;
  if (read_plain_ls_fields(t, size_word, name)) {
    if (name == "." || name == "..") return false;
    e.name.assign(name);
  } else {
    split_white_space(t, words);
    if (words.size() < 9) return false;
    e.name.clear();
    for (size_t i = 8; i < words.size(); ++i) {
      if (i > 8) e.name += ' ';
      e.name += words[i];
    }
    if (e.name == "." || e.name == "..") return false;
    size_word = words[4];
  }
  e.size = parse_count(size_word);
  e.is_dir = t[0] == 'd';
  e.is_file = t[0] == '-';
  return true;
}

}  // namespace

std::optional<LsEntry> parse_ls_entry(std::string_view line) {
  LsEntry e;
  std::vector<std::string_view> words;
  if (!read_ls_entry(line, e, words)) return std::nullopt;
  return e;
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
  std::unordered_map<std::string_view, Names> groups;
  uint64_t noisy = 0;
};

void FindLines::line(std::string_view line) {
  ++line_count;
  auto p = trim(line);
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
  // Most listings hold no escapes and no carriage returns: those are read in place.
  std::string stripped;
  std::string_view s = output;
  if (has_ansi_or_cr(output)) {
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
    r = summarize_file_view(context, s);
  } else {
    r = std::string(s);
  }
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
