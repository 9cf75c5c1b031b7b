// Shrinks cargo output by subcommand: builds lose their status lines, fetches
// their progress, passing test runs become one line, failing ones keep their
// failure report, nextest runs keep failing tests and the summary.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Leading blanks are ignored because cargo right-aligns these verbs. The test sees only the start
// of a line, so a program's own "Running " line would match too; run_output therefore keeps
// program output away from it.
bool is_cargo_status_line(std::string_view line) {
  return starts_with_any(trim_start(line), {"Compiling ", "Checking ", "Fresh ", "Finished ", "Documenting ",
                                            "Running ", "Downloading ", "Downloaded ", "Locking ", "Updating "});
}

// Narrower than is_cargo_status_line: "Updating", "Locking" and "Finished" lines survive, since
// for commands such as update they tell what was done.
bool is_cargo_build_progress_line(std::string_view line) {
  return starts_with_any(trim_start(line), {"Downloaded ", "Downloading ", "Compiling ", "Checking ", "Fresh "});
}

std::string summarize_cargo_fmt_output(std::string_view s) {
  return head_tail_lines(group_lines(collapse_repeated_lines(s), 20), 80, 40);
}

// Status lines go first, so that grouping, collapsing and the limit of 120 head and 60 tail lines
// are spent on diagnostics.
std::string summarize_cargo_build_output(std::string_view s) {
  return head_tail_lines(collapse_repeated_lines(group_lines(drop_lines_where(s, {is_cargo_status_line}), 20)), 120,
                         60);
}

std::string fetch_shrink(std::string_view s) {
  return head_tail_lines(collapse_repeated_lines(drop_lines_where(s, {is_cargo_build_progress_line})), 80, 40);
}

bool quiet_run(std::string_view command) {
  for (std::string_view word : split_white_space(command)) {
    if (word == "-q" || word == "--quiet") return true;
  }
  return false;
}

// cargo's own lines end with "Running `target/...`"; what follows is the
// program's output and is handed on as it came.
std::string run_output(std::string_view s, std::string_view command) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    size_t next = end == std::string_view::npos ? s.size() : end + 1;
    // The first such line is the border, so a similar line printed later by the program stays in
    // its output. In "Compiling app\nRunning `x`\nhi\n" the second line starts at 14 and next
    // becomes 26, which leaves "hi\n" untouched. If the border line has no newline, the remainder
    // is empty.
    if (trim_start(s.substr(pos, next - pos)).starts_with("Running `")) {
      return summarize_cargo_build_output(s.substr(0, next)) + std::string(s.substr(next));
    }
    pos = next;
  }
  // Without that line either the build failed before anything ran, or a
  // quiet run printed only the program's output.
  if (quiet_run(command)) return std::string(s);
  return summarize_cargo_build_output(s);
}

struct Tallies {
  uint64_t suites = 0, passed = 0, failed = 0, ignored = 0, measured = 0, filtered = 0, warnings = 0;
  std::optional<std::string> duration;
};

// Called only after exit code 0, so just "ok" result lines are added up, across all suites. " 3
// passed; 0 failed; 1 ignored; 0 measured; 2 filtered out; finished in 0.01s" becomes "cargo test:
// 3 passed (1 suite, 1 ignored, 2 filtered, 0.01s)".
std::string test_summary(std::string_view s) {
  Tallies tally;
  constexpr std::string_view kResult = "test result: ok.";
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.starts_with(kResult)) {
      ++tally.suites;
      std::string_view rest = t.substr(kResult.size());
      size_t start = 0;
      while (start <= rest.size()) {
        size_t semi = rest.find(';', start);
        std::string_view piece = trim(rest.substr(start, semi == std::string_view::npos ? rest.npos : semi - start));
        while (piece.ends_with(".")) piece.remove_suffix(1);
        size_t blank = piece.find(' ');
        if (piece.starts_with("finished in ")) {
          // The 12 skipped characters are the length of "finished in ", which leaves the time with
          // its unit. This case comes before the count case because the piece also contains a
          // blank.
          tally.duration = std::string(piece.substr(12));
        } else if (blank != std::string_view::npos) {
          std::string_view word = piece.substr(blank + 1);
          // A piece whose first word is not a number is passed over, so unexpected text on the
          // line changes no total.
          auto n = parse_count(piece.substr(0, blank));
          if (n) {
            if (word == "passed") tally.passed += *n;
            if (word == "failed") tally.failed += *n;
            if (word == "ignored") tally.ignored += *n;
            if (word == "measured") tally.measured += *n;
            if (word == "filtered out") tally.filtered += *n;
          }
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
    } else if (contains(t, " generated ") && t.ends_with(" warnings")) {
      // Takes the last word before " warnings": "warning: `app` (lib) generated 3 warnings" is cut
      // to end in "generated 3", and 3 is added.
      std::string_view before = trim_end(t.substr(0, t.rfind(" warnings")));
      size_t blank = before.rfind(' ');
      if (auto n = parse_count(blank == std::string_view::npos ? before : before.substr(blank + 1))) {
        tally.warnings += *n;
      }
    }
  }
  // Without a result line there is nothing to total, so the output is kept apart from the lines of
  // passing tests.
  if (tally.suites == 0) {
    std::string kept;
    for (std::string_view line : split_lines(s)) {
      std::string_view u = trim_start(line);
      if (!(u.starts_with("test ") && u.ends_with("... ok"))) put_line(kept, line);
    }
    return kept;
  }
  std::string out = "cargo test: ";
  // When no test ran or all were filtered out, "ok" stands in for "0 passed". The counts added
  // below are likewise left out when zero.
  out += tally.passed ? std::to_string(tally.passed) + " passed" : "ok";
  out += " (";
  out += tally.suites == 1 ? std::string("1 suite") : std::to_string(tally.suites) + " suites";
  auto part = [&](uint64_t n, std::string_view what) {
    if (n) out += ", " + std::to_string(n) + " " + std::string(what);
  };
  part(tally.failed, "failed");
  part(tally.ignored, "ignored");
  part(tally.measured, "measured");
  part(tally.filtered, "filtered");
  part(tally.warnings, "warnings");
  if (tally.duration) out += ", " + *tally.duration;
  out += ")\n";
  return out;
}

// The first failure marker opens the report and nothing closes it, so everything from there to the
// end is kept without a length limit. Before it only the "running" lines survive, which drops the
// tests that passed earlier.
std::string failure_report(std::string_view s) {
  std::string kept;
  bool in_report = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view u = trim_start(line);
    if (starts_with_any(u, {"failures:", "---- ", "error:", "error[", "thread '", "test result: FAILED"})) {
      in_report = true;
      put_line(kept, line);
    } else if (in_report || u.starts_with("running ")) {
      put_line(kept, line);
    }
  }
  // With no marker and no "running" line the tests probably never started, so the text is
  // shortened as build output.
  return kept.empty() ? summarize_cargo_build_output(s) : kept;
}

// A nextest result line: an upper-case status word (after "TRY n " on a
// retry), then its "[ time ]" bracket, as in "SIGSEGV [   0.010s] app t".
std::optional<std::string_view> nextest_status(std::string_view t) {
  auto words = split_white_space(t);
  size_t i = 0;
  // "TRY 2 FAIL [   0.010s] app t" has its status at index 2 and the bracket at index 3. The next
  // check makes sure both words exist before they are read.
  if (words.size() >= 3 && words[0] == "TRY" && is_ascii_digits(words[1])) i = 2;
  if (i + 1 >= words.size()) return std::nullopt;
  std::string_view status = words[i];
  if (status.size() < 2) return std::nullopt;
  for (char c : status) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  // The bracket tells a result line from captured output that merely starts with a capitalised
  // word, such as "ERROR something".
  if (!words[i + 1].starts_with("[")) return std::nullopt;
  return status;
}

// Walks the lines with one switch, in_failure: a failing result turns it on, the summary turns it
// off, and lines that no earlier test claims are kept only while it is on. The cancel notice and
// the summary are held back and added at the end, wherever they stood.
std::string nextest_report(std::string_view s) {
  std::string kept;
  bool in_failure = false;
  bool cancelled = false;
  std::optional<std::string_view> summary;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (is_cargo_status_line(t) || t.starts_with("PASS ") || t.starts_with("────") || t.starts_with("Starting ")) {
      continue;
    }
    if (t.starts_with("Summary [")) {
      // This is a view into s, which outlives the loop; a later summary line would replace it.
      summary = t;
      in_failure = false;
      continue;
    }
    if (t.starts_with("Cancelling")) {
      cancelled = true;
      continue;
    }
    // Every finished test that did not pass or skip (FAIL, SIGSEGV, TIMEOUT,
    // LEAK, ...) opens a block with its captured output. SLOW only says a
    // test is still running.
    if (auto status = nextest_status(t); status && *status != "PASS" && *status != "SKIP" && *status != "SLOW") {
      put_line(kept, t);
      in_failure = true;
      continue;
    }
    // Catches a FAIL line without a time bracket, which nextest_status does not recognise.
    if (t.starts_with("FAIL ")) {
      put_line(kept, t);
      in_failure = true;
      continue;
    }
    if (!in_failure || t.starts_with("error: test run failed")) continue;
    put_line(kept, line);
  }
  if (cancelled) kept += "Cancelling due to test failure\n";
  if (summary) put_line(kept, *summary);
  // Nothing is kept when the build broke before any test ran, because compiler errors open no
  // block. The whole text is then shortened instead, so those errors still show.
  return kept.empty() ? fetch_shrink(s) : kept;
}

}  // namespace

// Each word here has a branch of its own in filter_cargo. A word added only here would reach the
// final branch there, which just removes escapes.
bool cargo_has_filter(Subcommand subcommand) {
  if (!subcommand) return false;
  static constexpr std::string_view kWords[] = {"fmt",    "doc",     "run",     "test",    "tree",
                                                "build",  "check",   "bench",   "clippy",  "update",
                                                "nextest", "install", "publish", "metadata"};
  for (std::string_view w : kWords) {
    if (w == *subcommand) return true;
  }
  return false;
}

MinimizeOutcome filter_cargo(const FilterContext& context, std::string_view output, int32_t exit_code) {
  Subcommand sub = context.subcommand;
  // Must come before any rewriting: cargo metadata prints JSON for other programs to parse, and
  // dropping or folding lines would break it.
  if (sub == "metadata") return passthrough_outcome(output);
  std::string s = strip_ansi(output);
  std::string result;
  if (sub == "fmt") {
    result = summarize_cargo_fmt_output(s);
  } else if (sub == "run") {
    result = run_output(s, context.command);
  } else if (sub == "doc" || sub == "build" || sub == "check" || sub == "clippy") {
    result = summarize_cargo_build_output(s);
  } else if (sub == "tree" || sub == "install" || sub == "publish" || sub == "update") {
    result = fetch_shrink(s);
  } else if (sub == "test" || sub == "bench") {
    // Only test and bench depend on the exit code; a failing run needs its report, since
    // test_summary adds up "ok" results only.
    result = exit_code == 0 ? test_summary(s) : failure_report(s);
  } else if (sub == "nextest") {
    result = nextest_report(s);
  } else {
    result = std::move(s);
  }
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer
