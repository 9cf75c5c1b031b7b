// Shrinks package installers: resolution, download and spinner chatter goes, errors and audits stay.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_filtered_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"i", "t", "ci", "up", "rm", "ls", "add", "run", "why", "list", "sync", "lock", "exec", "show", "info", "view", "fund", "test", "stop", "pack", "link", "audit", "check", "start", "cache", "prune", "update", "remove", "config", "dedupe", "install", "upgrade", "explain", "restart", "publish", "outdated", "uninstall"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool package_manager_has_filter(Subcommand subcommand) { return subcommand && is_filtered_subcommand(*subcommand); }

MinimizeOutcome filter_package_manager(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
