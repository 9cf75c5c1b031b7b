/*
 * Declares the entry points of echo and printf, which take their arguments by value.
 */
#pragma once
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

Result<ExecutionResult> echo_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> printf_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
