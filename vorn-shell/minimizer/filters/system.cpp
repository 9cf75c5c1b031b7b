// ps, env, log, err, ssh, deps, test, diff, pipe, ping, sops, format,
// summary: one fixed rule per name. Environment listings never show a
// secret value, neither in the text nor in the original kept beside it.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

// Shrinks the output of a few commands by a rule chosen from the program name, once terminal
// escapes are stripped. The rules work line by line: they drop or fold routine lines, and past a
// fixed line count most cut the text to a head and a tail, some adding the lines that speak of
// errors. Nothing is shared between calls; the rules hold views into the stripped text, which the
// dispatcher keeps until they return. Environment listings need one more step after their rule,
// because the original kept beside the result has to be masked as well.
bool classify_severity(std::string_view line);
void append_severity_lines(std::string& out, std::string_view source, uint64_t limit);
std::string clip_line(std::string_view line);
// The listing with its secrets masked, or nothing when it holds none.
std::optional<std::string> redact_env_listing(std::string_view text);
std::string filter_pipe_output(std::string_view text, int32_t exit_code);

namespace {

namespace utf8 = base::utf8;

// The names system_has_filter accepts. "err" and "diff" have no branch of their own in
// filter_system, so their output only loses its escapes.
constexpr std::string_view kSystemPrograms[] = {"ps",   "env",  "log",  "err",  "ssh",    "deps",   "test",
                                                "diff", "pipe", "ping", "sops", "format", "summary"};

// ---- environment listings ----

std::string env_rule(std::string_view p) {
  std::string e;
  size_t lines = 0;
  // Shortening is on here, so `e` differs from `p` for long ordinary values as well as for
  // secrets.
  const bool changed = append_masked_listing(e, p, ListingForm::Raw, true, &lines);
  // A short listing with no changed line goes back exactly as it came. A longer one is cut from
  // the masked `e`, not from `p`, or secrets would return in the head or tail: 100 lines become
  // the header, the first 40 and the last 25.
  if (lines <= 80) return changed ? e : std::string(p);
  return "env output: " + std::to_string(lines) + " lines\n" + head_tail_lines(e, 40, 25);
}

// ---- log folding ----

std::string log_key(std::string_view line) {
  // Builds the key under which log lines count as the same message: "2024-01-02T03:04:05 user
  // 12345  retry 3" gives "user <n> retry 3". The size test comes first because the fixed
  // positions 4, 7 and 10 are read right after it.
  auto t = trim(line);
  if (t.size() >= 19 && t[4] == '-' && t[7] == '-' && (t[10] == 'T' || t[10] == ' ')) {
    // Drop the timestamp; a cut inside a character moves on to the next
    // character boundary.
    size_t cut = 19;
    while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
    t = trim_start(t.substr(cut));
  }
  std::string folded;
  for (size_t i = 0; i < t.size();) {
    if (t[i] >= '0' && t[i] <= '9') {
      size_t j = i;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      // Runs of four or more digits are taken as varying and folded; shorter ones stay, so "exit
      // 1" and "exit 2" remain separate messages.
      if (j - i >= 4)
        folded += "<n>";
      else
        folded += t.substr(i, j - i);
      i = j;
    } else {
      folded += t[i++];
    }
  }
  // Joining the words with single blanks makes lines that differ only in their spacing share a
  // key.
  std::string key;
  for (auto w : split_white_space(folded)) {
    if (!key.empty()) key += ' ';
    key += w;
  }
  return key;
}

std::string log_rule(std::string_view p) {
  auto lines = split_lines(p);
  // An empty log goes back as it is, without a summary of zeros.
  if (lines.empty()) return std::string(p);
  struct Entry {
    std::string_view line;
    uint64_t count;
  };
  std::vector<Entry> entries;
  // Maps a key to its position in `entries`, which keeps the order of first appearance that the
  // map itself would lose.
  std::unordered_map<std::string, size_t> index;
  uint64_t errors = 0, warnings = 0, info = 0;
  for (auto line : lines) {
    std::string low = ascii_lower(line);
    // The tests run from most to least severe and a line counts once: "error: info missing" is an
    // error only.
    if (contains(low, "error") || contains(low, "fatal") || contains(low, "panic"))
      ++errors;
    else if (contains(low, "warn"))
      ++warnings;
    else if (contains(low, "info"))
      ++info;
    // `entries.size()` is the position the new entry is about to take, so the push must follow at
    // once when the key is fresh. A repeat only raises the count, and the line shown stays the
    // first one, with its own timestamp.
    auto [it, fresh] = index.try_emplace(log_key(line), entries.size());
    if (fresh)
      entries.push_back({line, 1});
    else
      entries[it->second].count += 1;
  }
  // With up to 80 lines and no two sharing a key there is nothing to fold, so the summary header
  // would only add text.
  if (lines.size() < 81 && entries.size() == lines.size()) return collapse_repeated_lines(p);
  std::string out = "log summary: " + std::to_string(lines.size()) + " lines, " + std::to_string(entries.size()) +
                    " unique, " + std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings, " +
                    std::to_string(info) + " info\n";
  if (entries.size() <= 80) {
    for (auto& e : entries) push_counted_line(out, e.line, e.count);
  } else {
    // The first 60 and last 20 entries make up the 80 that the omitted count subtracts: with 100
    // unique lines, 20 are left out. This branch needs more than 80 entries, so the two ranges
    // cannot overlap.
    for (size_t i = 0; i < 60; ++i) push_counted_line(out, entries[i].line, entries[i].count);
    out += "… " + std::to_string(entries.size() - 80) + " unique lines omitted …\n";
    for (size_t i = entries.size() - 20; i < entries.size(); ++i)
      push_counted_line(out, entries[i].line, entries[i].count);
  }
  return out;
}

// ---- the smaller rules ----

std::string ps_rule(std::string_view p) {
  // Lines are clipped before they are counted; clipping keeps their number, so the limit of 30
  // applies to the processes as listed.
  std::string j;
  for (auto line : split_lines(p)) j += clip_line(line) + "\n";
  return count_lines(j) > 30 ? head_tail_lines(j, 15, 15) : j;
}

std::string ssh_rule(std::string_view p) {
  std::string k;
  for (auto line : split_lines(p)) {
    auto t = trim(line);
    // Blank lines and the client's own connection messages are dropped, leaving what the remote
    // command printed.
    if (t.empty() || t.starts_with("Warning: Permanently added") ||
        (t.starts_with("Connection to ") && t.ends_with(" closed.")) || t.starts_with("Authenticated to ") ||
        t.starts_with("debug1:") || t.starts_with("OpenSSH_") || t.starts_with("Pseudo-terminal"))
      continue;
    k += clip_line(line) + "\n";
  }
  if (count_lines(k) > 200) return head_tail_lines(k, 100, 80);
  // When every line was connection chatter, the whole input is returned rather than an empty text.
  return k.empty() ? std::string(p) : k;
}

std::string ping_rule(std::string_view p) {
  std::string k;
  for (auto line : split_lines(p)) {
    auto t = trim(line);
    // Headers and single replies go, while timeouts, errors and the closing statistics stay. A
    // blank line is dropped only until something has been kept, so later ones still separate the
    // statistics.
    if (t.starts_with("PING ") || t.starts_with("Pinging ") || (contains(t, " bytes from ") && contains(t, "icmp_seq")) ||
        t.starts_with("Reply from ") || (t.empty() && k.empty()))
      continue;
    k += line;
    k += "\n";
  }
  return k.empty() ? std::string(p) : k;
}

std::string sops_rule(std::string_view p) {
  std::string k;
  for (auto line : split_lines(p))
    if (!trim(line).empty()) k += std::string(line) + "\n";
  // The limit applies after blank lines are removed, so a listing of 60 lines with 25 blank ones
  // is kept at 35 lines.
  if (count_lines(k) > 40) return head_tail_lines(k, 20, 20);
  return k.empty() ? std::string(p) : k;
}

std::string test_rule(std::string_view p) {
  uint64_t l = count_lines(p);
  if (l <= 120) return collapse_repeated_lines(p);
  std::string out = "test output: " + std::to_string(l) + " lines\n";
  // The severity lines go in before the head and tail, so a failure in the middle of a long run
  // survives the cut. A line that also stands in the head or tail can appear twice, since
  // duplicates are only looked for in what is already written.
  append_severity_lines(out, p, 80);
  return out + head_tail_lines(p, 35, 35);
}

std::string summary_rule(std::string_view p, int32_t exit_code) {
  uint64_t l = count_lines(p);
  if (l <= 100) return std::string(p);
  std::string out = "summary output: " + std::to_string(l) + " lines, exit " + std::to_string(exit_code) + "\n";
  append_severity_lines(out, p, 30);
  return out + head_tail_lines(p, 35, 25);
}

std::string deps_rule(std::string_view p) {
  if (count_lines(p) <= 80) return std::string(p);
  std::string out = "dependency output summary\n";
  for (auto line : split_lines(p)) {
    std::string low = ascii_lower(line);
    // Headings that name a manifest or mention packages are collected from the whole text, since
    // the head and tail may miss them.
    if (contains(low, "dependencies") || contains(low, "packages") || low.ends_with("package.json:") ||
        low.ends_with("cargo.toml:") || low.ends_with("go.mod:") || low.ends_with("requirements.txt:"))
      out += std::string(line) + "\n";
  }
  return out + head_tail_lines(p, 35, 25);
}

bool names_source_file(std::string_view u) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view last;
  size_t pos = 0;
  while (pos <= u.size()) {
    auto slash = u.find('/', pos);
    auto comp = u.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // Remembering the last component that counts makes "src/main.rs/." yield "main.rs".
    if (!comp.empty() && comp != ".") last = comp;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return false;
  auto dot = last.rfind('.');
  // A leading dot does not start an extension: ".json" is a hidden file without one.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = ascii_lower(last.substr(dot + 1));
  for (std::string_view e : {"rs", "py", "js", "jsx", "ts", "tsx", "json", "css", "md"})
    if (ext == e) return true;
  return false;
}

std::string format_rule(std::string_view p) {
  uint64_t l = count_lines(p);
  if (l <= 80) return std::string(p);
  std::vector<std::string_view> errors, files, summary;
  for (auto line : split_lines(p)) {
    std::string low = ascii_lower(line);
    std::string u = ascii_lower(trim(line));
    // The order decides: errors win over file names, and "reformatted" has to be tested before
    // "formatted", which it contains. "error: cannot format a.py" is listed as an error, not as a
    // file.
    if (contains(low, "error") || contains(low, "failed") || contains(low, "oh no"))
      errors.push_back(line);
    else if (names_source_file(u) || contains(u, "would reformat") || contains(u, "reformatted"))
      files.push_back(line);
    else if (contains(low, "formatted") || contains(low, "unchanged") || contains(low, "checked"))
      summary.push_back(line);
  }
  std::string out = "format output: " + std::to_string(l) + " lines\n";
  // With no line recognised, the head and tail stand in; otherwise unrecognised lines are left
  // out.
  if (errors.empty() && files.empty() && summary.empty()) return out + head_tail_lines(p, 40, 30);
  auto section = [&](std::string_view title, const std::vector<std::string_view>& list, size_t limit) {
    if (list.empty()) return;
    out += title;
    out += "\n";
    for (size_t i = 0; i < list.size() && i < limit; ++i) out += std::string(list[i]) + "\n";
  };
  section("errors:", errors, 40);
  section("summary:", summary, 20);
  section("files:", files, 50);
  // The 50 must match the limit given to the "files:" section, or the remainder would be
  // miscounted.
  if (files.size() > 50) out += "… " + std::to_string(files.size() - 50) + " more files\n";
  return out;
}

bool is_search_hit(std::string_view line) {
  auto c1 = line.find(':');
  if (c1 == std::string_view::npos || c1 == 0) return false;
  auto c2 = line.find(':', c1 + 1);
  // Takes "src/a.cpp:42:text" as a hit because "42" between the first two colons parses as a
  // count.
  return c2 != std::string_view::npos && parse_count(line.substr(c1 + 1, c2 - c1 - 1)).has_value();
}

}  // namespace

bool classify_severity(std::string_view line) {
  std::string low = ascii_lower(line);
  for (std::string_view w : {"error", "failed", "failure", "fatal", "panic", "warning", "warn", "passed", "summary"})
    if (contains(low, w)) return true;
  return false;
}

void append_severity_lines(std::string& out, std::string_view source, uint64_t limit) {
  uint64_t appended = 0;
  for (auto line : split_lines(source)) {
    if (appended == limit) return;
    if (!classify_severity(line)) continue;
    bool present = false;
    // The whole of `out` is compared, header included, so a repeated message is written once. The
    // views from split_lines are taken anew for each line because appending may move the string's
    // buffer.
    for (auto have : split_lines(out)) present = present || have == line;
    if (present) continue;
    out += line;
    out += "\n";
    ++appended;
  }
}

std::string clip_line(std::string_view line) {
  // A line of 121 characters becomes 119 and the ellipsis, 120 in all; one of exactly 120 stays
  // whole.
  if (char_count(line) <= 120) return std::string(line);
  return std::string(first_chars(line, 119)) + "…";
}

std::optional<std::string> redact_env_listing(std::string_view text) {
  std::string out;
  // Shortening is off, so the kept original loses its secrets but keeps long ordinary values in
  // full.
  if (!append_masked_listing(out, text, ListingForm::Raw, false)) return std::nullopt;
  return out;
}

std::string filter_pipe_output(std::string_view p, int32_t exit_code) {
  auto lines = split_lines(p);
  // Tests run from formats that must stay intact to those that may be condensed. A patch is looked
  // for first, since cutting or grouping its lines would break it.
  for (size_t i = 0; i < lines.size() && i < 20; ++i)
    if (lines[i].starts_with("@@") || lines[i].starts_with("diff --git ")) return std::string(p);
  std::string_view first;
  bool has_first = false;
  for (auto line : lines) {
    auto t = trim_start(line);
    if (!t.empty()) {
      first = t;
      has_first = true;
      break;
    }
  }
  if (has_first && first.starts_with('{')) return std::string(p);
  // Output of a failed command is left whole, before any rule can condense it.
  if (exit_code != 0) return std::string(p);
  if (has_first && first.starts_with('[')) return std::string(p);
  for (size_t i = 0; i < lines.size() && i < 10; ++i)
    if (is_search_hit(lines[i])) return group_lines(p, 12);
  if (!lines.empty()) {
    // The flag starts true, so without the check for empty input no lines at all would pass as a
    // path list. One blank line or one with a colon among the first 20 ends the match.
    bool paths = true;
    for (size_t i = 0; i < lines.size() && i < 20 && paths; ++i) {
      auto t = trim(lines[i]);
      paths = !t.empty() && !contains(t, ":") && (t.starts_with('.') || t.starts_with('/') || contains(t, "/"));
    }
    if (paths) return summarize_entries(p, 80);
  }
  for (auto line : lines)
    if (classify_severity(line)) return std::string(p);
  std::string c = collapse_repeated_lines(p);
  return count_lines(c) > 120 ? head_tail_lines(c, 60, 40) : c;
}

bool system_has_filter(std::string_view program) {
  for (auto name : kSystemPrograms)
    if (program == name) return true;
  return false;
}

MinimizeOutcome filter_system(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string p = strip_ansi(output);
  auto program = context.program;
  std::string r;
  if (program == "ps")
    r = ps_rule(p);
  else if (program == "ssh")
    r = ssh_rule(p);
  else if (program == "ping")
    r = ping_rule(p);
  else if (program == "sops")
    r = sops_rule(p);
  else if (program == "test")
    r = test_rule(p);
  else if (program == "summary")
    r = summary_rule(p, exit_code);
  else if (program == "deps")
    r = deps_rule(p);
  else if (program == "format")
    r = format_rule(p);
  else if (program == "env")
    r = env_rule(p);
  else if (program == "log")
    r = log_rule(p);
  else if (program == "pipe")
    r = filter_pipe_output(p, exit_code);
  else
    r = std::move(p);
  // `r` is moved from here on, so the env step below works from `p`.
  auto outcome = filter_outcome(output, std::move(r));
  if (program == "env" && outcome.changed) {
    // The original kept beside the text must not hold the secrets either.
    // `p` is the output without its escapes still: the env rule only read it.
    if (auto redacted = redact_env_listing(p)) outcome.original_text = std::move(*redacted);
  }
  return outcome;
}

}  // namespace vorn::shell::minimizer
