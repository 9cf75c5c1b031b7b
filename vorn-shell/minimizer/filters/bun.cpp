// Shrinks bun and bunx runs, routing each to the family of the tool it runs.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool is_bun_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"i", "up", "rm", "pm", "add", "run", "exec", "test", "audit", "build", "update", "remove", "install", "upgrade", "outdated", "tsc", "eslint", "biome", "next", "prettier", "prisma", "jest", "vitest", "playwright", "cmake", "ctest", "ninja", "gtest", "gtest-parallel"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

static bool is_bunx_subcommand(std::string_view word) {
  static constexpr std::string_view kWords[] = {"tsc", "eslint", "biome", "next", "prettier", "prisma", "jest", "vitest", "playwright", "cmake", "ctest", "ninja", "gtest", "gtest-parallel"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool bun_has_filter(std::string_view program, Subcommand subcommand) {
  if (!subcommand) return false;
  if (program == "bun") return is_bun_subcommand(*subcommand);
  if (program == "bunx") return is_bunx_subcommand(*subcommand);
  return false;
}

MinimizeOutcome filter_bun(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

MinimizeOutcome filter_bun_build(std::string_view output, int32_t) { return passthrough_outcome(output); }

bool command_mentions_any_tool(std::string_view command, std::string_view a, std::string_view b, std::string_view c) {
  for (std::string_view word : split_command_line(command)) {
    if (!word.empty() && (word == a || word == b || word == c)) return true;
  }
  return false;
}

}  // namespace vorn::shell::minimizer
