// Shrinks the output of gt, the stacked-branch tool built on git.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_filtered_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"log", "add", "sync", "diff", "show", "push", "pull", "fetch", "stash", "submit", "create", "branch", "restack", "worktree"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool gt_has_filter(std::string_view program, Subcommand subcommand) {
  return program == "gt" && subcommand && is_filtered_subcommand(*subcommand);
}

MinimizeOutcome filter_gt(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
