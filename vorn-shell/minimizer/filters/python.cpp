// Shrinks pytest sessions, ruff (lint and format) and mypy, run directly or
// as a module of a Python interpreter.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Works out which of pytest, ruff and mypy produced the output and sends the stripped text to the
// matching reducer. Lint output goes to the shared grouper, formatter output is reduced to its
// verdicts, and pytest output takes a failure or a success path by exit code. The pytest paths
// share the line classifiers, whose order of use matters because a line can fit several. A reducer
// that keeps nothing falls back to a cut of the full text.
bool is_python_tool(Subcommand word) { return word == "ruff" || word == "mypy" || word == "pytest"; }

// "3 passed", "+1 error": an unsigned number, a blank, then a result word.
bool is_count_piece(std::string_view piece) {
  // Only the start of the result word is compared, so the last piece of a summary, "2 passed in
  // 0.12s", still counts with its duration attached.
  size_t blank = piece.find(' ');
  if (blank == std::string_view::npos) return false;
  if (!parse_count(piece.substr(0, blank))) return false;
  return starts_with_any(piece.substr(blank + 1), {"passed", "failed", "errors", "error", "skipped", "warnings",
                                                   "warning", "xfailed", "xpassed"});
}

bool is_pytest_summary_line(std::string_view t) {
  if (!contains_any(t, {"passed", "failed", "error", "skipped", "warnings", "no tests ran"})) return false;
  if (t.starts_with("=")) return true;
  // The form without "=" rules, "1 failed, 2 passed in 0.12s", is split at commas and each piece
  // must be a count. That keeps out prose such as "error in setup", whose first word is no number.
  if (!contains(t, " in ")) return false;
  size_t start = 0;
  while (true) {
    size_t comma = t.find(',', start);
    std::string_view piece = trim(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty() || !(piece == "no tests ran" || is_count_piece(piece))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool is_pytest_block_start(std::string_view t) {
  return (t.starts_with("_") && t.ends_with("_") && contains(t, "test")) ||
         starts_with_any(t, {"E   ", "ERROR at ", "FAILED "});
}

// Recognises verbose lines such as "tests/a.py::test_x PASSED". FAILED and ERROR are not in the
// list, so a failing test's line is not taken for noise.
bool has_pytest_status_word(std::string_view t) {
  if (!contains(t, "::")) return false;
  for (std::string_view word : split_white_space(t)) {
    if (word == "PASSED" || word == "SKIPPED" || word == "XPASS" || word == "XFAIL") return true;
  }
  return false;
}

bool is_pytest_noise_line(std::string_view t) {
  return t.empty() || contains(t, "test session starts") ||
         starts_with_any(t, {"collecting ", "collected ", "rootdir:", "configfile:", "plugins:", "platform ",
                             "cachedir:"}) ||
         has_pytest_status_word(t) || t.find_first_not_of(".EFSXfsx") == std::string_view::npos;
}

// Blanks are not allowed, so the "_ _ _ _" line pytest prints between traceback entries is no rule
// and leaves the failure block open.
bool is_rule_line(std::string_view t) {
  // Counted in characters; rule characters are single bytes, so bytes do.
  return t.size() >= 6 && t.find_first_not_of("-=_") == std::string_view::npos;
}

bool is_format_verdict(std::string_view t) {
  return starts_with_any(t, {"Would reformat:", "Would format:", "Reformatted:"}) ||
         contains_any(t, {" file would be reformatted", " files would be reformatted", " file reformatted",
                          " files reformatted", " file left unchanged", " files left unchanged",
                          " file already formatted", " files already formatted"});
}

bool is_section_title(std::string_view t) {
  return contains_any(t, {"short test summary info", "warnings summary"});
}

std::string ruff_format(std::string_view s) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (!t.empty() && is_format_verdict(t)) put_line(kept, line);
  }
  // Output without a single verdict, such as an error message, is shown cut rather than replaced
  // by nothing.
  return has_nonblank_line(kept) ? kept : head_tail_lines(s, 80, 80);
}

// The open flag marks a failure block. A test header, an "E   " line or a "FAILED " line opens it;
// a rule, a section title or a summary line closes it. Inside, everything but noise is kept;
// outside, only "ERROR " lines are.
std::string pytest_failures(std::string_view s) {
  std::string kept;
  bool open = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    // Asked first because a title or summary has to be kept whether or not a block is open, and
    // has to end that block.
    if (is_section_title(t) || is_pytest_summary_line(t)) {
      put_line(kept, line);
      open = false;
    } else if (t.empty()) {
      continue;
    } else if (is_pytest_block_start(t)) {
      put_line(kept, line);
      open = true;
    } else if (open) {
      if (is_rule_line(t)) {
        open = false;
      } else if (!is_pytest_noise_line(t)) {
        put_line(kept, line);
      }
    } else if (t.starts_with("ERROR ")) {
      put_line(kept, line);
    }
  }
  return has_nonblank_line(kept) ? kept : head_tail_lines(s, 80, 80);
}

std::string pytest_success(std::string_view s) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (is_pytest_summary_line(t) || is_section_title(t) || !is_pytest_noise_line(t)) put_line(kept, line);
  }
  // The fallback after a success asks for no head lines and 20 tail lines, as a passing run needs
  // less context than the 80 and 80 of a failure.
  return has_nonblank_line(kept) ? kept : head_tail_lines(s, 0, 20);
}

// Compares whole words, so "ruff check --output-format json" is not mistaken for the formatter.
bool command_has_word(std::string_view command, std::string_view word) {
  for (std::string_view w : split_white_space(command)) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

bool python_has_filter(std::string_view program, Subcommand subcommand) {
  // The tools qualify by themselves, while an interpreter qualifies only when its subcommand is
  // one of them, so the output of an ordinary script is not claimed.
  if (program == "ruff" || program == "mypy" || program == "pytest") return true;
  if (program == "py" || program == "python" || program == "python3") return is_python_tool(subcommand);
  return false;
}

MinimizeOutcome filter_python(const FilterContext& context, std::string_view output, int32_t exit_code) {
  // Stays empty when neither the program nor the subcommand is a known tool; the text then passes
  // with only its ANSI codes removed.
  std::string_view tool;
  if (is_python_tool(context.program)) {
    tool = context.program;
  } else if ((context.program == "py" || context.program == "python" || context.program == "python3") &&
             is_python_tool(context.subcommand)) {
    tool = *context.subcommand;
  }
  std::string s = strip_ansi(output);
  std::string result;
  if (tool == "mypy") {
    result = group_lint_output("mypy", s, exit_code);
  } else if (tool == "ruff") {
    // When ruff runs as a module, the subcommand is "ruff" itself, so "format" has to be looked
    // for among the words of the command.
    if (context.subcommand == "format" || command_has_word(context.command, "format")) {
      result = ruff_format(s);
    } else {
      result = group_lint_output("ruff", s, exit_code);
    }
  } else if (tool == "pytest") {
    result = exit_code != 0 ? pytest_failures(s) : pytest_success(s);
  } else {
    result = std::move(s);
  }
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer
