// Shrinks dotnet test, build, format and restore output.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

bool dotnet_has_filter(std::string_view program, Subcommand subcommand) {
  if (program != "dotnet" || !subcommand) return false;
  return *subcommand == "test" || *subcommand == "build" || *subcommand == "format" || *subcommand == "restore";
}

MinimizeOutcome filter_dotnet(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
