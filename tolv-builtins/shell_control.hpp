#pragma once
// Builtins that steer the shell itself: command lookup (builtin, command,
// type, hash), jobs (jobs, fg, bg, wait, suspend), signals (kill, trap),
// limits (umask, ulimit), running more text (source, eval, exec), and the
// reports caller and times.
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

Result<ExecutionResult> builtin_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> command_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> type_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> hash_builtin(ExecutionContext& ctx, ArgumentList args);

Result<ExecutionResult> jobs_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> fg_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> bg_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> wait_builtin(ExecutionContext& ctx, ArgumentList args);
// Takes jobs out of the job table: no listing, job spec or `wait` sees them.
Result<ExecutionResult> disown_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> suspend_builtin(ExecutionContext& ctx, ArgumentList args);

Result<ExecutionResult> kill_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> trap_builtin(ExecutionContext& ctx, ArgumentList args);
// The numbered signal table of `kill -l` and `trap -l`.
std::string full_signal_table();

Result<ExecutionResult> umask_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> ulimit_builtin(ExecutionContext& ctx, ArgumentList args);

Result<ExecutionResult> source_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> eval_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> exec_builtin(ExecutionContext& ctx, ArgumentList args);

Result<ExecutionResult> caller_builtin(ExecutionContext& ctx, ArgumentList args);
Result<ExecutionResult> times_builtin(ExecutionContext& ctx, ArgumentList args);

}  // namespace tolv::builtins
