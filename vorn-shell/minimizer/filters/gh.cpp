// gh: machine-readable output untouched, pull-request and issue views
// cleaned of Markdown noise, long output cut to a head and a tail.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

bool has_any_flag(std::string_view command, const std::array<std::string_view, 3>& flags);

namespace {

// Lines holding this host are status badges.
constexpr std::string_view kBadgeHost = "shields.io";

// Some word equals `first` and a later one equals `second`.
bool followed_by(const std::vector<std::string_view>& words, std::string_view first, std::string_view second) {
  auto at = std::find(words.begin(), words.end(), first);
  return at != words.end() && std::find(at + 1, words.end(), second) != words.end();
}

bool is_rule(std::string_view t) {
  if (t.size() < 3) return false;
  for (char c : t)
    if (c != ' ' && c != '-' && c != '*' && c != '_') return false;
  return true;
}

std::string markdown_cleanup(std::string_view s) {
  auto lines = split_lines(s);
  // An opened comment counts only when a later line closes it: an unclosed
  // "<!--" must not swallow the rest of the text.
  std::vector<bool> closed_after(lines.size() + 1, false);
  for (size_t i = lines.size(); i-- > 0;) closed_after[i] = closed_after[i + 1] || contains(lines[i], "-->");
  std::string out;
  bool in_comment = false, previous_blank = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    auto t = trim(line);
    if (in_comment) {
      in_comment = !contains(t, "-->");
      continue;
    }
    if (t.starts_with("<!--") && (contains(t, "-->") || closed_after[i + 1])) {
      in_comment = !contains(t, "-->");
      continue;
    }
    if (t.starts_with("![") || t.starts_with("[![") || contains(t, kBadgeHost) || is_rule(t)) continue;
    if (t.empty()) {
      if (previous_blank) continue;
      out += "\n";
      previous_blank = true;
      continue;
    }
    out += trim_end(line);
    out += "\n";
    previous_blank = false;
  }
  return out;
}

bool any_line_reports_failure(std::string_view text) {
  for (auto line : split_lines(text)) {
    auto low = ascii_lower(line);
    if (contains(low, "error") || contains(low, "failed") || contains(low, "failure") || contains(low, "cancelled"))
      return true;
  }
  return false;
}

}  // namespace

bool has_any_flag(std::string_view command, const std::array<std::string_view, 3>& flags) {
  for (auto w : split_white_space(command))
    for (auto f : flags)
      if (w == f || (w.size() > f.size() && w.starts_with(f) && w[f.size()] == '=')) return true;
  return false;
}

bool gh_has_filter(std::optional<std::string_view> subcommand) {
  if (!subcommand) return false;
  for (std::string_view s : {"pr", "run", "api", "repo", "gist", "issue", "search", "release", "workflow", "codespace"})
    if (*subcommand == s) return true;
  return false;
}

MinimizeOutcome filter_gh(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string_view sub = context.subcommand.value_or("");
  auto words = split_white_space(context.command);
  // JSON, jq and template output is for programs: never touched.
  if (has_any_flag(context.command, {"--json", "--jq", "--template"})) return passthrough_outcome(output);
  bool raw = sub == "api";
  if (sub == "pr" && followed_by(words, "pr", "diff")) {
    raw = true;
  } else if (sub == "pr" && followed_by(words, "pr", "status")) {
    raw = has_any_flag(context.command, {"--web", "--jq", "--template"});
  } else if ((sub == "pr" || sub == "issue") && followed_by(words, sub, "view")) {
    raw = has_any_flag(context.command, {"--json", "--jq", "--comments"});
  } else if (sub == "run" && followed_by(words, "run", "view")) {
    raw = has_any_flag(context.command, {"--log", "--log-failed", "--json"});
  }
  if (raw) return passthrough_outcome(output);

  std::string s = strip_ansi(output);
  std::string r;
  if (sub == "pr" || sub == "issue") {
    r = head_tail_lines(collapse_repeated_lines(exit_code == 0 ? markdown_cleanup(s) : s), 120, 80);
  } else if (sub == "run" || sub == "workflow") {
    std::string c = collapse_repeated_lines(s);
    bool wide = exit_code != 0 || any_line_reports_failure(c);
    r = wide ? head_tail_lines(c, 160, 120) : head_tail_lines(c, 120, 80);
  } else {
    r = head_tail_lines(collapse_repeated_lines(s), 120, 80);
  }
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
