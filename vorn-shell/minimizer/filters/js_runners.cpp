// Shrinks jest, vitest and playwright runs to their failures and summary, and
// routes tools started through npx or "pnpm dlx" to the filter of their family.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Lines kept after a failure line before its block closes, renewed by each
// detail line.
constexpr unsigned kFailureBudget = 10;

// "TypeError:", "SyntaxError:" and the like: a capitalised identifier ending
// in "Error", then a colon. Runners print any thrown error this way.
bool starts_with_error_name(std::string_view t) {
  // The first letter must be a capital, so ordinary lower-case words before a colon are rejected
  // at once.
  if (t.empty() || t[0] < 'A' || t[0] > 'Z') return false;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!word) break;
    ++i;
  }
  // For "TypeError: x is undefined" the scan stops at index 9, on the colon, and the part before
  // it ends in "Error". A plain "Error:" passes too; "Errors:" does not. The bound is tested
  // before t[i] is read.
  return i < t.size() && t[i] == ':' && t.substr(0, i).ends_with("Error");
}

// Recognizes counts without a label, such as "2 passed (3s)". The second word must match exactly.
bool is_count_summary_line(std::string_view t) {
  auto words = split_white_space(t);
  if (words.size() < 2 || !is_ascii_digits(words[0])) return false;
  std::string_view second = words[1];
  return second == "passed" || second == "failed" || second == "skipped" || second == "flaky";
}

// "Tests  2 failed | 4 passed" is vitest's count line: its labels are padded
// with blanks where jest's end in a colon.
bool is_test_summary_line(std::string_view t) {
  return starts_with_any(t, {"Test Suites:", "Tests:", "Tests  ", "Snapshots:", "Time:", "Ran all test suites",
                             "Test Files", "Duration", "Start at", "% ", "Failed Tests", "Playwright Test Report"}) ||
         is_count_summary_line(t);
}

bool is_numbered_failure_line(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // A form like "12) name" is wanted: digits, a closing bracket, then white space. The size test
  // covers both the read of t[i] and the decoding of the sign after it.
  if (i == 0 || i + 1 >= t.size() || t[i] != ')') return false;
  return base::utf8::is_white_space(base::utf8::decode_at(t, i + 1).cp);
}

bool is_failure_start_line(std::string_view t) {
  return starts_with_any(t, {"FAIL ", "FAILURES", "Failed Tests", "● ", "✕", "×", "✗", "❯", "Error:", "AssertionError",
                             "TimeoutError"}) ||
         starts_with_error_name(t) || is_numbered_failure_line(t);
}

// Detail lines renew the budget of an open failure block. An empty line counts as detail here, but
// the caller handles it before the budget is touched.
bool is_failure_detail_line(std::string_view t) {
  return t.empty() ||
         starts_with_any(t, {"at ", "→", ">", "|", "Expected", "Received", "Error:", "AssertionError", "TimeoutError"}) ||
         contains_any(t, {" › ", ".spec.", ".test."});
}

bool is_passing_test_line(std::string_view t) {
  return starts_with_any(t, {"PASS ", "✓", "✔", "√", "○", "RUN ", "DEV "});
}

}  // namespace

MinimizeOutcome filter_js_test_runner(const FilterContext&, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::string kept;
  std::string result;
  if (exit_code != 0) {
    bool open = false;
    unsigned budget = 0;
    for (std::string_view line : split_lines(s)) {
      std::string_view t = trim_start(line);
      // Summary lines are tested first and close any open block. "Failed Tests" is in both lists,
      // so this order makes it a summary line.
      if (is_test_summary_line(t)) {
        put_line(kept, line);
        open = false;
        budget = 0;
      } else if (is_failure_start_line(t)) {
        put_line(kept, line);
        open = true;
        budget = kFailureBudget;
      } else if (open) {
        bool detail = is_failure_detail_line(t);
        // A passing line ends the block and is dropped, unless it also looks like detail, for
        // example by naming a ".spec." or ".test." file.
        if (is_passing_test_line(t) && !detail) {
          open = false;
          budget = 0;
          continue;
        }
        put_line(kept, line);
        // Blank lines inside a block are kept but leave the budget alone; otherwise spaced-out
        // text could hold the block open without end.
        if (t.empty()) continue;
        if (detail) {
          budget = kFailureBudget;
        } else if (budget > 0) {
          // The line has already been written, so the budget counts what may still follow. After a
          // failure line, ten plain lines bring it from 10 to 0, and the eleventh is kept and
          // closes the block.
          --budget;
        } else {
          open = false;
        }
      }
    }
    result = has_nonblank_line(kept) ? std::move(kept) : head_tail_lines(s, 80, 80);
  } else {
    for (std::string_view line : split_lines(s)) {
      std::string_view t = trim_start(line);
      // A successful run is filtered the other way round: whatever is not a passing line stays, so
      // warnings survive.
      if (is_test_summary_line(t) || !is_passing_test_line(t)) put_line(kept, line);
    }
    // If there was nothing but passing lines, the last 20 lines are shown so that the result is
    // not empty.
    result = has_nonblank_line(kept) ? std::move(kept) : head_tail_lines(s, 0, 20);
  }
  return filter_outcome(output, std::move(result));
}

// The order decides when a command names several tools: one mentioning both eslint and jest goes
// to the lint filter. Output of unknown tools is returned as it came.
MinimizeOutcome filter_npx(const FilterContext& context, std::string_view output, int32_t exit_code) {
  if (mentions_any_tool(context, "tsc", "eslint", "biome")) return filter_lint(context, output, exit_code);
  if (mentions_any_tool(context, "jest", "vitest", "playwright")) {
    return filter_js_test_runner(context, output, exit_code);
  }
  if (web_build_has_filter(context.program, context.subcommand)) return filter_web_build(context, output, exit_code);
  return passthrough_outcome(output);
}

// The subcommand is compared as a whole word first; the command text is searched only if that
// fails, which finds a tool placed behind options.
bool mentions_any_tool(const FilterContext& context, std::string_view a, std::string_view b, std::string_view c) {
  if (context.subcommand && (*context.subcommand == a || *context.subcommand == b || *context.subcommand == c)) {
    return true;
  }
  return command_mentions_any_tool(context.command, a, b, c);
}

}  // namespace vorn::shell::minimizer
