#pragma once
// The built-in family filters and their subcommand tests. Every filter
// follows the frame of outcome.hpp: (context, captured output, exit code) to
// a changed outcome with an empty label, or the passthrough outcome of the
// captured output. The dispatcher (dispatch.cpp) picks one by program name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-shell/minimizer/outcome.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

using Subcommand = std::optional<std::string_view>;

// git / yadm (git.cpp)
bool git_has_filter(Subcommand subcommand);
MinimizeOutcome filter_git(const FilterContext& context, std::string_view output);
std::string compact_git_log(std::string_view text);
std::string summarize_git_diff(std::string_view text);

// gt (gt.cpp)
bool gt_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_gt(const FilterContext& context, std::string_view output, int32_t exit_code);

// ls, rg, wc, du, df, jq, cat, tree, find, grep, read, stat, json (listing.cpp)
MinimizeOutcome filter_listing(const FilterContext& context, std::string_view output, int32_t exit_code);
// The reader of the summary of an ls, find, grep or rg listing, which can take the lines while
// the command still runs; null for other programs.
std::unique_ptr<ListingLines> start_listing_lines(std::string_view program);
std::string summarize_find_output(std::string_view text);

// File view summary for cat / read (file_view.cpp); `text` has no escapes left.
// Nothing when the view is shown as it is.
std::optional<std::string> summarize_file_view(const FilterContext& context, std::string_view text);

// jest, vitest, playwright; npx (js_runners.cpp)
MinimizeOutcome filter_js_test_runner(const FilterContext& context, std::string_view output, int32_t exit_code);
MinimizeOutcome filter_npx(const FilterContext& context, std::string_view output, int32_t exit_code);
bool mentions_any_tool(const FilterContext& context, std::string_view a, std::string_view b, std::string_view c);

// uv, npm, pip, pip3, yarn, brew, bundle, poetry, composer, pnpm (package_manager.cpp)
bool package_manager_has_filter(Subcommand subcommand);
MinimizeOutcome filter_package_manager(const FilterContext& context, std::string_view output, int32_t exit_code);

// gh (gh.cpp)
bool gh_has_filter(Subcommand subcommand);
MinimizeOutcome filter_gh(const FilterContext& context, std::string_view output, int32_t exit_code);

// rspec, rails, rake, rubocop (ruby.cpp)
bool ruby_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_ruby(const FilterContext& context, std::string_view output, int32_t exit_code);

// bun, bunx (bun.cpp)
bool bun_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_bun(const FilterContext& context, std::string_view output, int32_t exit_code);
MinimizeOutcome filter_bun_build(std::string_view output, int32_t exit_code);
bool command_mentions_any_tool(std::string_view command, std::string_view a, std::string_view b, std::string_view c);

// go, golangci-lint (go.cpp)
bool go_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_go(const FilterContext& context, std::string_view output, int32_t exit_code);

// py, python, python3, pytest, ruff, mypy (python.cpp)
bool python_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_python(const FilterContext& context, std::string_view output, int32_t exit_code);

// aws, curl, wget, psql (data_tools.cpp)
bool data_tools_has_filter(std::string_view program);
MinimizeOutcome filter_data_tools(const FilterContext& context, std::string_view output, int32_t exit_code);

// docker, helm, kubectl (containers.cpp)
bool containers_has_filter(Subcommand subcommand);
MinimizeOutcome filter_containers(const FilterContext& context, std::string_view output, int32_t exit_code);

// dotnet (dotnet.cpp)
bool dotnet_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_dotnet(const FilterContext& context, std::string_view output, int32_t exit_code);

// next, prettier, prisma, and those tools run through npx / bunx / bun (web_build.cpp)
// The tool of the run, or nothing.
std::optional<std::string_view> web_build_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_web_build(const FilterContext& context, std::string_view output, int32_t exit_code);

// ps, env, log, err, ssh, deps, test, diff, pipe, ping, sops, format, summary (system.cpp)
bool system_has_filter(std::string_view program);
MinimizeOutcome filter_system(const FilterContext& context, std::string_view output, int32_t exit_code);

// tsc, eslint, oxlint, biome, pyright, basedpyright, hadolint, yamllint,
// shellcheck, markdownlint; the grouper also serves ruff, mypy, rubocop (lint.cpp)
bool lint_has_filter(std::string_view program, Subcommand subcommand);
MinimizeOutcome filter_lint(const FilterContext& context, std::string_view output, int32_t exit_code);
std::string group_lint_output(std::string_view tool, std::string_view text, int32_t exit_code);

// cmake, ctest, ninja, gtest, gtest-parallel and test binaries (native_build.cpp)
enum class NativeTool { Cmake, Ctest, Ninja, Gtest };
bool is_test_binary(std::string_view program);
std::optional<NativeTool> native_tool_of_word(std::string_view word);
MinimizeOutcome filter_native_build(const FilterContext& context, std::string_view output, int32_t exit_code);

// cargo (cargo.cpp)
bool cargo_has_filter(Subcommand subcommand);
MinimizeOutcome filter_cargo(const FilterContext& context, std::string_view output, int32_t exit_code);

}  // namespace vorn::shell::minimizer
