// gt: git-like subcommands go to the git filter; the stack graph is thinned
// to its first entries; stack operations lose their transfer progress.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

namespace utf8 = base::utf8;

bool gt_word_is_one_of(std::string_view word, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (word == s) return true;
  return false;
}

bool is_git_like(std::string_view sub) {
  return gt_word_is_one_of(sub, {"add", "diff", "show", "push", "pull", "fetch", "stash", "worktree"});
}

bool is_stack_operation(std::string_view sub) { return gt_word_is_one_of(sub, {"sync", "restack", "submit", "create"}); }

// Steps over the graph's rails and looks at the first sign after them: "│ ◯ main" is an entry, "│
// some text" is not. The box-drawing rail takes three bytes in UTF-8, hence the step of 3. The
// empty test must stay ahead of the reads of rest.
bool is_node_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line.substr(i).starts_with("│")) i += 3;
  while (i < line.size() && line[i] == '|') ++i;
  auto rest = trim_start(line.substr(i));
  if (rest.empty()) return false;
  if (rest[0] == '*' || rest[0] == '@') return true;
  char32_t cp = utf8::decode_at(rest, 0).cp;
  return cp == U'◆' || cp == U'◉' || cp == U'○' || cp == U'●' || cp == U'◯';
}

// Brackets, commas and angle signs at the edges are stripped first. Both an "@" and a dot are
// required, so a lone "@" used as a node sign stays in the graph.
bool is_address_word(std::string_view w) {
  constexpr std::string_view kEdge = "(),<>";
  while (!w.empty() && kEdge.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kEdge.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return contains(w, "@") && contains(w, ".");
}

// Keeps the first 24 entries with the lines that follow each, removes address words and squeezes
// blanks. Splitting into words also removes the indentation.
std::string thin_graph(std::string_view s) {
  uint64_t entries = 0, omitted = 0;
  std::string k;
  for (auto line : split_lines(s)) {
    if (is_node_line(line)) {
      // The 25th entry raises the counter above 24, and from then on the branch below drops the
      // lines between entries as well. The omitted count covers entries alone: 26 of them give "2
      // entries omitted".
      if (++entries > 24) {
        ++omitted;
        continue;
      }
    } else if (entries > 24) {
      continue;
    }
    std::string joined;
    for (auto w : split_white_space(line)) {
      if (is_address_word(w)) continue;
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    // When the text so far ends in two newlines, the last line written was blank, so a run of
    // blank lines shrinks to one. Lines that held nothing but address words count as blank here.
    if (trim(joined).empty() && k.ends_with("\n\n")) continue;
    // Length is measured in characters, not bytes, so the cut does not split a multi-byte graph
    // sign.
    if (char_count(joined) > 140)
      k += std::string(first_chars(joined, 140)) + "…";
    else
      k += joined;
    k += "\n";
  }
  if (omitted > 0) k += "… " + std::to_string(omitted) + " entries omitted …\n";
  return head_tail_lines(k, 80, 24);
}

// These are compared with a lower-cased line, so entries must be lower case. They are dropped
// whatever the exit code.
constexpr std::string_view kProgressPrefixes[] = {
    "enumerating objects:",  "counting objects:",     "compressing objects:",
    "writing objects:",      "remote: counting objects:", "remote: compressing objects:",
    "remote: total",         "resolving deltas:",     "delta compression",
    "total "};

// Steps of a stack operation, dropped only when the exit code is zero. After a failure they stay,
// since they show how far the command got.
constexpr std::string_view kStepPrefixes[] = {"pushing to remote",       "syncing with remote",
                                              "creating new branch",     "restacking branches",
                                              "checking out from ",      "tracking branch set up",
                                              "creating pull request for ", "updating pull request for "};

// Filters a collapsed copy line by line and falls back to that copy if nothing remains. A
// successful sync that printed nothing but steps therefore still shows them.
std::string thin_progress(std::string_view s, int32_t exit_code) {
  std::string c = collapse_repeated_lines(s);
  std::string k;
  for (auto line : split_lines(c)) {
    auto t = trim(line);
    if (t.empty()) continue;
    std::string low = ascii_lower(t);
    bool drop = false;
    for (auto p : kProgressPrefixes) drop = drop || low.starts_with(p);
    if (!drop && exit_code == 0)
      for (auto p : kStepPrefixes) drop = drop || low.starts_with(p);
    if (drop) continue;
    k += t;
    k += "\n";
  }
  return has_nonblank_line(k) ? head_tail_lines(k, 80, 40) : head_tail_lines(c, 80, 40);
}

}  // namespace

bool gt_has_filter(std::string_view program, std::optional<std::string_view> subcommand) {
  if (program != "gt" || !subcommand) return false;
  return gt_word_is_one_of(*subcommand, {"log", "add", "sync", "diff", "show", "push", "pull", "fetch", "stash", "submit",
                                 "create", "branch", "restack", "worktree"});
}

MinimizeOutcome filter_gt(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string_view sub = context.subcommand.value_or("");
  if (context.subcommand && is_git_like(sub)) {
    // Only the program name changes. The command still begins with "gt", which is fine for
    // filter_git's raw view test because it searches for "show" and "stash" anywhere among the
    // words. The exit code is not passed on, as filter_git takes none.
    FilterContext as_git{"git", context.command, context.state, context.subcommand};
    return filter_git(as_git, output);
  }
  if (sub == "log") {
    auto words = split_white_space(context.command);
    auto log = std::find(words.begin(), words.end(), "log");
    // "short" must come after "log" to count. The end test comes first because log + 1 would be
    // invalid if the word were missing.
    if (log != words.end() && std::find(log + 1, words.end(), "short") != words.end())
      return passthrough_outcome(output);
  }
  std::string s = strip_ansi(output);
  std::string r;
  if (sub == "log")
    r = thin_graph(s);
  else if (is_stack_operation(sub))
    r = thin_progress(s, exit_code);
  else if (sub == "branch")
    r = summarize_entries(s, 40);
  else
    r = std::move(s);
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
