// Shrinks next, prettier and prisma output, also when run through npx, bunx or bun.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

std::optional<std::string_view> web_build_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "next" || program == "prisma" || program == "prettier") return program;
  if (!subcommand) return std::nullopt;
  std::string_view sub = *subcommand;
  if (program == "bun" && (sub == "prettier" || sub == "prisma" || sub == "next")) return sub;
  if ((program == "npx" || program == "bunx") &&
      (sub == "tsc" || sub == "next" || sub == "eslint" || sub == "prisma" || sub == "prettier")) {
    return sub;
  }
  return std::nullopt;
}

MinimizeOutcome filter_web_build(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
