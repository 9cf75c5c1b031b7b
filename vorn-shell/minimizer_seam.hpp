#pragma once
// Where the output minimizer plugs into sessions: a session holds an
// optional minimizer state, captures a command's output when the minimizer
// would filter it, and hands the capture over after the run.
#include "vorn-shell/minimizer/minimize.hpp"
#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell {

using minimizer::MinimizerState;
using minimizer::MinimizeOutcome;
using minimizer::would_minimize;

}  // namespace vorn::shell
