// Shrinks listings and searches: ls, rg, wc, du, df, jq, cat, tree, find, grep, read, stat, json.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

MinimizeOutcome filter_listing(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

std::string summarize_find_output(std::string_view text) { return std::string(text); }

}  // namespace vorn::shell::minimizer
