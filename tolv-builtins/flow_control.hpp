/*
 * Declares builtins that share one signature, so a single kind of table entry can hold them: each
 * receives the execution context and its argument list by value, free to consume the words, and
 * returns either a completed result with an exit status or an error.
 */
#pragma once
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

Result<ExecutionResult> succeed_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> fail_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> break_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> continue_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> return_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> exit_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> logout_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> shift_builtin(ExecutionContext&, ArgumentList);
// disown and logout.
Result<ExecutionResult> unimplemented_builtin(ExecutionContext&, ArgumentList);

Result<ExecutionResult> help_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> enable_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
