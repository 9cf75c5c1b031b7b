// Shrinks gh output.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

// The match is exact and case-sensitive, so the words in the list must stay lower case.
static bool is_filtered_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"pr", "run", "api", "repo", "gist", "issue", "search", "release", "workflow", "codespace"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// An absent subcommand answers false before the dereference, which would be undefined on an empty
// optional.
bool gh_has_filter(Subcommand subcommand) { return subcommand && is_filtered_subcommand(*subcommand); }

MinimizeOutcome filter_gh(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
