// A folded summary of a viewed file (cat, read).
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

std::string summarize_file_view(const FilterContext&, std::string_view text) { return std::string(text); }

}  // namespace vorn::shell::minimizer
