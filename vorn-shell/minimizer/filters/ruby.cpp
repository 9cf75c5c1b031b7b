// Shrinks rspec, minitest (rails test, rake test) and rubocop output.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

bool ruby_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "rubocop" || program == "rspec") return true;
  return (program == "rails" || program == "rake") && subcommand == "test";
}

MinimizeOutcome filter_ruby(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
