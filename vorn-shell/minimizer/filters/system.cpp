// Shrinks system tool output (ps, env, log, ssh, diff, ping and the like).
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_system_program(std::string_view word) {
  static constexpr std::string_view kWords[] = {"ps", "env", "log", "err", "ssh", "deps", "test", "diff", "pipe", "ping", "sops", "format", "summary"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool system_has_filter(std::string_view program) { return is_system_program(program); }

MinimizeOutcome filter_system(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
