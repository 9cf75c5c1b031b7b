#pragma once
// What a minimizer run hands back, and the frame every built-in family
// filter follows: it takes a FilterContext, the captured output and the exit
// code, and returns either the changed outcome (empty label, no original) or
// the passthrough outcome of the captured output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell::minimizer {

struct MinimizeOutcome {
  std::string text;                          // what the agent receives
  std::optional<std::string> original_text;  // the captured text (secrets masked), only when changed
  // Changed, and the original is the captured text as the caller gave it and
  // keeps it (minimize_kept): original_text is then absent.
  bool original_is_input = false;
  std::string_view filter;                   // a static label
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  bool changed = false;
};

// A listing summary read line by line: every line of the output in order, then the whole
// output, which holds the lines in place (they are not copied).
class ListingLines {
 public:
  virtual ~ListingLines() = default;
  // One line, without its line feed.
  virtual void line(std::string_view line) = 0;
  virtual std::string summary(std::string_view whole) = 0;
};

struct FilterContext {
  std::string_view program;  // last path component, lower-cased
  std::string_view command;  // the whole command line
  const MinimizerState& state;
  std::optional<std::string_view> subcommand;
  // Every line of the output, which holds no escape and no carriage return, read already
  // while the command ran; null when the filter reads the output itself.
  ListingLines* lines_read = nullptr;
  // The caller keeps the output: a filter that leaves it as it is may hand back an unchanged
  // outcome without a copy of it (its text empty).
  bool output_kept = false;
};

// The "nothing changed" outcome of `text`, labelled "passthrough".
MinimizeOutcome passthrough_outcome(std::string_view text);
MinimizeOutcome passthrough_outcome(std::string&& text);

// Fills `original_text` with a copy of `captured` when the outcome changed.
MinimizeOutcome finish_outcome(MinimizeOutcome outcome, std::string_view captured);

// The filter frame's result for a filter that turned `captured` into
// `result`: changed (empty label) when the bytes differ, else passthrough.
MinimizeOutcome filter_outcome(std::string_view captured, std::string result);

}  // namespace vorn::shell::minimizer
