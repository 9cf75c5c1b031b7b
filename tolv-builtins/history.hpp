/*
 * Declares the history and fc builtins, which share one signature for their entry points.
 */
#pragma once
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

Result<ExecutionResult> history_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> fc_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
