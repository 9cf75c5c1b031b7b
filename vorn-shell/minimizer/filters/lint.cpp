// Turns lint and type-check output into a count, the most frequent rule
// codes, the diagnostics grouped by file and the lines that name no file.
#include <algorithm>
#include <map>

#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Limits only the messages listed under a file; the counts in the headings still cover them all.
constexpr size_t kMessagesPerFile = 12;
constexpr size_t kMaxUngrouped = 40;
constexpr size_t kMaxTopCodes = 5;
// Characters of a message written whole; longer ones are cut to one less
// than this, plus an ellipsis.
constexpr size_t kMaxMessageChars = 180;

// `l` must already be trimmed and lower-cased, since every pattern here is lower case and most are
// tested at the start of the line.
bool is_noise(std::string_view tool, std::string_view l) {
  if (starts_with_any(l, {"checked ", "found 0", "success:", "all matched files", "done in "})) return true;
  if (tool == "ruff") return l.starts_with("all checks passed");
  if (tool == "biome" || tool == "eslint") return l.starts_with("warning: react version");
  if (tool == "rubocop") {
    return l.starts_with("inspecting ") || l == "offenses:" || l.ends_with(" files inspected, no offenses detected");
  }
  return false;
}

// A leading blank rules a line out, so indented source excerpts and continuation lines don't
// become files of their own.
bool looks_like_path(std::string_view text) {
  if (text.empty() || text[0] == ' ') return false;
  if (contains_any(text, {"/", "."})) return true;
  return text.ends_with(")");
}

struct Diagnostic {
  std::string_view file;
  // A view into the line that was read. In the colon form it still starts with the position; in
  // the parenthesised form the position is gone.
  std::string_view message;
};

// "file(12,5): message" or "file:12:5: message".
std::optional<Diagnostic> diagnostic_of(std::string_view line) {
  size_t open = line.find('(');
  size_t close = open == std::string_view::npos ? open : line.find(')', open);
  // "src/a.ts(12,5): error TS2322: x" gives the file "src/a.ts" and the message "error TS2322: x".
  // Parentheses holding anything but digits and commas, as in "a.py:12: call f(x)", fall through
  // to the colon form.
  if (close != std::string_view::npos && looks_like_path(line.substr(0, open))) {
    std::string_view inside = line.substr(open + 1, close - open - 1);
    if (inside.find_first_not_of("0123456789,") == std::string_view::npos) {
      std::string_view message = line.substr(close + 1);
      while (message.starts_with(":")) message.remove_prefix(1);
      return Diagnostic{line.substr(0, open), trim_start(message)};
    }
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && looks_like_path(line.substr(0, colon))) {
    std::string_view rest = trim_start(line.substr(colon + 1));
    // A digit must follow the colon, or prose with a dotted name before its colon would count as a
    // diagnostic. "a.py:12:5: E501 x" gives the message "12:5: E501 x".
    if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') return Diagnostic{line.substr(0, colon), line.substr(colon + 1)};
  }
  return std::nullopt;
}

// The first run of letters, digits and "-" of at least three characters
// that mixes letters and digits: TS2322, E501, SC2086, DL3008.
std::optional<std::string_view> rule_code(std::string_view message) {
  size_t i = 0;
  while (i < message.size()) {
    auto is_token_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    if (!is_token_char(message[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    bool digit = false;
    bool letter = false;
    while (i < message.size() && is_token_char(message[i])) {
      char c = message[i++];
      digit |= c >= '0' && c <= '9';
      letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    // A position such as "12:5" never passes, having no letters, and a name such as
    // "no-unused-vars" fails for want of a digit.
    if (i - start >= 3 && digit && letter) return message.substr(start, i - start);
  }
  return std::nullopt;
}

void put_message(std::string& out, std::string_view message) {
  out += "  ";
  size_t chars = 0;
  size_t cut = 0;
  size_t i = 0;
  // Counts characters, not bytes, and stops one past the limit, which is enough to know the
  // message is too long. `cut` is the byte offset where the 180th character starts, so no
  // character is split: 181 characters become 179 and the ellipsis.
  while (i < message.size() && chars <= kMaxMessageChars) {
    if (chars == kMaxMessageChars - 1) cut = i;
    i += base::utf8::decode_at(message, i).len;
    ++chars;
  }
  if (chars > kMaxMessageChars) {
    out.append(message.substr(0, cut));
    out += "…";
  } else {
    out.append(message);
  }
  out.push_back('\n');
}

// Declared ahead for `group_lint_output`; the unnamed namespace reopened below is the same one, so
// this is the function defined there.
std::string group_diagnostics_by_file(std::string_view text);

}  // namespace

bool lint_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "ruff" || program == "mypy" || program == "rubocop") return true;
  if (!subcommand) return true;
  std::string_view sub = *subcommand;
  return sub == "run" || sub == "fmt" || sub == "lint" || sub == "check" || sub == "format" || sub == "typecheck";
}

MinimizeOutcome filter_lint(const FilterContext& context, std::string_view output, int32_t exit_code) {
  return filter_outcome(output, group_lint_output(context.program, output, exit_code));
}

std::string group_lint_output(std::string_view tool, std::string_view text, int32_t exit_code) {
  std::string s = strip_ansi(text);
  std::string surviving;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    std::string l = ascii_lower(t);
    // After a failed run, a line naming a problem outranks the noise list: "Found 0 errors" is
    // dropped on exit code 0 but kept on 1.
    bool keep = (exit_code != 0 && contains_any(l, {"error", "warning", "failed", "panic", "exception"})) ||
                !is_noise(tool, l);
    if (keep) {
      // Only the end is trimmed, because the grouping relies on the indentation to tell paths from
      // other text.
      put_line(surviving, trim_end(line));
    }
  }
  // The caps inside the grouping don't limit how many files are listed, so the whole result is
  // shortened as well.
  return head_tail_lines(group_diagnostics_by_file(surviving), 180, 100);
}

namespace {

std::string group_diagnostics_by_file(std::string_view text) {
  // Keys and messages are views into `text`, which must stay unchanged until the summary is built.
  std::map<std::string_view, std::vector<std::string_view>> files;
  std::map<std::string_view, uint64_t> codes;
  std::vector<std::string_view> ungrouped;
  uint64_t diagnostics = 0;
  for (std::string_view line : split_lines(text)) {
    auto d = diagnostic_of(line);
    if (!d) {
      ungrouped.push_back(line);
      continue;
    }
    ++diagnostics;
    // A message adds at most one code, its first; one without a code still counts as a diagnostic.
    if (auto code = rule_code(d->message)) ++codes[*code];
    files[d->file].push_back(d->message);
  }
  if (diagnostics == 0) return collapse_repeated_lines(text);

  std::string out = std::to_string(diagnostics) + " diagnostics in " + std::to_string(files.size()) + " files\n";
  if (!codes.empty()) {
    std::vector<std::pair<std::string_view, uint64_t>> ranked(codes.begin(), codes.end());
    // The map yields codes in alphabetical order and the stable sort keeps that order among equal
    // counts, so the output is deterministic.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    out += "Top codes: ";
    for (size_t i = 0; i < ranked.size() && i < kMaxTopCodes; ++i) {
      if (i) out += ", ";
      out.append(ranked[i].first).append(" (").append(std::to_string(ranked[i].second)).append("x)");
    }
    out += "\n";
  }
  // Pointers to the map's entries spare copying the message lists; they stay valid as the map no
  // longer changes.
  std::vector<const std::pair<const std::string_view, std::vector<std::string_view>>*> order;
  for (const auto& entry : files) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.size() > b->second.size(); });
  for (auto* entry : order) {
    const auto& messages = entry->second;
    out.append(entry->first).append(" (").append(std::to_string(messages.size())).append(" diagnostics)\n");
    for (size_t i = 0; i < messages.size() && i < kMessagesPerFile; ++i) put_message(out, messages[i]);
    // With 15 messages, 12 are written and this line says 3 more.
    if (messages.size() > kMessagesPerFile) {
      out += "  … " + std::to_string(messages.size() - kMessagesPerFile) + " more\n";
    }
  }
  // These come after all the files, in their original order but parted from the diagnostics they
  // stood next to.
  for (size_t i = 0; i < ungrouped.size() && i < kMaxUngrouped; ++i) {
    put_line(out, ungrouped[i]);
  }
  if (ungrouped.size() > kMaxUngrouped) {
    out += "… " + std::to_string(ungrouped.size() - kMaxUngrouped) + " ungrouped lines omitted\n";
  }
  return out;
}

}  // namespace

}  // namespace vorn::shell::minimizer
