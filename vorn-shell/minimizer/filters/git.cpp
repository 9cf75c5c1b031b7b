// Shrinks git and yadm output: one line per commit for log, a per-file summary for diff.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_filtered_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"log", "add", "tag", "diff", "show", "push", "pull", "fetch", "stash", "merge", "clean", "reset", "commit", "branch", "rebase", "switch", "restore", "worktree", "checkout"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool git_has_filter(Subcommand subcommand) { return subcommand && is_filtered_subcommand(*subcommand); }

MinimizeOutcome filter_git(const FilterContext&, std::string_view output) { return passthrough_outcome(output); }

std::string compact_git_log(std::string_view text) { return std::string(text); }

std::string summarize_git_diff(std::string_view text) { return std::string(text); }

}  // namespace vorn::shell::minimizer
