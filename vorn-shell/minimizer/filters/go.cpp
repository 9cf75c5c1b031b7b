// Shrinks the Go toolchain's build, vet and test output (also go test -json
// event streams) and golangci-lint reports.
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/filters/json_value.hpp"

namespace vorn::shell::minimizer {

namespace {

constexpr size_t kMaxListedIssues = 40;

bool is_go_module_noise(std::string_view line) {
  return starts_with_any(ascii_lower(trim_start(line)),
                         {"go: downloading ", "go: finding ", "go: extracting ", "go: upgraded ", "go: added "});
}

// Matches in lower case, so the literals here must be lower case too. A "go: " prefix alone is not
// enough, because module progress lines start the same way; the line must also hold a word of
// failure.
bool is_go_error_line(std::string_view text) {
  std::string low = ascii_lower(text);
  return starts_with_any(low, {"undefined: ", "cannot use ", "cannot find package ",
                               "no required module provides package ", "missing go.sum entry", "found packages "}) ||
         (low.starts_with("go: ") && contains_any(low, {"error", "failed", "not found"})) ||
         contains_any(low, {"import cycle not allowed", "build constraints exclude all go files"});
}

// Package result lines are kept in both cases. A passing run adds its PASS and SKIP lines and
// drops logged text; a failing run does the reverse and looks for failure words, source locations
// and lines holding both "got" and "want".
bool is_go_test_keep_line(std::string_view t, bool failing) {
  std::string low = ascii_lower(t);
  if (starts_with_any(low, {"ok\t", "ok  ", "?\t"})) return true;
  if (!failing) return starts_with_any(t, {"--- PASS", "--- SKIP"});
  return starts_with_any(t, {"FAIL", "--- FAIL", "panic:", "# "}) || contains(t, ".go:") ||
         contains_any(low, {"error:", "fatal", "failed", "expected", "actual", "assert", "killed with quit", "timeout",
                            "signal"}) ||
         (contains(low, "got") && contains(low, "want"));
}

// Used by the modes below when their own selection keeps nothing, so that unfamiliar output is
// shortened rather than lost.
std::string go_fallback(std::string_view s) {
  return head_tail_lines(collapse_repeated_lines(drop_lines_where(s, {is_go_module_noise})), 100, 60);
}

// Works by exclusion: blank lines and the linter's own startup messages go, and the rest stays.
// The vet and build modes instead keep just the lines they recognize.
std::string linter_text_mode(std::string_view s) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    std::string low = ascii_lower(t);
    if ((low.starts_with("level=") && contains(low, "msg=\"[linters_context]")) ||
        low.starts_with("golangci-lint has version") || (low.starts_with("running ") && contains(low, "linters"))) {
      continue;
    }
    put_line(kept, t);
  }
  if (kept.empty()) return go_fallback(s);
  return head_tail_lines(group_lines(kept, 24), 160, 80);
}

// The first line that starts with a brace decides. If it parses to an object with an "Issues"
// array, that array becomes the report; if it does not parse, or "Issues" is missing or null, the
// loop ends and the whole text goes to linter_text_mode.
std::string linter_mode(std::string_view s) {
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (!t.starts_with("{")) continue;
    auto doc = read_json(t);
    if (!doc || !doc->is_object()) break;
    auto issues = doc->find("Issues");
    if (issues == doc->end() || !issues->is_array()) break;
    size_t n = issues->size();
    if (n == 0) return "golangci-lint: no issues found\n";
    std::string out = "golangci-lint: " + std::to_string(n) + " issues\n";
    size_t listed = 0;
    for (const Json& issue : *issues) {
      // The counter is compared before it grows, so the loop stops on the 41st issue. With 45
      // issues, 40 are listed and the line after the loop reports 5 more.
      if (listed++ == kMaxListedIssues) break;
      // A null value standing in for a missing "Pos". The lookups below return nothing on a
      // non-object, so such an issue is printed as "<unknown>:0:0". It is static because pos is a
      // reference and needs an object that outlives the expression.
      static const Json kNone;
      auto pos_it = issue.is_object() ? issue.find("Pos") : issue.end();
      const Json& pos = issue.is_object() && pos_it != issue.end() ? *pos_it : kNone;
      const std::string* file = json_string(pos, "Filename");
      const std::string* text = json_string(issue, "Text");
      const std::string* linter = json_string(issue, "FromLinter");
      out.append(file ? std::string_view(*file) : "<unknown>");
      out.append(":").append(std::to_string(json_count(pos, "Line").value_or(0)));
      out.append(":").append(std::to_string(json_count(pos, "Column").value_or(0)));
      out.append(": ").append(text ? std::string_view(*text) : "");
      out.append(" (").append(linter ? std::string_view(*linter) : "lint").append(")\n");
    }
    if (n > kMaxListedIssues) out += "… " + std::to_string(n - kMaxListedIssues) + " more issues\n";
    return out;
  }
  return linter_text_mode(s);
}

// Drops the "# package" headings, which go_build_mode keeps, and holds on to source locations and
// known toolchain errors.
std::string vet_mode(std::string_view s) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty() || t.starts_with("# ")) continue;
    if (contains(t, ".go:") || is_go_error_line(t)) put_line(kept, t);
  }
  if (kept.empty()) return go_fallback(s);
  return head_tail_lines(group_lines(kept, 24), 120, 80);
}

std::string go_build_mode(std::string_view s, bool failing) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty() || is_go_module_noise(line)) continue;
    // Error texts without a file location count just on failure; after a successful build they are
    // ignored, while headings and lines naming a Go or module file are kept either way.
    if (t.starts_with("# ") || contains_any(t, {".go:", "go.mod:", "go.work:", "go.sum:"}) ||
        (failing && is_go_error_line(t))) {
      put_line(kept, t);
    }
  }
  if (kept.empty()) return go_fallback(s);
  return head_tail_lines(group_lines(kept, 24), 120, 80);
}

// The line a go test -json event stands for, when it stands for one.
std::optional<std::string> event_display_line(const Json& event) {
  if (const std::string* out = json_string(event, "Output")) {
    std::string_view d = trim_end(*out);
    // A blank "Output" ends the search here, so the event's "Action" is not consulted for it.
    if (d.empty()) return std::nullopt;
    return std::string(d);
  }
  const std::string* action = json_string(event, "Action");
  // The three actions handled below, "fail", "pass" and "skip", are all four letters long, so
  // other lengths leave early.
  if (!action || action->size() != 4) return std::nullopt;
  const std::string* test = json_string(event, "Test");
  const std::string* package = json_string(event, "Package");
  bool has_test = test && !test->empty();
  bool has_package = package && !package->empty();
  if (*action == "fail") {
    if (has_test) return "--- FAIL: " + *test;
    if (has_package) return "FAIL\t" + *package;
  } else if (*action == "pass") {
    // A single passing test gets no line of its own; the package's pass event, which has no
    // "Test", becomes "ok", a tab and the package name.
    if (has_package && !has_test) return "ok\t" + *package;
  } else if (*action == "skip") {
    if (has_test) return "--- SKIP: " + *test;
  }
  return std::nullopt;
}

// Handles plain and -json output in the same loop: an event is first turned into the line it
// stands for, and that line is then judged like plain text. An event without such a line is judged
// by its raw text.
std::string test_mode(std::string_view s, bool failing) {
  std::string kept;
  bool after_location = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    std::optional<std::string> display;
    if (t.starts_with("{")) {
      if (auto event = read_json(t); event && event->is_object()) display = event_display_line(*event);
    }
    std::string_view candidate = display ? std::string_view(*display) : trim_end(line);
    std::string_view judged = trim(candidate);
    // The line after a ".go:" location is kept whatever it says, because a message or stack frame
    // often continues there. Blank lines are skipped before this point, so they do not end that
    // carry-over.
    if (after_location || is_go_test_keep_line(judged, failing)) put_line(kept, candidate);
    after_location = contains(judged, ".go:");
  }
  if (kept.empty()) return go_fallback(s);
  return head_tail_lines(collapse_repeated_lines(kept), 140, 80);
}

// "go tool golangci-lint ...": the word right after the first "tool".
bool runs_golangci_lint_tool(std::string_view command) {
  auto words = split_white_space(command);
  for (size_t i = 0; i < words.size(); ++i) {
    // The first "tool" settles the answer, so a later argument of the same name cannot change it.
    // The bound is tested before the next word is read.
    if (words[i] == "tool") return i + 1 < words.size() && words[i + 1] == "golangci-lint";
  }
  return false;
}

}  // namespace

// golangci-lint is accepted without a subcommand, whereas go needs one of the four listed.
bool go_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "golangci-lint") return !subcommand || *subcommand == "run";
  if (program == "go") {
    return subcommand && (*subcommand == "vet" || *subcommand == "build" || *subcommand == "test" ||
                          *subcommand == "tool");
  }
  return false;
}

MinimizeOutcome filter_go(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  bool failing = exit_code != 0;
  Subcommand sub = context.subcommand;
  std::string result;
  // The linter test comes first, so "go tool golangci-lint" is treated like a direct call.
  // Comparing an empty optional with a word gives false, so sub needs no separate check.
  if (context.program == "golangci-lint" ||
      (context.program == "go" && sub == "tool" && runs_golangci_lint_tool(context.command))) {
    result = linter_mode(s);
  } else if (sub == "vet") {
    result = vet_mode(s);
  } else if (sub == "build") {
    result = go_build_mode(s, failing);
  } else if (sub == "test") {
    result = test_mode(s, failing);
  } else if (sub == "tool") {
    // Other tools run through "go tool" have no known format, so the original output is returned
    // with its escape codes rather than the stripped copy.
    return passthrough_outcome(output);
  } else {
    result = go_fallback(s);
  }
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer
