// Shrinks bun and bunx runs by routing each to the family of the tool it
// runs; "bun build" has a bundler filter of its own.
#include "vorn-shell/minimizer/dispatch.hpp"
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// An absent subcommand matches no list, so callers need not test for it first.
bool subcommand_is_one_of(Subcommand word, std::initializer_list<std::string_view> words) {
  if (!word) return false;
  for (std::string_view w : words) {
    if (w == *word) return true;
  }
  return false;
}

// Holds bun's own commands together with the tools that can be named directly after bun. A word
// missing here makes bun_has_filter answer no, whatever filter_bun could do with it.
bool is_bun_subcommand(std::string_view word) {
  return subcommand_is_one_of(word, {"i",      "up",      "rm",     "pm",      "add",     "run",      "exec",  "test",
                          "audit",  "build",   "update", "remove",  "install", "upgrade",  "outdated",
                          "tsc",    "eslint",  "biome",  "next",    "prettier", "prisma",  "jest",  "vitest",
                          "playwright", "cmake", "ctest", "ninja",  "gtest",   "gtest-parallel"});
}

// Holds tool names only, because bunx runs a package's program and has no install commands:
// "install" is accepted after bun but not after bunx.
bool is_bunx_subcommand(std::string_view word) {
  return subcommand_is_one_of(word, {"tsc", "eslint", "biome", "next", "prettier", "prisma", "jest", "vitest", "playwright",
                          "cmake", "ctest", "ninja", "gtest", "gtest-parallel"});
}

bool is_installer(Subcommand sub) {
  return subcommand_is_one_of(sub, {"i", "up", "rm", "pm", "add", "audit", "update", "remove", "install", "upgrade", "outdated"});
}

// Looks at each word of the command line, not just the one after "run", so a tool named further
// along still counts.
bool names_native_tool(std::string_view command) {
  for (std::string_view word : split_command_line(command)) {
    if (native_tool_of_word(word)) return true;
  }
  return false;
}

}  // namespace

bool bun_has_filter(std::string_view program, Subcommand subcommand) {
  if (!subcommand) return false;
  if (program == "bun") return is_bun_subcommand(*subcommand);
  if (program == "bunx") return is_bunx_subcommand(*subcommand);
  return false;
}

// For most subcommands the word itself picks the family. "run" and "exec" say nothing about the
// tool, so there the whole command line is searched instead. The exit code is passed through for
// the chosen filter to use.
MinimizeOutcome filter_bun(const FilterContext& context, std::string_view output, int32_t exit_code) {
  Subcommand sub = context.subcommand;
  if (context.program == "bun") {
    if (is_installer(sub)) return filter_package_manager(context, output, exit_code);
    if (sub == "test") return filter_js_test_runner(context, output, exit_code);
    if (sub == "run" || sub == "exec") {
      std::string_view command = context.command;
      // The order of these searches decides when several tools are named: a command with both jest
      // and eslint among its words is treated as a test run, since that test comes first.
      if (command_mentions_any_tool(command, "jest", "vitest", "playwright")) {
        return filter_js_test_runner(context, output, exit_code);
      }
      if (command_mentions_any_tool(command, "tsc", "eslint", "biome")) return filter_lint(context, output, exit_code);
      if (names_native_tool(command)) return filter_native_build(context, output, exit_code);
      if (command_mentions_any_tool(command, "next", "prettier", "prisma")) {
        return filter_web_build(context, output, exit_code);
      }
      // No known tool was named, as with a script that hides its tool behind a name of its own, so
      // the output is handled as a package manager's script run.
      return filter_package_manager(context, output, exit_code);
    }
    if (subcommand_is_one_of(sub, {"tsc", "eslint", "biome"})) return filter_lint(context, output, exit_code);
    if (subcommand_is_one_of(sub, {"next", "prettier", "prisma"})) return filter_web_build(context, output, exit_code);
    if (sub == "build") return filter_bun_build(output, exit_code);
    return filter_fallback(output);
  }
  if (context.program == "bunx") {
    if (subcommand_is_one_of(sub, {"jest", "vitest", "playwright"})) return filter_js_test_runner(context, output, exit_code);
    if (subcommand_is_one_of(sub, {"tsc", "eslint", "biome"})) return filter_lint(context, output, exit_code);
    if (subcommand_is_one_of(sub, {"cmake", "ctest", "ninja", "gtest", "gtest-parallel"})) {
      return filter_native_build(context, output, exit_code);
    }
    if (subcommand_is_one_of(sub, {"next", "prettier", "prisma"})) return filter_web_build(context, output, exit_code);
  }
  // Reached by bunx with a tool outside the lists above or with no subcommand.
  return filter_fallback(output);
}

MinimizeOutcome filter_bun_build(std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    std::string low = ascii_lower(t);
    // Progress lines are dropped unless the build failed and the line mentions trouble. "Bundled
    // 14 modules in 9ms" goes either way, but "Installing x failed" is dropped at exit code 0 and
    // kept at 1. Lines that are not progress stay whatever the exit code.
    bool keep = (exit_code != 0 && contains_any(low, {"error", "failed", "warning", "panic"})) ||
                !(starts_with_any(low, {"bun build ", "transpiled ", "resolving ", "installing ", "saved lockfile"}) ||
                  (low.starts_with("bundled ") && contains(low, " in ")));
    if (keep) {
      // Matching uses the trimmed, lower-cased copy, but the line is kept with its case and
      // indentation, so markers under a quoted source line keep their column.
      put_line(kept, trim_end(line));
    }
  }
  // If only progress lines were printed, nothing was kept, and the output without its escapes is
  // used under the same limits rather than an empty result.
  std::string result = has_nonblank_line(kept) ? head_tail_lines(collapse_repeated_lines(kept), 120, 80)
                                               : head_tail_lines(s, 120, 80);
  return filter_outcome(output, std::move(result));
}

// A word must equal a tool name in full: "jest:ci" does not count as "jest". Empty words are
// skipped, so an empty name can never match.
bool command_mentions_any_tool(std::string_view command, std::string_view a, std::string_view b, std::string_view c) {
  for (std::string_view word : split_command_line(command)) {
    if (!word.empty() && (word == a || word == b || word == c)) return true;
  }
  return false;
}

}  // namespace vorn::shell::minimizer
