#pragma once
// The two commands every session adds to its interpreter: `sleep` and
// `timeout`. Both run inside the engine and give way at once when the run
// they belong to is cancelled.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolv-core/builtin_api.hpp"

namespace vorn::shell {

// A duration such as "1.5", "10s", "2m", "1h", "1d", in whole milliseconds
// (rounded half away from zero, saturating); nothing when it is invalid.
std::optional<uint64_t> parse_duration(std::string_view text);

// The word written so that the shell reads it back as one literal word.
std::string shell_quote(std::string_view word);

tolv::Result<tolv::ExecutionResult> sleep_builtin(tolv::ExecutionContext& ctx, tolv::ArgumentList args);
tolv::Result<tolv::ExecutionResult> timeout_builtin(tolv::ExecutionContext& ctx, tolv::ArgumentList args);
tolv::Result<std::string> sleep_content(std::string_view name, tolv::HelpContentKind kind,
                                        tolv::HelpContentOptions options);
tolv::Result<std::string> timeout_content(std::string_view name, tolv::HelpContentKind kind,
                                          tolv::HelpContentOptions options);

// A deadline `ms` from now that saturates instead of overflowing the clock.
std::chrono::steady_clock::time_point deadline_after_ms(uint64_t ms);

}  // namespace vorn::shell
