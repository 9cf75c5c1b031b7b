#pragma once
// Shared by the family filter suites: reading golden fixtures, running an
// output through the family filter the dispatcher picks, numbered lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_tree.hpp"
#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/dispatch.hpp"
#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell::minimizer::fixture {

using base::testing::read_file;

inline MinimizeOutcome run_filter(std::string_view command, std::string_view output, int32_t exit_code) {
  static const MinimizerState state;
  auto id = identify_command(command);
  if (!id) return passthrough_outcome(output);
  std::optional<std::string_view> sub;
  if (id->subcommand) sub = *id->subcommand;
  EXPECT_TRUE(has_builtin_filter(id->program, sub)) << command;
  FilterContext context{id->program, command, state, sub, nullptr};
  auto ran = run_builtin_filter(context, output, exit_code);
  EXPECT_TRUE(ran.ok()) << command;
  return ran ? std::move(*ran) : passthrough_outcome(output);
}

// A family filter's outcome against its golden output: the text, whether
// it changed, and the byte counts it reports.
inline void expect_golden(const MinimizeOutcome& out, const std::string& input, const std::string& expected) {
  EXPECT_EQ(out.text, expected);
  EXPECT_EQ(out.changed, expected != input);
  EXPECT_EQ(out.filter, out.changed ? "" : "passthrough");
  EXPECT_EQ(out.input_bytes, input.size());
  EXPECT_EQ(out.output_bytes, out.text.size());
}

// "prefix1suffix\n" ... "prefixNsuffix\n".
inline std::string numbered(int n, const std::string& prefix, const std::string& suffix = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + suffix + "\n";
  return out;
}

// The golden cases of one family folder: every NAME.cmd (command line and
// exit code, with NAME.in and NAME.out beside it), in name order.
inline std::vector<std::filesystem::path> golden_cases(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> cases;
  for (auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".cmd") cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());
  return cases;
}

// Runs every golden case of one family folder (see golden_cases) through its
// filter and checks the outcome. With VORN_UPDATE_GOLDEN set the .out files
// are written instead of compared.
inline void check_golden_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> cases = golden_cases(dir);
  ASSERT_FALSE(cases.empty()) << dir;
  bool update = std::getenv("VORN_UPDATE_GOLDEN") != nullptr;
  for (auto& cmd : cases) {
    SCOPED_TRACE(cmd.filename().string());
    std::istringstream spec(read_file(cmd));
    std::string command, code;
    std::getline(spec, command);
    std::getline(spec, code);
    std::string input = read_file(fs::path(cmd).replace_extension(".in"));
    MinimizeOutcome out = run_filter(command, input, std::stoi(code));
    if (update) {
      std::ofstream(fs::path(cmd).replace_extension(".out"), std::ios::binary) << out.text;
      continue;
    }
    expect_golden(out, input, read_file(fs::path(cmd).replace_extension(".out")));
  }
}

}  // namespace vorn::shell::minimizer::fixture
