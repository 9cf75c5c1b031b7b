#pragma once
// Shared by the family filter suites: reading golden fixtures, running an
// output through the family filter the dispatcher picks, numbered lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/dispatch.hpp"
#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell::minimizer::fixture {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline MinimizeOutcome run_filter(std::string_view command, std::string_view output, int32_t exit_code) {
  static const MinimizerState state;
  auto id = identify_command(command);
  if (!id) return passthrough_outcome(output);
  std::optional<std::string_view> sub;
  if (id->subcommand) sub = *id->subcommand;
  EXPECT_TRUE(has_builtin_filter(id->program, sub)) << command;
  FilterContext context{id->program, command, state, sub};
  auto ran = run_builtin_filter(context, output, exit_code);
  EXPECT_TRUE(ran.ok()) << command;
  return ran ? std::move(*ran) : passthrough_outcome(output);
}

// "prefix1suffix\n" ... "prefixNsuffix\n".
inline std::string numbered(int n, const std::string& prefix, const std::string& suffix = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + suffix + "\n";
  return out;
}

}  // namespace vorn::shell::minimizer::fixture
