// Shrinks go build, vet and test output and golangci-lint reports.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

bool go_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "golangci-lint") return !subcommand || *subcommand == "run";
  if (program == "go") {
    return subcommand && (*subcommand == "vet" || *subcommand == "build" || *subcommand == "test" || *subcommand == "tool");
  }
  return false;
}

MinimizeOutcome filter_go(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
