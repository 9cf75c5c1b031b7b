// Shrinks cmake, ctest, ninja and GoogleTest-style test binary output: probes,
// progress and per-test chatter go; errors and failure blocks stay.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Picks the tool behind a command and reduces its output to the lines that matter. The entry
// function strips ANSI codes, takes the tool from the program name or else from the first
// recognised word of the command, and runs either the stateless line filter for cmake, ctest and
// ninja or the block-tracking one for GoogleTest-style binaries. A shared last step collapses
// repeats, caps the length and fills in when nothing was kept. The line helpers work on views into
// the stripped text, which has to outlive them.
bool ends_with_test_suffix(std::string_view name) {
  return name.ends_with("_test") || name.ends_with("_tests") || name.ends_with("-test") || name.ends_with("-tests");
}

// Matches substrings without regard to case, so a path such as "src/error_page.cc" counts as well
// as a real diagnostic. The filters accept such extra lines as the price of not losing an error.
bool is_build_error_line(std::string_view line) {
  return contains_any(ascii_lower(line),
                      {"error", "failed", "failure", "warning", "undefined reference", "build stopped", "fatal"});
}

bool cmake_drop(std::string_view t) {
  return starts_with_any(t, {"-- Detecting ", "-- Check for ", "-- Looking for ", "-- Performing Test ", "-- Found ",
                             "-- Configuring done", "-- Generating done", "-- Build files have been written to:"}) ||
         (t.starts_with("[  ") && contains(t, "%] Built target ")) ||
         (t.starts_with("[") && contains_any(t, {"%] Building ", "%] Linking ", "%] Generating "}));
}

// Expects a trimmed line, because ctest indents its "Start" lines. "1/3 Test #1: parse ... Passed
// 0.01 sec" goes since it has both " Test #" and " Passed"; a failed test's line lacks the second
// and stays.
bool ctest_drop(std::string_view t) {
  return starts_with_any(t, {"Test project ", "Start ", "Use \"--rerun-failed"}) ||
         (contains(t, " Test #") && contains(t, " Passed")) || contains(t, " tests passed, 0 tests failed out of ");
}

bool ninja_drop(std::string_view t) {
  return t.starts_with("[") && contains_any(t, {"] Building ", "] Linking ", "] Generating ", "] CXX ", "] CC "});
}

std::string native_build_mode(std::string_view s, int32_t exit_code, NativeTool tool) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    bool keep;
    if (tool == NativeTool::Ninja && t == "ninja: no work to do.") {
      keep = true;
    } else if (exit_code != 0 && is_build_error_line(t)) {
      // Tested before the drop lists, so on a failing run "[3/10] Building CXX object error.o"
      // survives although ninja_drop would match it.
      keep = true;
    } else if (tool == NativeTool::Cmake) {
      keep = !cmake_drop(t);
    } else if (tool == NativeTool::Ctest) {
      keep = !ctest_drop(t);
    } else {
      keep = !ninja_drop(t);
    }
    // The tests look at the trimmed text, but the line is written with its indentation, which
    // compiler notes and source excerpts rely on.
    if (keep) put_line(kept, trim_end(line));
  }
  return kept;
}

// Walks the lines with one flag, in_failure. A failure line opens a block, everything after it is
// kept, and the next GoogleTest marker closes it.
std::string gtest_mode(std::string_view s, int32_t exit_code) {
  std::string kept;
  bool in_failure = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view u = trim_start(line);
    if (trim(u).empty()) {
      if (in_failure) kept.push_back('\n');
      continue;
    }
    // These markers come before the error test so that a test named "HandlesError" does not open a
    // block just by being run.
    if (starts_with_any(u, {"[ RUN      ]", "[       OK ]", "[==========]", "[----------"})) {
      in_failure = false;
    } else if (starts_with_any(u, {"[  PASSED  ]", "[  FAILED  ]", "[  SKIPPED ]"})) {
      // A "[  FAILED  ]" line also contains an error word, so it must be caught here: it is kept,
      // but it ends the block instead of opening one.
      put_line(kept, trim_end(line));
      in_failure = false;
    } else if (contains(u, ": Failure") ||
               starts_with_any(u, {"[  FATAL   ]", "[  ERROR   ]", "unknown file: Failure"}) ||
               is_build_error_line(u)) {
      put_line(kept, trim_end(line));
      in_failure = true;
    } else if (in_failure) {
      put_line(kept, trim_end(line));
    } else if (exit_code != 0) {
      size_t colon = u.find(':');
      // Outside a block, a failing run keeps only lines whose first colon is followed by a digit:
      // "a.cc:42: note" passes, "note: a.cc:42" does not. The size check guards a colon at the end
      // of the line.
      if (colon != std::string_view::npos && colon + 1 < u.size() && u[colon + 1] >= '0' && u[colon + 1] <= '9') {
        put_line(kept, trim_end(line));
      }
    }
  }
  return kept;
}

std::string_view ok_label(NativeTool tool) {
  switch (tool) {
    case NativeTool::Cmake: return "cmake: ok";
    case NativeTool::Ctest: return "ctest: ok";
    case NativeTool::Ninja: return "ninja: ok";
    case NativeTool::Gtest: break;
  }
  return "gtest: ok";
}

std::string finish_native_build(std::string_view kept, std::string_view s, int32_t exit_code, std::string_view label) {
  std::string c = collapse_repeated_lines(kept);
  if (!trim(c).empty()) return head_tail_lines(c, 120, 80);
  // Nothing was kept although the command failed, so the unfiltered text is shown instead of
  // hiding the failure behind an "ok" label.
  if (exit_code != 0) return head_tail_lines(s, 120, 80);
  return std::string(label);
}

}  // namespace

// Accepts the two runner names, a test suffix, or the extension "test" in either case:
// "build/foo.test" gives "foo.test" and then "test". A leading dot is no extension, so ".test" is
// refused.
bool is_test_binary(std::string_view program) {
  if (program == "gtest" || program == "gtest-parallel" || ends_with_test_suffix(program)) return true;
  size_t slash = program.rfind('/');
  std::string_view last = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (last == "..") return false;
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_lower(last.substr(dot + 1)) == "test";
}

std::optional<NativeTool> native_tool_of_word(std::string_view word) {
  size_t slash = word.rfind('/');
  std::string name = ascii_lower(slash == std::string_view::npos ? word : word.substr(slash + 1));
  if (name == "cmake") return NativeTool::Cmake;
  if (name == "ctest") return NativeTool::Ctest;
  if (name == "ninja") return NativeTool::Ninja;
  if (is_test_binary(name)) return NativeTool::Gtest;
  return std::nullopt;
}

MinimizeOutcome filter_native_build(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::optional<NativeTool> tool;
  if (context.program == "cmake") {
    tool = NativeTool::Cmake;
  } else if (context.program == "ctest") {
    tool = NativeTool::Ctest;
  } else if (context.program == "ninja") {
    tool = NativeTool::Ninja;
  } else if (is_test_binary(context.program)) {
    tool = NativeTool::Gtest;
  } else {
    // Covers a tool started through something else, as in "cd build && ninja". The first word that
    // names a tool wins, even if it is only an argument.
    for (std::string_view word : split_command_line(context.command)) {
      if ((tool = native_tool_of_word(word))) break;
    }
  }
  if (!tool) return filter_outcome(output, head_tail_lines(s, 120, 80));
  std::string kept = *tool == NativeTool::Gtest ? gtest_mode(s, exit_code) : native_build_mode(s, exit_code, *tool);
  return filter_outcome(output, finish_native_build(kept, s, exit_code, ok_label(*tool)));
}

}  // namespace vorn::shell::minimizer
