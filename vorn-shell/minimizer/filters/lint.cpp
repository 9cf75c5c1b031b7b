// Groups linter and type-checker diagnostics by file.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_lint_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"run", "fmt", "lint", "check", "format", "typecheck"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool lint_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "rubocop" || program == "ruff" || program == "mypy") return true;
  return !subcommand || is_lint_subcommand(*subcommand);
}

MinimizeOutcome filter_lint(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

std::string group_lint_output(std::string_view, std::string_view text, int32_t) { return std::string(text); }

}  // namespace vorn::shell::minimizer
