/*
 * Builds the outcomes that filters return, keeping the byte counts and the `changed` flag in step
 * with the text they hold.
 */
#include "vorn-shell/minimizer/outcome.hpp"

namespace vorn::shell::minimizer {

MinimizeOutcome passthrough_outcome(std::string_view text) {
  MinimizeOutcome out;
  out.text = std::string(text);
  out.filter = "passthrough";
  out.input_bytes = out.output_bytes = text.size();
  return out;
}

MinimizeOutcome passthrough_outcome(std::string&& text) {
  MinimizeOutcome out;
  // The size is read first, since the move leaves `text` with unspecified contents.
  out.input_bytes = out.output_bytes = text.size();
  out.text = std::move(text);
  out.filter = "passthrough";
  return out;
}

MinimizeOutcome finish_outcome(MinimizeOutcome outcome, std::string_view captured) {
  if (outcome.changed) outcome.original_text = std::string(captured);
  return outcome;
}

MinimizeOutcome filter_outcome(std::string_view captured, std::string result) {
  // With equal bytes, `result` itself can move into the passthrough outcome, which saves copying
  // `captured`.
  if (result == captured) return passthrough_outcome(std::move(result));
  MinimizeOutcome out;
  out.input_bytes = captured.size();
  out.output_bytes = result.size();
  out.text = std::move(result);
  out.changed = true;
  return out;
}

}  // namespace vorn::shell::minimizer
