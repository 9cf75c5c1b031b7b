#pragma once
// Where the output minimizer plugs into sessions. A session holds an
// optional minimizer state; none is loaded yet, so every run only streams
// its output and nothing is captured or rewritten.
#include <cstdint>
#include <string_view>

namespace vorn::shell {

struct MinimizerState {
  uint32_t max_capture_bytes = 4194304;
};

// Whether the minimizer would rewrite this command's output (and so wants
// it captured).
inline bool would_minimize(std::string_view, const MinimizerState&) { return false; }

}  // namespace vorn::shell
