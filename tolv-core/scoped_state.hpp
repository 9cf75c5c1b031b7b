#pragma once
// Guards for the interpreter state that commands push for a while: call
// frames, variable scopes, running traps, and single values (the running
// source, loop depth, options). Each is popped when the guard's scope ends,
// so an error result or a cancellation anywhere unwinds it.
#include "base/scope_guard.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv {

using vorn::base::restore_at_scope_end;
using vorn::base::ScopeGuard;
using vorn::base::set_for_scope;

// Pops the innermost call frame, just pushed, when its scope ends, with the
// function or sourced-script count its push raised.
[[nodiscard]] inline auto pop_call_frame_at_scope_end(Interpreter& shell, bool function, bool sourced) {
  const size_t depth = shell.call_stack.size();
  return ScopeGuard([&shell, function, sourced, depth] {
    if (shell.call_stack.size() >= depth) {
      if (const auto& saved = shell.call_stack[depth - 1].saved_set_options) restore_set_options(shell.options, *saved);
      shell.call_stack.resize(depth - 1);
    }
    if (function && shell.function_count > 0) --shell.function_count;
    if (sourced && shell.sourced_script_count > 0) --shell.sourced_script_count;
  });
}

// Pushes `frame`, keeping the function and sourced-script counts in step.
[[nodiscard]] inline auto push_call_frame(Interpreter& shell, CallFrame&& frame) {
  const bool function = frame.kind == CallFrameKind::Function;
  const bool sourced = frame.kind == CallFrameKind::Script && frame.script_kind == ScriptKind::Sourced;
  shell.call_stack.push_back(std::move(frame));
  if (function) ++shell.function_count;
  if (sourced) ++shell.sourced_script_count;
  return pop_call_frame_at_scope_end(shell, function, sourced);
}

// Nested text run in the current frame (eval, a command substitution)
// counts its lines on from the running command's line, as LINENO shows
// them; the frame's own line comes back afterwards.
// `from_line`, when given, is the line to count on from instead (eval
// counts from the line its command ends on).
[[nodiscard]] inline auto continue_lines_from_here(Interpreter& shell, std::optional<uint32_t> from_line = {}) {
  const size_t depth = shell.call_stack.size();
  std::optional<uint32_t> line;
  uint32_t offset = 0;
  if (depth > 0) {
    CallFrame& f = shell.call_stack.back();
    line = f.current_line;
    offset = f.line_offset;
    uint32_t from = from_line.value_or(line.value_or(0));
    if (from > 0) f.line_offset = from + offset - 1;
  } else {
    line = shell.top_level_line;
    offset = shell.top_level_line_offset;
    shell.top_level_line_offset = from_line.value_or(*line + offset) - 1;
  }
  return ScopeGuard([&shell, depth, line, offset] {
    if (depth == 0) {
      if (!shell.call_stack.empty()) return;
      shell.top_level_line = line.value_or(1);
      shell.top_level_line_offset = offset;
      return;
    }
    if (shell.call_stack.size() < depth) return;
    CallFrame& f = shell.call_stack[depth - 1];
    f.current_line = line;
    f.line_offset = offset;
  });
}

// While a RETURN trap runs after `return`, $? is what it was when `return`
// ran; the status it returned comes back afterwards.
[[nodiscard]] inline auto status_as_before_return(Interpreter& shell, bool returned) {
  const uint8_t now = shell.last_exit_status;
  if (returned) shell.last_exit_status = shell.status_before_return;
  return ScopeGuard([&shell, now] { shell.last_exit_status = now; });
}

[[nodiscard]] inline auto push_variable_scope(Interpreter& shell, ScopeType type) {
  shell.env.push_scope(type);
  return ScopeGuard([&shell, type] { (void)shell.env.pop_scope(type); });
}

// A simple command's prefix assignments live in a scope of the command's
// own when `scoped`. A prefix POSIXLY_CORRECT switches POSIX mode for that
// command alone, unless the command is a special builtin: the mode comes
// back as the scope goes.
[[nodiscard]] inline auto push_command_scope(Interpreter& shell, bool scoped, bool special_builtin) {
  const bool posix_before = shell.options.posix;
  if (scoped) shell.env.push_scope(ScopeType::Command);
  return ScopeGuard([&shell, scoped, special_builtin, posix_before] {
    if (!scoped) return;
    (void)shell.env.pop_scope(ScopeType::Command);
    if (!special_builtin) shell.options.posix = posix_before;
  });
}

// Marks a trap as running (it does not fire inside itself) for the scope.
[[nodiscard]] inline auto mark_trap_running(Interpreter& shell, int trap) {
  shell.active_trap_signals.push_back(trap);
  return ScopeGuard([&shell, trap] {
    auto& v = shell.active_trap_signals;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if (*it == trap) {
        v.erase(std::next(it).base());
        break;
      }
    }
  });
}

}  // namespace tolv
