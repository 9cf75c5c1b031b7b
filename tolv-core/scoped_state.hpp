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

// Pushes `frame`, keeping the function and sourced-script counts in step.
[[nodiscard]] inline auto push_call_frame(Interpreter& shell, CallFrame frame) {
  const bool function = frame.kind == CallFrameKind::Function;
  const bool sourced = frame.kind == CallFrameKind::Script && frame.script_kind == ScriptKind::Sourced;
  shell.call_stack.push_back(std::move(frame));
  if (function) ++shell.function_count;
  if (sourced) ++shell.sourced_script_count;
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

[[nodiscard]] inline auto push_variable_scope(Interpreter& shell, ScopeType type) {
  shell.env.push_scope(type);
  return ScopeGuard([&shell, type] { (void)shell.env.pop_scope(type); });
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
