// Shrinks rspec (JSON or text), minitest runs through rails and rake, and
// rubocop (through the lint grouper).
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/filters/json_value.hpp"

namespace vorn::shell::minimizer {

namespace {

// Reduces Ruby test and lint output according to the program that ran. RSpec output is first tried
// as JSON and turned into a short report; if that gives nothing, it is read as text like the
// minitest output of rails and rake. The exit code then selects a failure reader, which follows
// sections with flags, or a success reader, which drops chatter line by line. Rubocop goes to the
// shared lint grouper. Backtrace lines from gems and Ruby's own libraries are filtered by one
// common test in both RSpec forms.
bool is_framework_frame(std::string_view text) {
  return contains_any(text, {"/gems/", "lib/rspec", "lib/ruby/", "vendor/bundle"});
}

bool is_rspec_summary_line(std::string_view t) {
  return contains(t, " examples, ") && contains_any(t, {" failure", " pending"});
}

// All four counts must be present, as in "8 runs, 20 assertions, 1 failures, 0 errors", so that a
// test message mentioning failures does not end a block.
bool is_minitest_summary_line(std::string_view t) {
  return contains(t, " runs, ") && contains(t, " assertions, ") && contains(t, " failures, ") && contains(t, " errors");
}

bool is_progress_line(std::string_view t) {
  // The empty check is needed because a search in an empty string also finds no other character,
  // which would make a blank line count as progress.
  return !t.empty() && t.find_first_not_of(".EFS") == std::string_view::npos;
}

// Writes the class, the message and at most one backtrace frame: the first outside gems and Ruby
// libraries, which is normally the line in the user's code. If all frames belong to the framework,
// no location is written.
void write_exception(std::string& report, const Json& x) {
  if (const std::string* name = first_json_string(x, {"class", "class_name", "type"})) put_line(report, *name);
  if (const std::string* message = first_json_string(x, {"message", "description"})) put_line(report, *message);
  auto it = x.find("backtrace");
  if (it == x.end() || !it->is_array()) return;
  for (const Json& frame : *it) {
    if (frame.is_string() && !is_framework_frame(frame.get_ref<const std::string&>())) {
      put_line(report, frame.get_ref<const std::string&>());
      return;
    }
  }
}

// Produces "FAILED: Cart adds an item", then "./spec/cart_spec.rb:12", then the exception and any
// message. The line number is written only after a file, since it means nothing alone.
void write_example(std::string& report, std::string_view label, const Json& e) {
  const std::string* name = first_json_string(e, {"full_description", "description", "id"});
  report.append(label).append(": ").append(name ? std::string_view(*name) : "<unknown example>").push_back('\n');
  if (const std::string* file = first_json_string(e, {"file_path", "file", "path"})) {
    report.append(*file);
    if (auto line = first_json_count(e, {"line_number", "line"})) report.append(":").append(std::to_string(*line));
    report.push_back('\n');
  }
  auto exception = e.find("exception");
  if (exception != e.end() && exception->is_object()) write_exception(report, *exception);
  if (const std::string* message = first_json_string(e, {"pending_message", "message"})) put_line(report, *message);
}

// Returns an empty string when the document has none of the expected keys; the caller takes that
// as a sign to read the output as text.
std::string rspec_json_report(const Json& doc) {
  std::string report;
  if (const std::string* line = json_string(doc, "summary_line")) {
    put_line(report, *line);
  } else if (auto summary = doc.find("summary"); summary != doc.end() && summary->is_object()) {
    std::string parts;
    auto add = [&](std::string_view key, std::string_view what) {
      // Tests whether the count exists, not whether it is zero: counts of 12, 1 and 0 give "12
      // examples, 1 failures, 0 pending", while a missing key leaves its part out.
      if (auto n = json_count(*summary, key)) {
        if (!parts.empty()) parts += ", ";
        parts += std::to_string(*n) + " " + std::string(what);
      }
    };
    add("example_count", "examples");
    add("failure_count", "failures");
    add("pending_count", "pending");
    add("errors_outside_of_examples_count", "errors outside examples");
    // The fixed text keeps the report from being blank when the summary object holds no counts, so
    // the caller still accepts the JSON reading.
    put_line(report, parts.empty() ? "RSpec JSON summary" : parts);
  }
  if (auto examples = doc.find("examples"); examples != doc.end() && examples->is_array()) {
    for (const Json& e : *examples) {
      if (!e.is_object()) continue;
      const std::string* status = json_string(e, "status");
      if (!status) continue;
      // Passed examples match neither status and leave no trace; they show only in the counts
      // above.
      if (*status == "failed") write_example(report, "FAILED", e);
      if (*status == "pending") write_example(report, "PENDING", e);
    }
  }
  // Errors raised while loading a file belong to no example, so without this list such a run would
  // show no cause.
  if (auto errors = doc.find("errors_outside_of_examples"); errors != doc.end() && errors->is_array()) {
    for (const Json& x : *errors) {
      if (!x.is_object()) continue;
      put_line(report, "ERROR outside examples");
      write_exception(report, x);
    }
  }
  return report;
}

std::string kept_or_head_tail(std::string kept, std::string_view s) {
  return has_nonblank_line(kept) ? std::move(kept) : head_tail_lines(s, 80, 80);
}

// Two flags name the current section and are never both set. After "Failures:" everything but
// framework frames is kept, blank lines included; after "Failed examples:" only lines with text
// are. The summary line ends either section, and what lies outside both is dropped.
std::string rspec_text_failures(std::string_view s) {
  std::string kept;
  bool after_failures = false;
  bool failed_list = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t == "Failures:" || t.starts_with("An error occurred ")) {
      // A file that fails to load (or a failing suite hook) reports outside
      // any example, often with no "Failures:" section at all.
      put_line(kept, line);
      after_failures = true;
      failed_list = false;
    } else if (t == "Failed examples:") {
      put_line(kept, line);
      failed_list = true;
      after_failures = false;
    } else if (is_rspec_summary_line(t)) {
      put_line(kept, line);
      failed_list = false;
      after_failures = false;
    } else if (!after_failures) {
      if (failed_list && !t.empty()) put_line(kept, line);
    } else if (!is_framework_frame(t)) {
      put_line(kept, line);
    }
  }
  return kept_or_head_tail(std::move(kept), s);
}

// "1) Failure:" as minitest prints it, or the bare "Failure:" / "Error:" of
// the rails reporter.
bool opens_minitest_block(std::string_view t) {
  if (t == "Failure:" || t == "Error:") return true;
  auto words = split_white_space(t);
  // For "1) Failure:" the words are "1)" and "Failure:". The size is checked first, so a line of
  // one word is not read past its end.
  return words.size() >= 2 && words[0].ends_with(")") && (words[1] == "Failure:" || words[1] == "Error:");
}

// Keeps each block from its header to the next summary or "Finished in " line, without blank
// lines. A new header inside a block simply carries on, so consecutive failures need no separator.
std::string minitest_failures(std::string_view s) {
  std::string kept;
  bool in_block = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (opens_minitest_block(t)) {
      put_line(kept, line);
      in_block = true;
    } else if (is_minitest_summary_line(t)) {
      put_line(kept, line);
      in_block = false;
    } else if (!in_block) {
      continue;
    } else if (t.starts_with("Finished in ")) {
      // Closes the block without writing the timing line, so the statistics after it are not taken
      // for failure text.
      in_block = false;
    } else if (!t.empty()) {
      put_line(kept, line);
    }
  }
  return kept_or_head_tail(std::move(kept), s);
}

std::string ruby_success_lines(std::string_view s) {
  std::string kept;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    // Summary lines are accepted before the chatter tests. Unlike the failure readers this has no
    // fallback, so a run that printed only dots gives an empty result.
    bool keep = is_rspec_summary_line(t) || is_minitest_summary_line(t) ||
                !(t.empty() || t == "." || is_progress_line(t) ||
                  starts_with_any(t, {"Run options:", "Running:", "Randomized with seed", "Finished in "}));
    if (keep) put_line(kept, line);
  }
  return kept;
}

}  // namespace

bool ruby_has_filter(std::string_view program, Subcommand subcommand) {
  if (program == "rubocop" || program == "rspec") return true;
  // rails and rake have many other tasks, so only their "test" subcommand is claimed; filter_ruby
  // repeats the same condition.
  return (program == "rails" || program == "rake") && subcommand == "test";
}

MinimizeOutcome filter_ruby(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::string result;
  if (context.program == "rubocop") {
    result = group_lint_output("rubocop", s, exit_code);
  } else if (context.program == "rspec") {
    std::string report;
    // Text that does not parse, or JSON that is not an object, leaves the report empty and leads
    // to the text readers below.
    if (auto doc = read_json(s); doc && doc->is_object()) report = rspec_json_report(*doc);
    if (has_nonblank_line(report)) {
      result = std::move(report);
    } else {
      result = exit_code != 0 ? rspec_text_failures(s) : ruby_success_lines(s);
    }
  } else if ((context.program == "rails" || context.program == "rake") && context.subcommand == "test") {
    result = exit_code != 0 ? minitest_failures(s) : ruby_success_lines(s);
  } else {
    result = std::move(s);
  }
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer
