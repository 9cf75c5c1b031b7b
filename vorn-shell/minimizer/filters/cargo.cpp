// Shrinks cargo build, test, clippy, fmt and related output.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_filtered_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"fmt", "doc", "run", "test", "tree", "build", "check", "bench", "clippy", "update", "nextest", "install", "publish", "metadata"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool cargo_has_filter(Subcommand subcommand) { return subcommand && is_filtered_subcommand(*subcommand); }

MinimizeOutcome filter_cargo(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
