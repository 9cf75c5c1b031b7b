/*
 * Picks the filter that shrinks a command's output, going by the program name. has_builtin_filter
 * says whether a program and subcommand have one, and run_builtin_filter hands the output to that
 * family. Both walk similar chains of name tests in which the first match wins, so a program added
 * to one chain needs its place in the other. run_builtin_filter does not ask has_builtin_filter
 * first: it routes by program, and a name no family claims ends in filter_fallback. family_label
 * works from the name alone and runs nothing.
 */
#include "vorn-shell/minimizer/dispatch.hpp"

#include <initializer_list>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

// The comparison is exact and case-sensitive, so the name must arrive as identify_command produces
// it: last path component, lower-cased. "Docker" or "/usr/bin/docker" would match no table.
bool tool_is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_listing(std::string_view p) {
  return tool_is_one_of(p, {"ls", "rg", "wc", "du", "df", "jq", "cat", "tree", "find", "grep", "read", "stat", "json"});
}
bool is_python(std::string_view p) { return tool_is_one_of(p, {"py", "python", "python3", "pytest", "ruff", "mypy"}); }
bool is_package_manager(std::string_view p) {
  return tool_is_one_of(p, {"uv", "npm", "pip", "pip3", "yarn", "brew", "bundle", "poetry", "composer"});
}
bool is_data_tool(std::string_view p) { return tool_is_one_of(p, {"aws", "curl", "wget", "psql"}); }
bool is_container_tool(std::string_view p) { return tool_is_one_of(p, {"docker", "helm", "kubectl"}); }
bool is_ruby_tool(std::string_view p) { return tool_is_one_of(p, {"rspec", "rails", "rake", "rubocop"}); }
bool is_js_runner(std::string_view p) { return tool_is_one_of(p, {"jest", "vitest", "playwright"}); }
bool is_web_build(std::string_view p) { return tool_is_one_of(p, {"next", "prettier", "prisma"}); }
bool is_lint_tool(std::string_view p) {
  return tool_is_one_of(p, {"tsc", "eslint", "oxlint", "biome", "pyright", "basedpyright", "hadolint", "yamllint",
                       "shellcheck", "markdownlint"});
}
bool is_native_tool(std::string_view p) { return tool_is_one_of(p, {"cmake", "ctest", "ninja", "gtest", "gtest-parallel"}); }

}  // namespace

// Some families accept the program whatever its subcommand, such as cmake, ls and jest; others
// pass the subcommand on to the family's own test. An absent subcommand is a valid input and is
// left to that test to judge.
bool has_builtin_filter(std::string_view p, std::optional<std::string_view> sub) {
  if (p == "git" || p == "yadm") return git_has_filter(sub);
  if (p == "gt") return gt_has_filter(p, sub);
  if (p == "go" || p == "golangci-lint") return go_has_filter(p, sub);
  if (p == "bun" || p == "bunx") return bun_has_filter(p, sub);
  if (p == "cargo") return cargo_has_filter(sub);
  if (is_native_tool(p)) return true;
  if (p == "dotnet") return dotnet_has_filter(p, sub);
  if (is_test_binary(p)) return true;
  if (is_listing(p) || is_js_runner(p)) return true;
  if (p == "npx") {
    if (sub && tool_is_one_of(*sub, {"tsc", "jest", "biome", "eslint", "vitest", "playwright"})) return true;
    // The family answers with an optional, and only its presence counts here. The value inside is
    // not looked at.
    return web_build_has_filter(p, sub).has_value();
  }
  // An absent subcommand compares unequal to "dlx", so a bare pnpm goes on to the package manager
  // test.
  if (p == "pnpm") return sub == "dlx" || package_manager_has_filter(sub);
  if (is_package_manager(p)) return package_manager_has_filter(sub);
  if (p == "gh") return gh_has_filter(sub);
  if (is_python(p)) return python_has_filter(p, sub);
  if (is_data_tool(p)) return data_tools_has_filter(p);
  if (is_container_tool(p)) return containers_has_filter(sub);
  if (is_ruby_tool(p)) return ruby_has_filter(p, sub);
  if (is_web_build(p)) return web_build_has_filter(p, sub).has_value();
  if (is_lint_tool(p)) return lint_has_filter(p, sub);
  if (system_has_filter(p)) return true;
  return false;
}

base::Result<MinimizeOutcome> run_builtin_filter(const FilterContext& context, std::string_view output,
                                                 int32_t exit_code) {
  // Program tables are looked up for every built-in run; none shapes a filter yet.
  (void)lookup_program_settings(context.state, context.program);
  std::string_view p = context.program;
  if (p == "git" || p == "yadm") return filter_git(context, output);
  if (p == "gt") return filter_gt(context, output, exit_code);
  if (p == "go" || p == "golangci-lint") return filter_go(context, output, exit_code);
  if (p == "bun" || p == "bunx") return filter_bun(context, output, exit_code);
  if (p == "cargo") return filter_cargo(context, output, exit_code);
  if (is_native_tool(p)) return filter_native_build(context, output, exit_code);
  if (p == "dotnet") return filter_dotnet(context, output, exit_code);
  // Test binaries share the native build filter with cmake and ctest. The test stands ahead of the
  // listing tools here and in has_builtin_filter, so a name that fits both gets matching answers
  // from the two.
  if (is_test_binary(p)) return filter_native_build(context, output, exit_code);
  if (is_listing(p)) return filter_listing(context, output, exit_code);
  if (p == "gh") return filter_gh(context, output, exit_code);
  if (is_python(p)) return filter_python(context, output, exit_code);
  // This must come before the next test, which takes every pnpm run. "pnpm dlx" runs another tool,
  // so its output is treated like that of npx, while "pnpm install" falls through to the package
  // manager filter.
  if (p == "pnpm" && context.subcommand == "dlx") return filter_npx(context, output, exit_code);
  if (is_package_manager(p) || p == "pnpm") return filter_package_manager(context, output, exit_code);
  if (p == "npx") return filter_npx(context, output, exit_code);
  if (is_data_tool(p)) return filter_data_tools(context, output, exit_code);
  if (is_container_tool(p)) return filter_containers(context, output, exit_code);
  if (is_ruby_tool(p)) return filter_ruby(context, output, exit_code);
  if (is_js_runner(p)) return filter_js_test_runner(context, output, exit_code);
  if (is_web_build(p)) return filter_web_build(context, output, exit_code);
  if (is_lint_tool(p)) return filter_lint(context, output, exit_code);
  if (system_has_filter(p)) return filter_system(context, output, exit_code);
  return filter_fallback(output);
}

// Returns the table's own literal and never the argument, so the label stays valid after the
// caller's string is gone. For example "rg" gives "rg", while "prettier", which has a filter but
// no entry here, gives "builtin" unless is_test_binary claims it.
std::string_view family_label(std::string_view p) {
  static constexpr std::string_view kOwnLabel[] = {
      "git",    "yadm",   "gt",     "go",      "golangci-lint", "bun",     "bunx",     "cargo",      "cmake",
      "ctest",  "ninja",  "gtest",  "dotnet",  "gh",            "uv",      "ls",       "rg",         "wc",
      "du",     "df",     "jq",     "tsc",     "npm",           "pip",     "aws",      "cat",        "helm",
      "ruff",   "mypy",   "rake",   "jest",    "pnpm",          "yarn",    "pip3",     "brew",       "curl",
      "wget",   "psql",   "tree",   "find",    "grep",          "read",    "stat",     "rspec",      "rails",
      "biome",  "docker", "pytest", "python",  "eslint",        "vitest",  "bundle",   "poetry",     "kubectl",
      "python3", "rubocop", "composer", "playwright"};
  for (std::string_view own : kOwnLabel) {
    if (own == p) return own;
  }
  if (p == "gtest-parallel" || is_test_binary(p)) return "gtest";
  return "builtin";
}

MinimizeOutcome filter_fallback(std::string_view output) {
  std::string collapsed = collapse_repeated_lines(strip_ansi(output));
  // Lines are counted after collapsing, so repeats that were folded away do not cause a cut. A
  // result of 200 lines stays whole; one of 201 is cut to its first 100 and last 60.
  if (count_lines(collapsed) > 200) collapsed = head_tail_lines(collapsed, 100, 60);
  return filter_outcome(output, std::move(collapsed));
}

}  // namespace vorn::shell::minimizer
