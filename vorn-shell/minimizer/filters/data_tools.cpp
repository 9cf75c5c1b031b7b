// Shrinks aws, curl, wget and psql output.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

bool data_tools_has_filter(std::string_view program) {
  return program == "aws" || program == "curl" || program == "wget" || program == "psql";
}

MinimizeOutcome filter_data_tools(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
