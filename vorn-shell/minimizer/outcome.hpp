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

struct FilterContext {
  std::string_view program;  // last path component, lower-cased
  std::string_view command;  // the whole command line
  const MinimizerState& state;
  std::optional<std::string_view> subcommand;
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
