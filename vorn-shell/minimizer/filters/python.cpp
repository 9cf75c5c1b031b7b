// Shrinks pytest, ruff and mypy output, run directly or as interpreter modules.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

bool python_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "ruff" || program == "mypy" || program == "pytest") return true;
  if (program == "py" || program == "python" || program == "python3") {
    return subcommand && (*subcommand == "ruff" || *subcommand == "mypy" || *subcommand == "pytest");
  }
  return false;
}

MinimizeOutcome filter_python(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
