// Family filters for test runners, package managers, Ruby, bun, Go, Python,
// dotnet, web builds, lint, native builds and cargo: golden fixtures (real
// tool output where the tool runs here, documented formats elsewhere) plus
// tables for each filter's limits, one case at the limit and one past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/minimize.hpp"
#include "vorn-shell/minimizer/state.hpp"
#include "vorn-shell/tests/filter_fixture.hpp"

using namespace vorn::shell::minimizer;
using namespace vorn::shell::minimizer::fixture;
namespace fs = std::filesystem;

namespace {

// Drops everything but the text of the outcome. Checks on the changed flag or the byte counts need
// run_filter itself, because two outcomes with equal text look the same from here.
std::string filtered(std::string_view command, std::string_view output, int32_t exit_code) {
  return run_filter(command, output, exit_code).text;
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The parameter is the name of a fixture folder. It is held as a plain pointer, so values passed
// in must outlive the tests, as string literals do.
class BuildToolGoldenFixtures : public ::testing::TestWithParam<const char*> {};

// Each case: NAME.cmd (command line, exit code), NAME.in, NAME.out.
TEST_P(BuildToolGoldenFixtures, MatchExpectedOutput) {
  // VORN_SHELL_TEST_FIXTURES has to be defined by the build as the fixture root. The left operand
  // must already be a path, since two plain strings cannot be joined with the slash operator.
  check_golden_folder(fs::path(VORN_SHELL_TEST_FIXTURES) / "minimizer" / GetParam());
}

// Every name becomes a separate test, so one broken folder is reported without hiding the others.
// A new fixture folder is not picked up until its name is listed here. The lint_grouper folder
// stays out because its cases use .tool files and have their own test.
INSTANTIATE_TEST_SUITE_P(Families, BuildToolGoldenFixtures,
                         ::testing::Values("js_runners", "package_manager", "ruby", "bun", "go", "python", "dotnet",
                                           "web_build", "lint", "native_build", "cargo"));

// Lint tools that are usually run on named files (shellcheck, yamllint) reach
// the grouper from other filters rather than from their own command line:
// NAME.tool holds the tool name and the exit code.
TEST(LintGrouper, MatchesExpectedOutput) {
  fs::path dir = fs::path(VORN_SHELL_TEST_FIXTURES) / "minimizer" / "lint_grouper";
  // Just the presence of the variable counts, so even an empty value turns on update mode. In that
  // mode the .out files are rewritten and nothing is compared, so the test says nothing about
  // whether the new output is right; the changed files have to be read by hand.
  bool update = std::getenv("VORN_UPDATE_GOLDEN") != nullptr;
  // Counts the cases so that a folder without .tool files cannot pass as a loop that never ran. A
  // folder that does not exist fails earlier, as the directory iterator throws.
  int seen = 0;
  for (auto& entry : fs::directory_iterator(dir)) {
    // The .tool file drives a case; its .in and .out neighbours are found from its name and
    // skipped when the iterator reaches them.
    if (entry.path().extension() != ".tool") continue;
    ++seen;
    // Adds the fixture's name to any failure reported in this turn of the loop; the comparison
    // below would otherwise not say which file it came from.
    SCOPED_TRACE(entry.path().filename().string());
    std::istringstream spec(read_file(entry.path()));
    std::string tool, code;
    std::getline(spec, tool);
    // The exit code is the second line of the file. If it is absent or not a number, std::stoi
    // throws and the test fails, rather than running the case with exit code 0.
    std::getline(spec, code);
    // replace_extension changes the path in place, and the directory entry hands out a const
    // reference, so a copy is made first.
    std::string got = group_lint_output(tool, read_file(fs::path(entry.path()).replace_extension(".in")), std::stoi(code));
    fs::path out = fs::path(entry.path()).replace_extension(".out");
    if (update) {
      // Binary mode stops newline translation on platforms that do it, so the golden file holds
      // exactly the bytes the grouper returned. The temporary stream is flushed and closed at the
      // end of this statement.
      std::ofstream(out, std::ios::binary) << got;
    } else {
      EXPECT_EQ(got, read_file(out));
    }
  }
  EXPECT_GT(seen, 0);
}

// Filters reached only through a router that has_builtin_filter would not
// accept for this command line get their context built by hand.
MinimizeOutcome run_family(MinimizeOutcome (*filter)(const FilterContext&, std::string_view, int32_t),
                           std::string_view command, std::string_view output, int32_t exit_code) {
  // One default state serves every call. It is static and const, so it outlives each context built
  // below and no test can alter it for the next.
  static const MinimizerState state;
  auto id = identify_command(command);
  // ASSERT_TRUE cannot be used here because it returns without a value. The function therefore
  // carries on after a failed parse, with an empty program name and no subcommand, and the failed
  // expectation still marks the test as failed.
  EXPECT_TRUE(id.has_value()) << command;
  std::optional<std::string_view> sub;
  // Rewraps the subcommand as a view. The parsed command must stay alive until the filter returns,
  // which it does as a local of this function.
  if (id && id->subcommand) sub = *id->subcommand;
  FilterContext context{id ? std::string_view(id->program) : "", command, state, sub, nullptr};
  return filter(context, output, exit_code);
}

// A limit case: the filter's output for `input`, and what must hold of it.
struct LimitCase {
  // Printed when the case fails. It is the one thing that identifies a row, so it should be unique
  // within its table.
  const char* what;
  const char* command;
  int32_t exit_code;
  // Owned text, since many inputs are joined together while the table is being built and a view of
  // them would dangle.
  std::string input;
  std::optional<std::string> expected;  // exact result; kSame: the input unchanged
};

// An empty optional, which check_limits reads as "expect the input back". It differs from an
// expected empty string, which means that the filter dropped everything.
const std::optional<std::string> kSame;

// Uses EXPECT, so a failing row does not stop the rows after it. Only the text is compared: a
// kSame row would also pass for an outcome wrongly flagged as changed, which OddInputKeepsTheFrame
// checks instead.
void check_limits(const std::vector<LimitCase>& cases) {
  for (const LimitCase& c : cases) {
    std::string got = filtered(c.command, c.input, c.exit_code);
    EXPECT_EQ(got, c.expected ? *c.expected : c.input) << c.what;
  }
}

// The marker a cut leaves behind, with its newline. The wording has no singular form, so one
// dropped line reads "… 1 lines omitted …".
std::string omitted(int n) { return "… " + std::to_string(n) + " lines omitted …\n"; }

// The first `head` and last `tail` lines of numbered(total, prefix) around the marker.
std::string head_tail(int total, int head, int tail, const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= head; ++i) out += prefix + std::to_string(i) + "\n";
  out += omitted(total - head - tail);
  for (int i = total - tail + 1; i <= total; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Checks which lines of a failing run survive after a FAIL line, what ends such a block, and what
// is left when nothing is recognised. The budget belongs to the block: 15 plain lines after the
// FAIL line come back as 11.
TEST(JsTestRunnerFilter, FailureBlockKeepsElevenLinesAndDetailsRenewIt) {
  std::string plain = numbered(15, "plain ");
  std::string kept11 = "FAIL src/b.test.ts\n" + numbered(11, "plain ");
  // Three lines spend part of the budget before the stack frame, and 12 follow it. Exactly 11 of
  // those 12 must survive. Without a renewal fewer would remain, and if the unused 8 were added to
  // a fresh 11, all 12 would.
  std::string renewed = "FAIL src/b.test.ts\n" + numbered(3, "a ") + "    at Object.<anonymous> (b.test.ts:5:3)\n" +
                        numbered(12, "b ");
  std::string renewed_kept = "FAIL src/b.test.ts\n" + numbered(3, "a ") +
                             "    at Object.<anonymous> (b.test.ts:5:3)\n" + numbered(11, "b ");
  check_limits({
      {"budget of 11 lines", "jest", 1, "FAIL src/b.test.ts\n" + plain, kept11},
      {"a detail line renews the budget", "jest", 1, renewed, renewed_kept},
      {"blank lines cost nothing", "jest", 1, "FAIL x\n" + std::string(20, '\n') + numbered(12, "p "),
       "FAIL x\n" + std::string(20, '\n') + numbered(11, "p ")},
      {"a passing line closes the block", "jest", 1, "FAIL x\n  ✓ later pass\nafter\n", "FAIL x\n"},
      {"a passing line that is also a detail stays", "jest", 1, "FAIL x\n ✓ renders b.test.ts\n",
       "FAIL x\n ✓ renders b.test.ts\n"},
      {"summary lines close the block", "jest", 1, "FAIL x\nFailed Tests: 2\nafter\n", "FAIL x\nFailed Tests: 2\n"},
      {"vitest's count line", "vitest run", 1, "noise\n      Tests  2 failed | 4 passed (6)\nTests are slow\n",
       "      Tests  2 failed | 4 passed (6)\n"},
      {"count summary", "jest", 1, "noise\n  3 passed (2.1s)\n  3 tests passed\n", "  3 passed (2.1s)\n"},
      // Any thrown error's name starts a failure, not only the three common ones.
      {"error names open a block", "jest", 1, "Tests: 1 failed\nRangeError: too far\n    at f (a.js:1:1)\nx\n",
       "Tests: 1 failed\nRangeError: too far\n    at f (a.js:1:1)\nx\n"},
      {"only capitalised names ending in Error", "jest", 1, "Tests: 1 failed\nmyError: x\nErrors: 2\n",
       "Tests: 1 failed\n"},
      {"crash of 160 lines stays whole", "jest", 1, numbered(160, "crash "), kSame},
      {"crash of 161 lines is cut", "jest", 1, numbered(161, "crash "), head_tail(161, 80, 80, "crash ")},
      {"20 passing lines stay", "jest", 0, numbered(20, "✓ t"), kSame},
      {"21 passing lines give the tail", "jest", 0, numbered(21, "✓ t"), omitted(1) + numbered(21, "✓ t").substr(numbered(1, "✓ t").size())},
      {"success mode drops passing lines", "vitest run", 0, " PASS  a\n ✓ adds (3 ms)\n ○ skipped\n RUN  /r\nTests: 4 passed\nother",
       "Tests: 4 passed\nother\n"},
  });
}

// These calls go to filter_npx directly and show that the routing depends on the command line: the
// first command names eslint, so its output is grouped as lint although jest comes later in the
// same line.
TEST(JsTestRunnerFilter, NpxRoutesByTheToolItStarts) {
  std::string lint = "src/a.ts(1,1): error TS1: x\n";
  EXPECT_TRUE(has(run_family(filter_npx, "npx eslint . && npx jest", lint, 1).text, "1 diagnostics in 1 files"));
  EXPECT_EQ(run_family(filter_npx, "pnpm dlx vitest run", " ✓ a\nTests: 1 passed\n", 0).text, "Tests: 1 passed\n");
  // An unknown tool must come back as a passthrough with the changed flag unset, even though its
  // output holds a check-mark line that the test runner filter would drop.
  MinimizeOutcome other = run_family(filter_npx, "npx cowsay hi", " ✓ a\n", 0);
  EXPECT_FALSE(other.changed);
  EXPECT_EQ(other.filter, "passthrough");
}

TEST(PackageManagerFilter, Limits) {
  // The extra line makes 201 lines, one more than the limit that cuts the plain case below. The
  // audit result therefore has to switch the cut off, not merely survive it.
  std::string audit = numbered(200, "line ") + "found 0 vulnerabilities\n";
  // The limit of 200 is a head of 120 plus a tail of 80. Several rows feed the same kind of line
  // to different tools: "Collecting requests" goes under poetry but stays under pip3, and
  // "Successfully installed x" stays under npm. In the blank-run row a line of spaces counts as
  // blank, and the spaces after "b" are trimmed.
  check_limits({
      {"200 kept lines stay", "npm install", 0, numbered(200, "line "), kSame},
      {"201 kept lines are cut", "npm install", 0, numbered(201, "line "), head_tail(201, 120, 80, "line ")},
      {"an audit line keeps them all", "npm install", 0, audit, kSame},
      {"funding survives, chatter goes", "npm install", 0,
       "added 10 packages in 2s\nnpm warn deprecated glob\n3 packages are looking for funding\n",
       "3 packages are looking for funding\n"},
      {"progress is case-sensitive", "npm install", 0, "Downloading: foo\nProgress: resolved 10\nprogress: x\n",
       "progress: x\n"},
      {"pip group only", "pip3 install x", 0, "Collecting requests\ndownloading foo\n", kSame},
      {"pip drops its chatter", "poetry add x", 0, "Collecting requests\ndownloading foo\nkept\n", "kept\n"},
      {"brew installing", "brew install x", 1, "==> Pouring bar\nInstalling baz\nInstalling baz failed: error 1\n",
       "Installing baz failed: error 1\n"},
      {"failure words win on failure", "npm install", 1,
       "npm ERR! code E404\nBuild FAILED\nadded 10 packages in 2s\nSuccessfully installed x\n",
       "npm ERR! code E404\nBuild FAILED\nSuccessfully installed x\n"},
      {"blank runs fold, trailing blanks go", "npm ci", 0, "a\n\n  \nb  \n", "a\n\nb\n"},
      {"spinner frames", "npm ci", 0, "⠁⠂ ⠄\n⠋ building\n", "⠋ building\n"},
      // Only the banner form is dropped, not a code frame that starts with ">"
      // and happens to hold an "@".
      {"script banners", "npm run build", 1,
       "> @scope/app@1.2.0 build /home/dev/app\n> app@1.2.0-rc.1 test\n> tsc\n    > 3 |   expect(u).toBe('bob@example.com');\n> see @mention\n",
       "> tsc\n    > 3 |   expect(u).toBe('bob@example.com');\n> see @mention\n"},
  });
  // Dropping every line is a valid result here. Empty text alone could be mistaken for a command
  // that printed nothing, so the changed flag is checked as well, which check_limits does not do.
  MinimizeOutcome all_dropped = run_filter("npm install", "added 2 packages in 1s\n", 0);
  EXPECT_TRUE(all_dropped.changed);
  EXPECT_EQ(all_dropped.text, "");
}

TEST(RubyFilter, Limits) {
  // Two hundred nested arrays are valid JSON but deeper than the filter will parse. The input then
  // takes the text path, which shows in the newline added at the end.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // The JSON row with frames mixes a failed example, a passed one and the bare number 7, and only
  // the failed one may be printed. Its location appears twice in the result, first from file_path
  // and line_number and then from the backtrace, where the gem frame is dropped. A negative
  // example count falls back to the fixed summary text.
  check_limits({
      {"rspec text without markers: 160 lines", "rspec", 1, numbered(160, "boot "), kSame},
      {"rspec text without markers: 161 lines", "rspec", 1, numbered(161, "boot "), head_tail(161, 80, 80, "boot ")},
      {"minitest without markers: 161 lines", "rake test", 1, numbered(161, "x "), head_tail(161, 80, 80, "x ")},
      {"json summary object", "rspec --format json", 0, R"({"summary":{"example_count":5,"failure_count":0}})",
       "5 examples, 0 failures\n"},
      {"json summary without counts", "rspec --format json", 0, R"({"summary":{"example_count":-1}})",
       "RSpec JSON summary\n"},
      {"json nested too deeply is read as text", "rspec", 0, deep, deep + "\n"},
      {"json example with frames", "rspec --format json", 1,
       R"({"summary_line":"3 examples, 1 failure","examples":[{"status":"failed","full_description":"Foo works",)"
       R"("file_path":"./spec/foo_spec.rb","line_number":10,"exception":{"class":"RuntimeError","message":"boom",)"
       R"("backtrace":["/gems/rspec-core/x.rb:1","./spec/foo_spec.rb:10"]}},{"status":"passed"},7]})",
       "3 examples, 1 failure\nFAILED: Foo works\n./spec/foo_spec.rb:10\nRuntimeError\nboom\n./spec/foo_spec.rb:10\n"},
      {"minitest success", "rails test", 0,
       "Run options: --seed 42\n..F.E.S\n# Running:\nFinished in 0.001s, 1000 runs/s.\n\n"
       "7 runs, 7 assertions, 1 failures, 1 errors, 1 skips\n",
       "# Running:\n7 runs, 7 assertions, 1 failures, 1 errors, 1 skips\n"},
  });
  // A server is not a test run, so its lines are not selected as test output; the escape sequences
  // are still removed.
  EXPECT_EQ(run_family(filter_ruby, "rails server", "\x1b[1mBooting\x1b[0m\n", 0).text, "Booting\n");
}

TEST(GoFilter, Limits) {
  // Builds a report of n issues, all in a.go at column 2, with the line number equal to the
  // issue's index so that each expected line can be worked out from its position.
  auto issues = [](int n) {
    std::string json = R"({"Issues":[)";
    for (int i = 1; i <= n; ++i) {
      if (i > 1) json += ",";
      json += R"({"FromLinter":"vet","Text":"t)" + std::to_string(i) + R"(","Pos":{"Filename":"a.go","Line":)" +
              std::to_string(i) + R"(,"Column":2}})";
    }
    return json + "]}\n";
  };
  // Stops at 40 lines whatever n is, so listed(41) equals listed(40), and the caller adds the line
  // that counts the rest.
  auto listed = [](int n) {
    std::string out;
    for (int i = 1; i <= std::min(n, 40); ++i) out += "a.go:" + std::to_string(i) + ":2: t" + std::to_string(i) + " (vet)\n";
    return out;
  };
  std::string forty = "golangci-lint: 40 issues\n" + listed(40);
  // The heading counts all 41 issues while 40 are listed, so the heading and the "1 more" line
  // must agree.
  std::string forty_one = "golangci-lint: 41 issues\n" + listed(41) + "… 1 more issues\n";
  // In the vet rows the package line goes and the path moves into a heading, which leaves ":1:
  // bad" style remainders under it. In the JSON rows a failed test gives a FAIL line, a passed
  // package without a test name gives an "ok" line, and a "run" event gives nothing.
  check_limits({
      {"40 issues", "golangci-lint run", 1, issues(40), forty},
      {"41 issues", "golangci-lint run", 1, issues(41), forty_one},
      {"no issues", "golangci-lint run", 0, R"({"Issues":[]})", "golangci-lint: no issues found\n"},
      {"vet: 24 per file", "go vet ./...", 1, "# pkg\n" + numbered(24, "x.go:", ":1: bad"),
       "x.go:\n" + numbered(24, "  ", ":1: bad")},
      {"vet: 25 per file", "go vet ./...", 1, "# pkg\n" + numbered(25, "x.go:", ":1: bad"),
       "x.go:\n" + numbered(24, "  ", ":1: bad") + "  … 1 more\n"},
      {"go tool vet is left alone", "go tool vet ./...", 1, "x.go:1:1: bad\n\n", kSame},
      {"json events", "go test -json ./p", 1,
       R"({"Action":"fail","Package":"p","Test":"TestX"})"
       "\n"
       R"({"Action":"pass","Package":"p"})"
       "\n"
       R"({"Action":"run","Package":"p","Test":"TestY"})"
       "\n",
       "--- FAIL: TestX\nok\tp\n"},
  });
}

TEST(PythonFilter, Limits) {
  // Where every line is noise the filter does not return an empty text: 20 lines stay whole and 21
  // become a marker plus the last 20. The summary row separates real count lines from lookalikes:
  // "2 tests passed" has a word between number and status, "3 passed" has no time, and "1 passed,
  // in 2s" has a comma with nothing after it. In the block row the closing rule itself is dropped
  // too.
  check_limits({
      {"crash of 160 lines", "pytest", 1, numbered(160, "trace "), kSame},
      {"crash of 161 lines", "pytest", 1, numbered(161, "trace "), head_tail(161, 80, 80, "trace ")},
      {"all noise, 20 lines", "pytest", 0, numbered(20, "collected ", " items"), kSame},
      {"all noise, 21 lines", "pytest", 0, numbered(21, "collected ", " items"),
       omitted(1) + numbered(21, "collected ", " items").substr(numbered(1, "collected ", " items").size())},
      {"summary lines", "pytest", 1,
       "=== 1 failed, 2 passed in 0.12s ===\n1 failed, 2 passed in 0.12s\n2 tests passed in 0.1s\n3 passed\n"
       "0 passed, +1 error in 1s\n1 passed, in 2s\n",
       "=== 1 failed, 2 passed in 0.12s ===\n1 failed, 2 passed in 0.12s\n0 passed, +1 error in 1s\n"},
      {"a block runs to the next rule", "pytest", 1,
       "____ test_add ____\n\ndef test_add():\nE       assert 1 == 2\ntests/test_a.py::test_b PASSED\n------\nafter\n",
       "____ test_add ____\ndef test_add():\nE       assert 1 == 2\n"},
      {"ruff format through python", "python -m ruff format .", 1,
       "Would reformat: a.py\nerror: x\n1 file would be reformatted\n", "Would reformat: a.py\n1 file would be reformatted\n"},
  });
}

TEST(DotnetFilter, Limits) {
  // The entries carry a line and a message but no file, so the expected text shows "<unknown>" in
  // place of the path.
  auto report = [](int n) {
    std::string json = "[";
    for (int i = 1; i <= n; ++i) json += std::string(i > 1 ? "," : "") + R"({"Line":)" + std::to_string(i) + R"(,"Message":"m"})";
    return json + "]";
  };
  // Input that starts like a JSON array but does not parse is filtered line by line, and the line
  // with the .cs path stays. The two restore rows differ only in indentation: the unindented
  // messages are removed down to an empty text, while the indented ones come back untouched.
  check_limits({
      {"40 diagnostics", "dotnet format", 2, report(40), "dotnet format: 40 diagnostics\n" + numbered(40, "<unknown>:", ": m")},
      {"41 diagnostics", "dotnet format", 2, report(41),
       "dotnet format: 41 diagnostics\n" + numbered(40, "<unknown>:", ": m") + "… 1 more diagnostics\n"},
      {"empty report", "dotnet format", 0, "[]", "dotnet format: no diagnostics in report\n"},
      {"broken json is text", "dotnet format", 2, "[ src/a.cs oops\nnothing\n", "[ src/a.cs oops\n"},
      {"restore noise only", "dotnet restore", 0,
       "Determining projects to restore...\nAll projects are up-to-date for restore.\n", ""},
      {"indented restore noise survives", "dotnet restore", 0,
       "  Determining projects to restore...\n  All projects are up-to-date for restore.\n", kSame},
  });
}

TEST(WebBuildFilter, Limits) {
  // Gives lines such as "[error] src/e1.ts: SyntaxError". The expected results reuse it with 20,
  // as error lines are kept with their tag, whereas the "[warn]" tag is stripped from file names.
  auto errors = [](int n) { return numbered(n, "[error] src/e", ".ts: SyntaxError"); };
  // Headings count everything found, so 31 files are announced and 30 are listed. These overflow
  // lines use three ASCII dots and a plus sign, unlike the single "…" of the other filters. In the
  // formatted-code row all three blank lines must survive, since folding them would alter the
  // printed source.
  check_limits({
      {"20 errors", "prettier --check .", 2, errors(20), "Prettier errors\n" + errors(20)},
      {"21 errors", "prettier --check .", 2, errors(21), "Prettier errors\n" + errors(20) + "... +1 more errors\n"},
      {"30 files", "prettier --check .", 1, numbered(30, "[warn] src/f", ".ts"),
       "Prettier: 30 file(s) need formatting\n" + numbered(30, "src/f", ".ts")},
      {"31 files", "prettier --check .", 1, numbered(31, "[warn] src/f", ".ts"),
       "Prettier: 31 file(s) need formatting\n" + numbered(30, "src/f", ".ts") + "... +1 more files\n"},
      {"blank write", "prettier --write .", 0, " \n", "Prettier: no output\n"},
      {"path words", "prettier -l .", 1, "README\njson\n", "Prettier: 1 file(s) need formatting\njson\n"},
      // Without a check, list or write flag prettier prints code: it is the output.
      {"formatted code passes through", "npx prettier src/a.md", 0, "# T\n\n\n\n- a\n", kSame},
      {"next without kept lines: 160", "next build", 0, numbered(160, "Compiling "), kSame},
      {"next without kept lines: 161", "next build", 0, numbered(161, "Compiling "), head_tail(161, 80, 80, "Compiling ")},
  });
  // Tools it has no summary for keep head and tail, and repeats still fold.
  EXPECT_EQ(run_family(filter_web_build, "npx tsc", "same\nsame\n", 2).text, "same (×2)\n");
}

TEST(LintFilter, Limits) {
  // The grouper takes off "a.ts:" (5 characters) and leaves "1:1 " (4 characters), so chars - 4
  // letters make the remaining message exactly chars long. A value below 4 would turn into a huge
  // size in the cast.
  auto long_message = [](int chars) { return "a.ts:1:1 " + std::string(static_cast<size_t>(chars - 4), 'x') + "\n"; };
  std::string msg180 = long_message(180);
  std::string msg181 = long_message(181);
  // The limit counts characters of the message after the file name. At 181 the filter keeps 179
  // and adds the ellipsis, so the result is 180 long again. In the top-codes row six codes compete
  // for five places: TS1 leads with two hits, the ties are ordered by code, and TS6 drops out of
  // the heading but stays under its file. Files are ordered by count, so b.ts with 4 comes before
  // a.ts with 3.
  check_limits({
      {"12 messages per file", "eslint", 1, numbered(12, "a.js:", ":1 bad"),
       "12 diagnostics in 1 files\na.js (12 diagnostics)\n" + numbered(12, "  ", ":1 bad")},
      {"13 messages per file", "eslint", 1, numbered(13, "a.js:", ":1 bad"),
       "13 diagnostics in 1 files\na.js (13 diagnostics)\n" + numbered(12, "  ", ":1 bad") + "  … 1 more\n"},
      {"180 characters", "eslint", 1, msg180, "1 diagnostics in 1 files\na.ts (1 diagnostics)\n  " + msg180.substr(5)},
      {"181 characters", "eslint", 1, msg181,
       "1 diagnostics in 1 files\na.ts (1 diagnostics)\n  " + msg181.substr(5, 179) + "…\n"},
      {"40 ungrouped lines", "eslint", 1, "a.js:1 x\n" + numbered(40, "note "),
       "1 diagnostics in 1 files\na.js (1 diagnostics)\n  1 x\n" + numbered(40, "note ")},
      {"41 ungrouped lines", "eslint", 1, "a.js:1 x\n" + numbered(41, "note "),
       "1 diagnostics in 1 files\na.js (1 diagnostics)\n  1 x\n" + numbered(40, "note ") +
           "… 1 ungrouped lines omitted\n"},
      {"top codes, five at most", "tsc", 2,
       "a.ts(1,1): error TS6 x\na.ts(2,1): error TS5 x\na.ts(3,1): error TS4 x\nb.ts(1,1): error TS3 x\n"
       "b.ts(2,1): error TS2 x\nb.ts(3,1): error TS1 x\nb.ts(4,1): error TS1 y\n",
       "7 diagnostics in 2 files\nTop codes: TS1 (2x), TS2 (1x), TS3 (1x), TS4 (1x), TS5 (1x)\n"
       "b.ts (4 diagnostics)\n  error TS3 x\n  error TS2 x\n  error TS1 x\n  error TS1 y\n"
       "a.ts (3 diagnostics)\n  error TS6 x\n  error TS5 x\n  error TS4 x\n"},
      {"280 plain lines", "eslint", 1, numbered(280, "plain "), kSame},
      {"281 plain lines", "eslint", 1, numbered(281, "plain "), head_tail(281, 180, 100, "plain ")},
      {"found 0 survives failure", "tsc", 2, "Found 0 errors. Watching for file changes.\n", kSame},
      {"paths need a slash, a dot or a bracket", "hadolint", 1,
       "Dockerfile:3 DL3008 warning: Pin versions\nmain(utils): 12: note\n",
       "1 diagnostics in 1 files\nmain(utils) (1 diagnostics)\n   12: note\nDockerfile:3 DL3008 warning: Pin versions\n"},
  });
  // A clean mypy run is reduced to nothing at all, unlike tsc's "Found 0 errors" line, which is
  // kept in the table above.
  EXPECT_EQ(filtered("mypy src", "Success: no issues found in 3 source files\n", 0), "");
}

TEST(NativeBuildFilter, Limits) {
  // A successful run with nothing worth showing becomes "cmake: ok" or "ctest: ok", without a
  // trailing newline. The same empty output with exit code 8 stays empty, so a failure is never
  // reported as ok. Two "Built target app" lines that differ only in percentage give one.
  check_limits({
      {"200 kept lines", "ninja", 1, numbered(200, "note "), kSame},
      {"201 kept lines", "ninja", 1, numbered(201, "note "), head_tail(201, 120, 80, "note ")},
      {"cmake probes only", "cmake .", 0,
       "-- Detecting C compiler ABI info\n-- Configuring done\n-- Generating done\n-- Build files have been written to: /b\n",
       "cmake: ok"},
      {"progress", "cmake --build b", 0, "[ 50%] Built target app\n[  5%] Built target app\n[ 50%] Building CXX object x.o\n",
       "[ 50%] Built target app\n"},
      {"failed probe on failure", "cmake .", 1, "-- Performing Test HAVE_X - Failed\n", kSame},
      {"empty ctest run", "ctest", 0, "", "ctest: ok"},
      {"empty failing run", "ctest", 8, "", kSame},
      {"no-op ninja", "ninja", 0, "ninja: no work to do.\n", kSame},
  });
  // Reached through a runner, the tool is the first word that names one.
  EXPECT_EQ(run_family(filter_native_build, "bun run cd build && ctest -j4",
                       "Test project /b\nTotal Test time (real) = 0.01 sec\n", 0)
                .text,
            "Total Test time (real) = 0.01 sec\n");
  // No word of this command names a native tool, so nothing is recognised and the plain cut of 120
  // and 80 lines applies.
  EXPECT_EQ(run_family(filter_native_build, "bun run dev", numbered(201, "x "), 0).text, head_tail(201, 120, 80, "x "));
  struct Name {
    const char* name;
    bool test_binary;
  };
  // The names pin down the edges of the rule: case is ignored, a directory in front does not
  // matter, and "test" or "tests" needs a separator before it. A bare "_test" counts, but a bare
  // ".test" does not.
  for (Name n : {Name{"run_tests", true}, {"foo-test", true}, {"_test", true}, {"test", false}, {"x.Test", true},
                 {"build/unit.TEST", true}, {".test", false}, {"gtest-parallel", true}, {"tests", false}}) {
    EXPECT_EQ(is_test_binary(n.name), n.test_binary) << n.name;
  }
  // Both the directory and the letter case are ignored when a word is matched to a tool. Plain
  // make is not one of the native tools.
  EXPECT_EQ(native_tool_of_word("./build/Unit_Test"), NativeTool::Gtest);
  EXPECT_EQ(native_tool_of_word("/usr/bin/CMake"), NativeTool::Cmake);
  EXPECT_EQ(native_tool_of_word("make"), std::nullopt);
}

TEST(CargoFilter, Limits) {
  // The counts are summed over both lines: 3 + 2 = 5 passed, 1 ignored, 2 filtered. The time is
  // not: the expected 0.30s is the second suite's own, where a sum would give 0.31s. The warning
  // count is read from the last line.
  std::string two_suites =
      "test result: ok. 3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.01s\n"
      "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in 0.30s\n"
      "warning: app (lib test) generated 2 warnings\n";
  // Counts of zero are left out of the summary, so a run without tests reads "ok". Each command
  // has its own cut: 120 and 60 lines for a build, 80 and 40 for an update. For metadata and a
  // quiet run nothing may change, neither escape codes nor repeated lines. Nextest status lines
  // lose their indentation, but the SKIP line, which is kept as ordinary text, does not.
  check_limits({
      {"two suites", "cargo test", 0, two_suites,
       "cargo test: 5 passed (2 suites, 1 ignored, 2 filtered, 2 warnings, 0.30s)\n"},
      {"no tests", "cargo test", 0,
       "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n",
       "cargo test: ok (1 suite, 0.00s)\n"},
      {"no result line", "cargo test", 0, "   Compiling a\ntest a ... ok\nother\n", "   Compiling a\nother\n"},
      {"fmt: 20 per file", "cargo fmt --check", 1, numbered(20, "src/a.rs:", ": diff"), "src/a.rs:\n" + numbered(20, "  ", ": diff")},
      {"fmt: 21 per file", "cargo fmt --check", 1, numbered(21, "src/a.rs:", ": diff"),
       "src/a.rs:\n" + numbered(20, "  ", ": diff") + "  … 1 more\n"},
      {"build: 180 lines", "cargo build", 1, numbered(180, "note "), kSame},
      {"build: 181 lines", "cargo build", 1, numbered(181, "note "), head_tail(181, 120, 60, "note ")},
      {"fetch: 120 lines", "cargo update", 0, numbered(120, "    Updating "), kSame},
      {"fetch: 121 lines", "cargo update", 0, numbered(121, "    Updating "), head_tail(121, 80, 40, "    Updating ")},
      {"metadata never changes", "cargo metadata", 0, "\x1b[1m{}\x1b[0m\n", kSame},
      // A quiet run prints only the program's output, which is never regrouped.
      {"quiet run", "cargo run -q", 0, "b.txt:2: x\na.txt:1: y\nsame\nsame\n", kSame},
      {"run whose build failed", "cargo run", 101, "   Compiling app\nerror[E0425]: x\n", "error[E0425]: x\n"},
      {"nextest without anything", "cargo nextest run", 0, "   Compiling a\nplain\n", "plain\n"},
      {"nextest pass", "cargo nextest run", 0, "        PASS [ 0.1s] a t\n     Summary [ 0.1s] 1 test run: 1 passed\n",
       "Summary [ 0.1s] 1 test run: 1 passed\n"},
      {"nextest statuses", "cargo nextest run", 100,
       "        SLOW [> 60.000s] a slow\n     TIMEOUT [ 60.001s] a slow\nout\n        LEAK [ 0.1s] a l\n"
       "        SKIP [ 0.0s] a s\nkept\nCancelling due to test failure: 1 tests still running\n",
       "TIMEOUT [ 60.001s] a slow\nout\nLEAK [ 0.1s] a l\n        SKIP [ 0.0s] a s\nkept\n"
       "Cancelling due to test failure\n"},
  });
}

TEST(BunFilter, RoutesByTheToolItRuns) {
  std::string lint = "src/a.ts(1,1): error TS1: x\n";
  std::string tests = " ✓ a\nTests: 1 passed\n";
  struct Route {
    const char* command;
    std::string input;
    std::string expected;
  };
  // Rows with similar words show which rule wins. The subcommand beats a later tool name, so "bun
  // add jest" is an install and "bun test tsc" a test run. A native tool beats a web tool even
  // when it comes second, as with next and cmake. "bunx jest" is treated as a test run, while "bun
  // jest" just has its repeated lines folded.
  const Route routes[] = {
      {"bun add jest", "added 1 package\nResolving: x\n", "added 1 package\n"},
      {"bun test tsc", tests, "Tests: 1 passed\n"},
      {"bun run jest && bun run tsc", tests, "Tests: 1 passed\n"},
      {"bun run tsc --noEmit", lint, "1 diagnostics in 1 files\nTop codes: TS1 (1x)\nsrc/a.ts (1 diagnostics)\n  error TS1: x\n"},
      {"bun exec next && bun exec cmake", "-- Configuring done\n", "cmake: ok"},
      {"bun run ./build/foo_test", "[ RUN      ] a\n[  PASSED  ] 1 test.\n", "[  PASSED  ] 1 test.\n"},
      {"bun run next build", "▲ Next.js\n ✓ Compiled successfully\n", "✓ Compiled successfully\n"},
      {"bun run dev", "$ vite\nResolving: x\n", "$ vite\n"},
      {"bun jest", "same\nsame\n", "same (×2)\n"},
      {"bunx jest", tests, "Tests: 1 passed\n"},
      {"bunx gtest-parallel", "", "gtest: ok"},
      {"bunx foo_test", "same\nsame\n", "same (×2)\n"},
      {"bun build ./a.ts", "bundled 3 modules in 12ms\nTranspiled 4 files\nSaved lockfile\n./out/index.js  1.2 KB\nbundled assets\n",
       "./out/index.js  1.2 KB\nbundled assets\n"},
  };
  for (const Route& r : routes) {
    // Every route runs with exit code 0, including the one with a compiler error, so the grouping
    // of lint output does not depend on the command having failed.
    EXPECT_EQ(run_family(filter_bun, r.command, r.input, 0).text, r.expected) << r.command;
  }
  // Called directly to try a failing build: "Installing failed" survives although it begins like
  // progress chatter, while "Resolving deps" is still dropped.
  EXPECT_EQ(filter_bun_build("error: Could not resolve x\nInstalling failed\nResolving deps\n", 1).text,
            "error: Could not resolve x\nInstalling failed\n");
}

// Output of `head + tail` lines stays whole; one line more is cut to head
// and tail around the marker.
TEST(FamilyFilters, HeadAndTailCuts) {
  // One row per command. The prefix matters as much as the numbers: if the filter dropped such
  // lines, the count would shrink before the cut and the limit would not be reached.
  struct Cut {
    const char* command;
    int32_t exit_code;
    const char* prefix;  // every line kept, none recognised as special
    int head, tail;
  };
  const Cut cuts[] = {
      {"bun build ./a.ts", 0, "chunk ", 120, 80},
      {"dotnet test", 1, "Failed T", 180, 100},
      {"dotnet build", 0, "warning W", 140, 80},
      {"go test ./...", 1, "--- FAIL: T", 140, 80},
      {"go test ./...", 0, "=== RUN T", 100, 60},  // nothing kept: the fallback
      {"golangci-lint run", 1, "note ", 160, 80},
      {"prisma db push", 0, "step ", 80, 80},
      {"ruff format .", 1, "x ", 80, 80},
  };
  for (const Cut& c : cuts) {
    // For the first row n is 120 + 80 = 200, which must come back whole. With 201 lines the marker
    // stands for a single line, number 121.
    int n = c.head + c.tail;
    EXPECT_EQ(filtered(c.command, numbered(n, c.prefix), c.exit_code), numbered(n, c.prefix)) << c.command;
    EXPECT_EQ(filtered(c.command, numbered(n + 1, c.prefix), c.exit_code), head_tail(n + 1, c.head, c.tail, c.prefix))
        << c.command;
  }
  // Inside the raw string the backslash and n are two characters, a JSON escape, so the event is
  // one physical line. The filter has to decode it into a real newline for the expected text to
  // match.
  std::string event = R"({"Action":"output","Package":"p","Output":"--- FAIL: T\n"})";
  EXPECT_EQ(filtered("go test -json ./p", event + "\n", 1), "--- FAIL: T\n");
}

// Hostile or odd input never breaks the frame: the text is either the
// captured output (passthrough) or something else marked as changed.
TEST(FamilyFilters, OddInputKeepsTheFrame) {
  // The entries cover empty and blank text, invalid and truncated UTF-8, nesting deep enough to
  // exhaust the stack of a parser that recurses without a limit, a single line of 1 MiB, an
  // unfinished escape sequence, a number too large for 64 bits, and lines that hold a filter's
  // marker with nothing usable after it.
  const std::string inputs[] = {
      "",
      "\r",
      "\n\n\n",
      "\xff\xfe\xe2\x80\n\xc3(\n",
      std::string(200000, '['),
      std::string(100000, '{') + "\n" + std::string(100000, '}'),
      "{\"Issues\":" + std::string(500, '[') + std::string(500, ']') + "}\n",
      std::string(1 << 20, 'x'),
      "\x1b[",
      "FAIL \x1b[1m\n",
      "a.ts(:\n(:):\n:1\n)(\n",
      "test result: ok. +; -; 99999999999999999999999 passed; finished in \n",
      "     Running `\n",
      "> @@1 x\n> @\n",
  };
  const char* commands[] = {"jest",          "npx vitest",      "npm install",     "pip install x",
                            "rspec",         "rails test",      "rubocop",         "bun build x",
                            "bun run x",     "go test -json",   "go vet",          "golangci-lint run",
                            "pytest",        "ruff format",     "mypy x",          "dotnet format",
                            "dotnet test",   "dotnet build",    "next build",      "prettier --check x",
                            "prisma migrate", "tsc",            "ctest",           "./x_test",
                            "cargo test",    "cargo nextest run", "cargo run",     "cargo fmt"};
  // Every command meets every input, not just the ones written for its format, so a new entry in
  // either list multiplies the work, and the largest inputs run twice for each command.
  for (const char* command : commands) {
    for (const std::string& input : inputs) {
      // Filters take different paths for success and failure, so each input is tried with both.
      for (int32_t exit_code : {0, 1}) {
        MinimizeOutcome out = run_filter(command, input, exit_code);
        // This must hold in both directions: text that differs has to be flagged, and text that
        // comes back identical must not be. A failure message names the command but neither the
        // input nor the exit code.
        EXPECT_EQ(out.changed, out.text != input) << command;
        EXPECT_EQ(out.input_bytes, input.size()) << command;
        // Sizes are in bytes, so a marker with "…" counts for more than its visible characters.
        EXPECT_EQ(out.output_bytes, out.text.size()) << command;
        EXPECT_FALSE(out.original_text.has_value()) << command;
      }
    }
  }
}

TEST(FamilySubcommandTests, AcceptWhatTheirFiltersHandle) {
  // These predicates decide whether a command line gets a filter at all. Matching is
  // case-sensitive, so "Install" is refused, and std::nullopt stands for a command without a
  // subcommand.
  EXPECT_TRUE(package_manager_has_filter("uninstall"));
  EXPECT_TRUE(package_manager_has_filter("t"));
  EXPECT_FALSE(package_manager_has_filter("Install"));
  EXPECT_FALSE(package_manager_has_filter(std::nullopt));
  EXPECT_TRUE(cargo_has_filter("nextest"));
  EXPECT_FALSE(cargo_has_filter("new"));
  EXPECT_FALSE(cargo_has_filter(std::nullopt));
  // For bun a tool name is accepted in the place of a subcommand. The word "run" is not accepted
  // after bunx.
  EXPECT_TRUE(bun_has_filter("bun", "gtest-parallel"));
  EXPECT_FALSE(bun_has_filter("bunx", "run"));
  EXPECT_FALSE(bun_has_filter("bun", std::nullopt));
  // Whether a missing subcommand is acceptable depends on the tool: golangci-lint, eslint and
  // prettier are accepted without one, while cargo, bun and python are not.
  EXPECT_TRUE(go_has_filter("golangci-lint", std::nullopt));
  EXPECT_FALSE(go_has_filter("golangci-lint", "linters"));
  EXPECT_FALSE(go_has_filter("go", "mod"));
  EXPECT_TRUE(python_has_filter("python3", "pytest"));
  EXPECT_FALSE(python_has_filter("python", std::nullopt));
  EXPECT_TRUE(ruby_has_filter("rails", "test"));
  EXPECT_FALSE(ruby_has_filter("rake", "db:migrate"));
  EXPECT_TRUE(dotnet_has_filter("dotnet", "restore"));
  EXPECT_FALSE(dotnet_has_filter("dotnet", "run"));
  EXPECT_TRUE(lint_has_filter("eslint", std::nullopt));
  EXPECT_TRUE(lint_has_filter("rubocop", "anything"));
  EXPECT_FALSE(lint_has_filter("tsc", "watch"));
  // Returns the name of the matched tool instead of a yes or no. Behind a launcher such as npx or
  // bun that is the subcommand; for prettier itself it is the program, even with no subcommand.
  EXPECT_EQ(web_build_has_filter("npx", "tsc"), "tsc");
  EXPECT_EQ(web_build_has_filter("npx", std::nullopt), std::nullopt);
  EXPECT_EQ(web_build_has_filter("bun", "next"), "next");
  EXPECT_EQ(web_build_has_filter("prettier", std::nullopt), "prettier");
}

}  // namespace
