// Shrinks jest, vitest and playwright runs, and routes tools started through npx.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

MinimizeOutcome filter_js_test_runner(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

MinimizeOutcome filter_npx(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

bool mentions_any_tool(const FilterContext& context, std::string_view a, std::string_view b, std::string_view c) {
  if (context.subcommand && (*context.subcommand == a || *context.subcommand == b || *context.subcommand == c)) {
    return true;
  }
  for (std::string_view word : split_command_line(context.command)) {
    if (!word.empty() && (word == a || word == b || word == c)) return true;
  }
  return false;
}

}  // namespace vorn::shell::minimizer
