// xtrace lines and trap handlers.
#include <algorithm>
#include <charconv>

#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/prompt.hpp"
#include "tolv-core/scoped_state.hpp"

namespace tolv {

void trace_command(Interpreter& shell, const ExecutionParameters& params, std::string_view text) {
  std::string prefix;
  InterpreterAccess access(shell);
  std::string ps4 = shell.env.get_str("PS4", &access).value_or(std::string());
  if (!ps4.empty()) {
    {
      // Expanding PS4 must leave $? and PIPESTATUS as they were.
      auto pipestatus_guard = restore_at_scope_end(shell.last_pipeline_statuses);
      ScopeGuard status_guard([&shell, saved = shell.last_exit_status] { shell.set_last_exit_status(saved); });
      // What PS4's expansion runs ($( ... )) is not traced: each of its commands would expand
      // PS4 again, without end.
      auto xtrace_guard = restore_at_scope_end(shell.options.xtrace);
      shell.options.xtrace = false;
      ExecutionParameters fresh = shell.default_execution_parameters();
      auto expanded = expand_prompt(shell, fresh, ps4);
      if (expanded.ok()) {
        prefix = *expanded;
      } else if (expanded.error().kind() == ErrorKind::Unimplemented) {
        prefix = ps4;  // prompt expansion not available: the text as written
      }
    }
    prefix.erase(std::remove_if(prefix.begin(), prefix.end(), [](char c) { return c == '\x01' || c == '\x02'; }),
                 prefix.end());
    if (!prefix.empty()) {
      size_t extra = shell.sourced_script_count + shell.trace_level;
      prefix.insert(size_t{0}, extra, prefix[0]);
    }
  }
  std::optional<OpenFile> out;
  if (shell.trace_fd >= 0) {
    if (const OpenFile* f = shell.open_files.get(static_cast<uint32_t>(shell.trace_fd))) out = f->clone();
  }
  if (!out) out = params.try_stderr(shell.open_files);
  if (!out) return;
  std::string line = prefix;
  line += text;
  line += '\n';
  (void)out->write_all(line);
}

ExecutionResult run_trap_handler(Interpreter& shell, ExecutionParameters& params, int trap) {
  ExecutionResult none;
  if (std::find(shell.active_trap_signals.begin(), shell.active_trap_signals.end(), trap) !=
      shell.active_trap_signals.end()) {
    return none;
  }
  if (shell.completion_function_depth > 0) return none;
  auto it = shell.traps.find(trap);
  if (it == shell.traps.end() || it->second.text.empty()) return none;
  TrapHandler handler = it->second;

  ExecutionParameters hp = params;
  hp.same_process_group = true;
  // An exit in the handler keeps its own status; otherwise $? is as before.
  bool keep_status = false;
  const uint8_t outer_status_before_trap = std::exchange(shell.status_before_trap, shell.last_exit_status);
  ScopeGuard status_guard([&shell, &keep_status, saved = shell.last_exit_status, outer_status_before_trap] {
    if (!keep_status) shell.last_exit_status = saved;
    shell.status_before_trap = outer_status_before_trap;
  });
  // A handler leaves PIPESTATUS as the commands it interrupted or followed left it.
  auto statuses_guard = restore_at_scope_end(shell.last_pipeline_statuses);
  CallFrame frame;
  frame.kind = CallFrameKind::TrapHandler;
  frame.name = handler.source_name;
  frame.source_name = handler.source_name;
  // DEBUG, ERR and RETURN handlers count lines from the command that ran
  // them; signal handlers from their own text.
  if (trap == kTrapDebug || trap == kTrapErr || trap == kTrapReturn) {
    frame.line_offset = InterpreterAccess(shell).current_line() - 1;
  }
  auto frame_guard = push_call_frame(shell, std::move(frame));
  auto running_guard = mark_trap_running(shell, trap);
  // Its commands trace one level deeper than the command they follow.
  auto level_guard = restore_at_scope_end(shell.trace_level);
  ++shell.trace_level;
  ExecutionResult r = run_text(shell, handler.text, handler.source_name.empty() ? "trap" : handler.source_name, hp);
  shell.set_last_exit_status(r.exit_code.status());
  keep_status = r.next_control_flow.tag == ControlFlowTag::ExitShell;
  return r;
}

bool exit_trap_runs_in_place(const Interpreter& shell) {
  return shell.function_count > 0 || (!shell.command_string_top_level && !shell.substitution_shell);
}

ExecutionParameters& exit_trap_params(Interpreter& shell, ExecutionParameters& here) {
  if (shell.function_count > 0 || !shell.exit_unwinds_to) return here;
  return *shell.exit_unwinds_to;
}

uint8_t run_exit_trap(Interpreter& shell, ExecutionParameters& params, uint8_t status) {
  const int dying = std::exchange(shell.ending_signal, 0);
  auto it = shell.traps.find(kTrapExit);
  if (it == shell.traps.end()) return status;
  TrapHandler handler = std::move(it->second);
  shell.traps.erase(it);
  if (handler.text.empty()) return status;
  // Dying of a signal, the handler sees the status from before it.
  const uint8_t seen = dying != 0 ? shell.status_before_ending_signal : status;
  shell.set_last_exit_status(seen);
  shell.status_before_exit_trap = seen;
  shell.status_before_trap = seen;
  shell.ended_by_fatal_error = false;
  ExecutionParameters hp = params;
  CallFrame frame;
  frame.kind = CallFrameKind::TrapHandler;
  frame.source_name = handler.source_name;
  auto frame_guard = push_call_frame(shell, std::move(frame));
  auto running_guard = mark_trap_running(shell, kTrapExit);
  // A subshell's (not a substitution's) handler traces one level deeper.
  auto level_guard = restore_at_scope_end(shell.trace_level);
  if (shell.subshell_depth > 0 && !shell.substitution_shell) ++shell.trace_level;
  ExecutionResult r = run_text(shell, handler.text, handler.source_name.empty() ? "trap" : handler.source_name, hp);
  if (dying != 0) return status;
  if (r.next_control_flow.tag == ControlFlowTag::ExitShell && !shell.ended_by_fatal_error) return r.exit_code.status();
  // Run by `exit` in a function, the handler may return from it: the shell leaves with that status.
  if (r.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript) return r.exit_code.status();
  return status;
}

}  // namespace tolv
