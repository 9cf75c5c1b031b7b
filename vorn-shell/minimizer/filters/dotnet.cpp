// Shrinks dotnet build, restore, test and format runs to diagnostics,
// failing tests, totals and format findings.
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/filters/json_value.hpp"

namespace vorn::shell::minimizer {

namespace {

// Cuts dotnet output down according to the subcommand. filter_dotnet strips escapes, then sends
// build and restore to summarize_dotnet_build, test to test_path and format to format_path, which
// reads either a JSON report or plain text. The paths that read plain lines drop noise before they
// look for problems. When a path recognises nothing it falls back, in the end to without_noise, so
// that unfamiliar output still appears minus its noise.
constexpr size_t kMaxListedDiagnostics = 40;

// The two-space test can match only a line passed with its indentation, not one trimmed
// beforehand. A "Restored" line that also speaks of an error, warning, failure or exception is not
// noise.
bool is_dotnet_noise_line(std::string_view line) {
  std::string low = ascii_lower(line);
  return starts_with_any(low, {"determining projects to restore", "all projects are up-to-date for restore"}) ||
         (low.starts_with("restored ") && !contains_any(low, {"error", "warning", "failed", "exception"})) ||
         (low.starts_with("  ") && contains(low, " -> ")) ||
         starts_with_any(low, {"build started", "build succeeded", "test run for ", "starting test execution"}) ||
         (low.starts_with("a total of ") && contains(low, "test files matched"));
}

bool is_located_diagnostic(std::string_view line) {
  // The file markers are matched with their case as written, the severity in either case:
  // "Foo.cs(12,5): Error" qualifies.
  return contains_any(line, {":line ", ".cs(", ".fs(", ".vb(", ".csproj", ".fsproj", ".vbproj", ".sln"}) &&
         contains_any(ascii_lower(line), {"error", "warning"});
}

bool is_dotnet_problem_line(std::string_view line) {
  // Broad on purpose of matching anywhere: totals such as "0 Warning(s)" pass as well and so reach
  // the report.
  return contains_any(ascii_lower(line), {"error", "warning", "failed", "exception"});
}

bool is_dotnet_test_summary_line(std::string_view line) {
  std::string low = ascii_lower(line);
  return starts_with_any(low, {"total tests:", "passed:", "failed:", "skipped:", "test run failed",
                               "test run successful"}) ||
         (contains(low, "failed:") && contains(low, "passed:"));
}

std::string without_noise(std::string_view s) {
  return head_tail_lines(collapse_repeated_lines(drop_lines_where(s, {is_dotnet_noise_line})), 120, 80);
}

std::string summarize_dotnet_build(std::string_view label, std::string_view s, int32_t exit_code) {
  std::string diagnostics;
  std::string summary;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    // Noise is ruled out first, as it may contain a problem word: "Test run for ErrorTests.dll"
    // must not count as an error.
    if (t.empty() || is_dotnet_noise_line(t)) continue;
    if (is_located_diagnostic(t) || is_dotnet_problem_line(t)) {
      put_line(diagnostics, t);
    } else if (ascii_lower(t).starts_with("time elapsed")) {
      put_line(summary, t);
    }
  }
  std::string report;
  // The label makes the report non-blank for every failed run, so the without_noise fallback below
  // serves only exit code 0.
  if (exit_code != 0) report.append(label).append(": failed\n");
  report += group_lines(diagnostics, 24);
  // Added after the grouping, so the elapsed time stands last.
  report += summary;
  if (has_nonblank_line(report)) return head_tail_lines(collapse_repeated_lines(report), 140, 80);
  return without_noise(s);
}

// A failed test opens a block in which every line is kept, so messages and stack traces survive
// without containing a problem word. After "Failed Adds [12 ms]", the line "Expected: 4" is kept;
// "Passed Subs [1 ms]" then ends the block and is dropped. Blank and noise lines are skipped
// without ending it.
std::string test_path(std::string_view s, int32_t exit_code) {
  std::string kept;
  bool in_failure = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty() || is_dotnet_noise_line(t)) continue;
    std::string low = ascii_lower(t);
    if (low.starts_with("failed ") || low.starts_with("[fail]") || contains(low, " failed [")) {
      put_line(kept, t);
      in_failure = true;
    } else if (in_failure && !is_dotnet_test_summary_line(t) && !starts_with_any(t, {"Passed ", "Skipped "})) {
      put_line(kept, t);
    } else if (is_located_diagnostic(t) || is_dotnet_problem_line(t) || is_dotnet_test_summary_line(t)) {
      // Totals and problems outside a block are kept too; a totals line also closes an open block.
      put_line(kept, t);
      in_failure = false;
    } else {
      in_failure = false;
    }
  }
  if (has_nonblank_line(kept)) return head_tail_lines(collapse_repeated_lines(kept), 180, 100);
  // Reached only when no line looked like a problem or a total, so this adds the failure label,
  // the elapsed time or the text without noise.
  return summarize_dotnet_build("dotnet test", s, exit_code);
}

void collect_format_diagnostics(const Json& value, const std::string* inherited, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Json& element : value) collect_format_diagnostics(element, inherited, out);
    return;
  }
  if (!value.is_object()) return;
  const std::string* path = first_json_string(value, {"FileName", "FilePath", "Path", "DocumentPath"});
  if (!path) path = inherited;
  const std::string* id = first_json_string(value, {"DiagnosticId", "Id", "RuleId"});
  const std::string* message = first_json_string(value, {"Message", "FormatDescription", "Description"});
  auto line = first_json_count(value, {"LineNumber", "Line"});
  auto column = first_json_count(value, {"CharNumber", "Column"});
  // An object holding only a path adds no entry; it just supplies the path to the objects inside
  // it.
  if (id || message || line) {
    std::string entry = path ? *path : "<unknown>";
    if (line) entry += ":" + std::to_string(*line);
    if (column) entry += ":" + std::to_string(*column);
    if (id) {
      entry += ": " + *id;
      if (message) entry += " - " + *message;
    } else if (message) {
      entry += ": " + *message;
    }
    out.push_back(std::move(entry));
  }
  for (const auto& item : value.items()) collect_format_diagnostics(item.value(), path, out);
}

std::string format_path(std::string_view s) {
  std::string_view j = trim(s);
  // A cheap look at the first character before parsing. Text that starts this way but does not
  // parse goes on to the line filter.
  if (!j.empty() && (j.front() == '[' || j.front() == '{')) {
    if (auto doc = read_json(j)) {
      std::vector<std::string> entries;
      collect_format_diagnostics(*doc, nullptr, entries);
      if (entries.empty()) return "dotnet format: no diagnostics in report\n";
      std::string out = "dotnet format: " + std::to_string(entries.size()) + " diagnostics\n";
      // The heading gives the full total while the list stops at the limit: 55 entries show 40 and
      // "… 15 more diagnostics".
      for (size_t i = 0; i < entries.size() && i < kMaxListedDiagnostics; ++i) put_line(out, entries[i]);
      if (entries.size() > kMaxListedDiagnostics) {
        out += "… " + std::to_string(entries.size() - kMaxListedDiagnostics) + " more diagnostics\n";
      }
      return out;
    }
  }
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    std::string low = ascii_lower(t);
    if (is_dotnet_noise_line(t) || starts_with_any(low, {"formatting code files", "running formatters"})) continue;
    // Anything that looks like a path or speaks of formatting is kept, with no severity word
    // needed.
    if (is_located_diagnostic(t) || contains_any(t, {"/", "\\", ".cs", ".fs", ".vb"}) ||
        contains_any(low, {"format", "whitespace", "diagnostic"})) {
      put_line(kept, t);
    }
  }
  if (!kept.empty()) return head_tail_lines(collapse_repeated_lines(kept), 140, 80);
  return without_noise(s);
}

}  // namespace

bool dotnet_has_filter(std::string_view program, Subcommand subcommand) {
  return program == "dotnet" && subcommand &&
         (*subcommand == "test" || *subcommand == "build" || *subcommand == "format" || *subcommand == "restore");
}

MinimizeOutcome filter_dotnet(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::string result;
  Subcommand sub = context.subcommand;
  // An empty optional equals none of these names, so a run without a subcommand takes the last
  // branch.
  if (sub == "build") {
    result = summarize_dotnet_build("dotnet build", s, exit_code);
  } else if (sub == "restore") {
    result = summarize_dotnet_build("dotnet restore", s, exit_code);
  } else if (sub == "test") {
    result = test_path(s, exit_code);
  } else if (sub == "format") {
    result = format_path(s);
  } else {
    result = std::move(s);
  }
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer
