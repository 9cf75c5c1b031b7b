/*
 * Declares five directory builtins with one common signature: each takes the execution context and
 * its argument words and returns an execution result or an error.
 */
#pragma once
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

Result<ExecutionResult> cd_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> pwd_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> dirs_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> pushd_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> popd_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
