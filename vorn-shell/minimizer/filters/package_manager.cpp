// Shrinks package-installer output: progress, notices and timings go; errors,
// warnings, audit and funding lines and everything else the tool said stay.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Decides line by line what to keep from a package installer's output. Lines about audits or
// funding, and on a failing run lines with outcome words, are kept before any drop rule is asked.
// The rest passes the rules common to all tools and then those of the program's group. Repeats are
// then collapsed, and the length is capped unless an audit line is left in the text.
enum class Group { Npm, Pip, Brew, None };

// Names are compared exactly. A program outside the three lists gets None, which means only
// common_drop applies to it.
Group group_of(std::string_view program) {
  if (program == "npm" || program == "bun" || program == "pnpm" || program == "yarn") return Group::Npm;
  if (program == "uv" || program == "pip" || program == "poetry") return Group::Pip;
  if (program == "brew" || program == "bundle" || program == "composer") return Group::Brew;
  return Group::None;
}

// Takes text already in lower case. The stem "vulnerab" covers both "vulnerable" and
// "vulnerabilities". The filter asks this twice: to keep a line, and to decide whether the result
// may be cut.
bool is_audit_line(std::string_view low) { return contains_any(low, {"audit", "vulnerab", "security", "funding"}); }

// The one-dot Braille patterns spinners cycle through, and the blank.
bool has_non_spinner_char(std::string_view t) {
  // Each listed code point is 0x2800 plus a single bit, from 0x2801 to 0x2880. A pattern of
  // several dots such as 0x280B counts as content, so it ends the search with true.
  for (size_t i = 0; i < t.size();) {
    auto d = base::utf8::decode_at(t, i);
    i += d.len;
    switch (d.cp) {
      case 0x2801: case 0x2802: case 0x2804: case 0x2808:
      case 0x2810: case 0x2820: case 0x2840: case 0x2880: case 0x20:
        continue;
      default:
        return true;
    }
  }
  return false;
}

// The banner npm, pnpm and bun print before a lifecycle script:
// "> name@version script" (pnpm adds the directory). A code frame that starts
// with ">" and merely contains "@" somewhere is not one.
bool is_script_banner(std::string_view t) {
  if (!t.starts_with("> ")) return false;
  auto words = split_white_space(t.substr(2));
  if (words.size() < 2) return false;
  std::string_view id = words[0];
  size_t at = id.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= id.size()) return false;
  char v = id[at + 1];
  return v >= '0' && v <= '9';
}

bool common_drop(std::string_view t, std::string_view low) {
  return starts_with_any(t, {"Progress:", "Resolving:", "Downloading:", "Downloaded"}) ||
         starts_with_any(low, {"resolving dependencies", "installing dependencies", "fetching packages"}) ||
         contains(low, "spinner") || !has_non_spinner_char(t);
}

// "added 5 packages in 2s" is dropped here, while "added 5 packages, and audited 6 packages in 2s"
// never arrives, because the caller keeps audit lines first.
bool npm_drop(std::string_view t, std::string_view low) {
  return is_script_banner(t) ||
         starts_with_any(low, {"npm notice", "npm warn deprecated", "npm http fetch", "pnpm: progress", "packages:",
                               "resolved ", "reused ", "done in "}) ||
         (low.starts_with("added ") && contains(low, "packages")) || contains(low, "already up-to-date");
}

bool pip_drop(std::string_view low) {
  return starts_with_any(low, {"collecting ", "using cached ", "downloading ", "preparing metadata",
                               "installing build dependencies", "writing lock file", "package operations:"});
}

bool brew_drop(std::string_view low) {
  return starts_with_any(low, {"fetching ", "using ", "bundle complete", "==> downloading", "==> pouring",
                               "loading composer repositories", "generating autoload files"}) ||
         (low.starts_with("installing ") && !contains(low, "error"));
}

}  // namespace

bool package_manager_has_filter(Subcommand subcommand) {
  // A command without a subcommand is refused before the optional is dereferenced below. The word
  // list is shared by all the tools, so a match does not mean that a given program knows the word.
  if (!subcommand) return false;
  static constexpr std::string_view kWords[] = {
      "i",     "t",     "ci",    "up",     "rm",      "ls",      "add",     "run",      "why",       "list",
      "sync",  "lock",  "exec",  "show",   "info",    "view",    "fund",    "test",     "stop",      "pack",
      "link",  "audit", "check", "start",  "cache",   "prune",   "update",  "remove",   "config",    "dedupe",
      "install", "upgrade", "explain", "restart", "publish", "outdated", "uninstall"};
  for (std::string_view w : kWords) {
    if (w == *subcommand) return true;
  }
  return false;
}

MinimizeOutcome filter_package_manager(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  Group group = group_of(context.program);
  std::string kept;
  bool previous_empty = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) {
      // A run of blank lines becomes one newline. The flag follows the input and not what was
      // kept, so a blank, a dropped line and another blank still give two newlines.
      if (!previous_empty) kept.push_back('\n');
      previous_empty = true;
      continue;
    }
    previous_empty = false;
    std::string low = ascii_lower(t);
    // On a failing run these words override the drop rules: "Bundle complete" is dropped by
    // brew_drop after a success but kept after a failure.
    bool keep = is_audit_line(low) ||
                (exit_code != 0 && contains_any(low, {"error", "failed", "warning", "found ", "success", "complete"}));
    if (!keep) {
      bool drop = common_drop(t, low);
      if (!drop && group == Group::Npm) drop = npm_drop(t, low);
      if (!drop && group == Group::Pip) drop = pip_drop(low);
      if (!drop && group == Group::Brew) drop = brew_drop(low);
      keep = !drop;
    }
    if (keep) {
      put_line(kept, trim_end(line));
    }
  }
  std::string collapsed = collapse_repeated_lines(kept);
  bool any_audit = false;
  for (std::string_view line : split_lines(collapsed)) {
    if (is_audit_line(ascii_lower(trim(line)))) {
      any_audit = true;
      break;
    }
  }
  // With an audit line present the text is returned uncut, since a cut could remove the findings.
  // The views of the loop above are no longer used when the string is moved.
  std::string result = any_audit ? std::move(collapsed) : head_tail_lines(collapsed, 120, 80);
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer
