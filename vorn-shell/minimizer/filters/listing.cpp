// ls, find, tree, grep/rg, du/df/wc/stat: tables and summaries of long
// listings; cat/read hand over to the file view summary.
#include <cstdio>
#include <algorithm>
#include <map>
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
struct FileMatches {
  uint64_t count = 0;
  std::vector<std::pair<std::string_view, std::string>> shown;
};
constexpr size_t kMatchesShownPerFile = 4;

std::string grep_summary(std::string_view s) {
  // Looked up by hash while reading; only the first paths in order are shown.
  std::unordered_map<std::string_view, FileMatches> matches;
  std::vector<std::string_view> others;
  uint64_t total = 0;
  for_each_line(s, [&](std::string_view line) {
    auto c1 = line.find(':');
    bool is_match = false;
    if (c1 != std::string_view::npos && c1 != 0 && line[0] != ' ') {
      auto c2 = line.find(':', c1 + 1);
      if (c2 != std::string_view::npos) {
        auto num = line.substr(c1 + 1, c2 - c1 - 1);
        is_match = num.find_first_not_of("0123456789") == std::string_view::npos;
        if (is_match) {
          FileMatches& file = matches[line.substr(0, c1)];
          // Only the lines shown are shaped; the rest are counted.
          if (file.shown.size() < kMatchesShownPerFile) {
            std::string content(trim_start(line.substr(c2 + 1)));
            auto open = content.find('(');
            if (open != std::string::npos) {
              auto close = content.find(')', open + 1);
              if (close != std::string::npos && close - open >= 48)
                content = content.substr(0, open + 1) + "..." + content.substr(close);
            }
            file.shown.emplace_back(num, truncate_line(content, 140));
          }
          ++file.count;
          ++total;
        }
      }
    }
    if (!is_match && !trim(line).empty()) others.push_back(line);
    return true;
  });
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
    for (auto& [num, content] : file.shown) {
      out += "  ";
      out += num;
      out += ": " + content + "\n";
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

std::string ls_summary(std::string_view s) {
  // Counted as they come: only the first dirs and files shown are kept.
  constexpr uint64_t kDirsShown = 12, kFilesShown = 36;
  uint64_t entries = 0, dirs = 0, files = 0;
  std::vector<LsEntry> shown_dirs, shown_files;
  std::map<std::string, uint64_t> census;
  LsEntry e;
  std::vector<std::string_view> words;
  for_each_line(s, [&](std::string_view line) {
    if (!read_ls_entry(line, e, words)) return true;
    ++entries;
    dirs += e.is_dir;
    files += e.is_file;
    if (e.is_dir && shown_dirs.size() < kDirsShown) shown_dirs.push_back(e);
    if (!e.is_file) return true;
    if (shown_files.size() < kFilesShown) shown_files.push_back(e);
    if (auto ext = extension_of(last_component(e.name))) census[std::string(*ext)] += 1;
    return true;
  });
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
    for (auto& text : format_extension_counts(census, 4)) {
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

constexpr std::string_view kNoiseDirs[] = {".git", "dist", "build", ".next", "target", ".turbo", ".cache",
                                           "node_modules"};

bool is_noise_dir(std::string_view seg) {
  // Compared only with the names of its length: most segments have none.
  switch (seg.size()) {
    case 4: case 5: case 6: case 12: break;
    default: return false;
  }
  for (auto n : kNoiseDirs)
    if (seg == n) return true;
  return false;
}

bool has_noise_segment(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    auto seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_noise_dir(seg)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

namespace {

bool read_ls_entry(std::string_view line, LsEntry& e, std::vector<std::string_view>& words) {
  auto t = trim(line);
  if (t.empty() || (t.size() >= 6 && t.starts_with("total "))) return false;
  if (t[0] != '-' && t[0] != 'd' && t[0] != 'l') return false;
  split_white_space(t, words);
  if (words.size() < 9) return false;
  e.name.clear();
  for (size_t i = 8; i < words.size(); ++i) {
    if (i > 8) e.name += ' ';
    e.name += words[i];
  }
  if (e.name == "." || e.name == "..") return false;
  e.size = parse_count(words[4]);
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

std::string summarize_find_output(std::string_view s) {
  const uint64_t line_count = count_lines(s);
  if (line_count <= 20) return std::string(s);
  // A directory's names: how many, and the first ones shown. Names point into the listing.
  constexpr size_t kNamesShown = 24;
  struct Names {
    uint64_t count = 0;
    std::vector<std::string_view> shown;
  };
  // Looked up by hash while reading, put in order for the summary.
  std::unordered_map<std::string_view, Names> groups;
  uint64_t noisy = 0;
  for_each_line(s, [&](std::string_view line) {
    auto p = trim(line);
    while (p.starts_with("./")) p.remove_prefix(2);
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty()) return true;
    if (has_noise_segment(p)) {
      ++noisy;
      return true;
    }
    auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    if (name.empty() || name == "." || name == "..") name = p;
    if (dir.empty()) dir = ".";
    Names& names = groups[dir];
    if (names.shown.size() < kNamesShown) names.shown.push_back(name);
    ++names.count;
    return true;
  });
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
  } else if (program == "grep" || program == "rg") {
    r = grep_summary(s);
  } else if (program == "ls") {
    r = ls_summary(s);
  } else if (program == "du" || program == "df" || program == "wc" || program == "stat") {
    r = table_summary(s);
  } else if (program == "tree") {
    r = summarize_entries(s, 80);
  } else if (program == "find") {
    r = summarize_find_output(s);
  } else if (program == "cat" || program == "read") {
    r = summarize_file_view(context, s);
  } else {
    r = std::string(s);
  }
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
