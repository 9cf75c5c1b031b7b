#pragma once
// The minimizer's entry points for sessions: whether a command's output is
// worth capturing, and what the agent receives instead of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-shell/minimizer/outcome.hpp"
#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell::minimizer {

class SecretValues;

// `secrets`, when given, are the values of the run's variables that neither
// the text nor the original kept beside it may show.
MinimizeOutcome minimize(std::string_view command, std::string_view output, int32_t exit_code,
                         const MinimizerState& state, const SecretValues* secrets = nullptr);
// The same for a capture that is no longer needed: it moves into the outcome
// instead of being copied.
MinimizeOutcome minimize_capture(std::string_view command, std::string&& output, int32_t exit_code,
                                 const MinimizerState& state, const SecretValues* secrets = nullptr);
// The same for a capture that the caller keeps and hands on itself: it is
// never copied. An unchanged outcome's text is left empty, and a changed one
// whose original is the capture unchanged says so (original_is_input)
// instead of holding a copy.
MinimizeOutcome minimize_kept(std::string_view command, std::string_view output, int32_t exit_code,
                              const MinimizerState& state, const SecretValues* secrets = nullptr);
bool would_minimize(std::string_view command, const MinimizerState& state);

}  // namespace vorn::shell::minimizer
