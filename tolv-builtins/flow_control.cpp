// :, true, false, break, continue, return, exit, shift, disown and logout.
#include "tolv-builtins/flow_control.hpp"
#include "tolv-builtins/io_records.hpp"
#include "tolv-core/execution.hpp"

#include <algorithm>
#include <cctype>

namespace tolv::builtins {

namespace {

ExecutionResult result(ControlFlowTag tag, uint64_t levels, ExitCode code) {
  return ExecutionResult{ExecutionControlFlow{tag, levels}, code};
}

// A numeric operand as bash reads one: white space before the number and
// blanks after it are allowed, and a number out of range is no number.
std::optional<int64_t> numeric_operand(const std::string& text) {
  std::string_view digits = text;
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  int64_t n = 0;
  if (parse_signed(digits, INT64_MIN, INT64_MAX, &n)) return std::nullopt;
  return n;
}

// The operands after an optional "--".
size_t first_operand(const ArgumentList& args) { return args.size() > 1 && args[1].to_text() == "--" ? 2 : 1; }

// The count operand of break, continue and shift, after an optional "--".
struct CountOperand {
  bool present = false;
  std::string text;
  std::optional<int64_t> number;  // none for a word that is no number
  bool too_many = false;          // more operands follow it
};

CountOperand count_operand(const ArgumentList& args) {
  CountOperand op;
  const size_t first = first_operand(args);
  if (first >= args.size()) return op;
  op.present = true;
  op.text = args[first].to_text();
  op.number = numeric_operand(op.text);
  op.too_many = args.size() > first + 1;
  return op;
}

void warn_loop_argument(ExecutionContext& ctx, const std::string& text) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(ctx.command_name + ": " + text + "\n");
}

// break and continue read their count as bash does: a word that is no
// number is a fatal error of the special builtin (the shell ends with 128
// or'ed into the last status, not loop for ever), and extra operands abandon
// the top-level command. A count below one fails and leaves all loops.
Result<ExecutionResult> loop_request(ExecutionContext& ctx, const ArgumentList& args, ControlFlowTag tag) {
  // Outside any loop the operands are not looked at: the caller warns.
  if (ctx.shell.loop_depth == 0) return result(tag, 0, ExitCode::success());
  const CountOperand op = count_operand(args);
  int64_t n = 1;
  if (op.present) {
    if (!op.number) {
      warn_loop_argument(ctx, op.text + ": numeric argument required");
      ExecutionResult r = result(ControlFlowTag::Normal, 0, ExitCode::from_status(static_cast<uint8_t>(128 | ctx.shell.last_exit_status)));
      if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
      return r;
    }
    if (op.too_many) return fail(top_command_abandoning_error(ctx.command_name, "too many arguments"));
    n = *op.number;
    if (n <= 0) {
      // bash leaves every enclosing loop then.
      warn_loop_argument(ctx, op.text + ": loop count out of range");
      return result(ControlFlowTag::BreakLoop, UINT64_MAX, ExitCode::general_error());
    }
  }
  return result(tag, static_cast<uint64_t>(n - 1), ExitCode::success());
}

bool asks_for_help(const ArgumentList& args) { return args.size() > 1 && args[1].to_text() == "--help"; }

// exit and return given a number and more: bash abandons the top-level
// command (a word that is no number is their usual usage error).
bool too_many_status_operands(const ArgumentList& args) {
  const size_t first = first_operand(args);
  return args.size() > first + 1 && numeric_operand(args[first].to_text()).has_value();
}

}  // namespace

Result<ExecutionResult> succeed_builtin(ExecutionContext&, ArgumentList) { return ExecutionResult::success(); }

Result<ExecutionResult> fail_builtin(ExecutionContext&, ArgumentList) {
  return ExecutionResult{{}, ExitCode::general_error()};
}

Result<ExecutionResult> break_builtin(ExecutionContext& ctx, ArgumentList args) {
  if (asks_for_help(args)) {
    return run_parsed<BreakCommand>(ctx, args, [](ExecutionContext&, const BreakCommand&) -> Result<ExecutionResult> {
      return ExecutionResult::success();
    });
  }
  return loop_request(ctx, args, ControlFlowTag::BreakLoop);
}

Result<ExecutionResult> continue_builtin(ExecutionContext& ctx, ArgumentList args) {
  if (asks_for_help(args)) {
    return run_parsed<ContinueCommand>(ctx, args, [](ExecutionContext&, const ContinueCommand&) -> Result<ExecutionResult> {
      return ExecutionResult::success();
    });
  }
  return loop_request(ctx, args, ControlFlowTag::ContinueLoop);
}

Result<ExecutionResult> return_builtin(ExecutionContext& ctx, ArgumentList args) {
  // What return does once its operand is read.
  auto leave = [](ExecutionContext& c, const ReturnCommand& r) -> Result<ExecutionResult> {
    uint8_t status = r.code ? static_cast<uint8_t>(*r.code & 0xFF) : c.shell.last_exit_status;
    bool allowed = false;
    const auto& stack = c.shell.call_stack;
    // Right in a trap handler other than DEBUG's, the status is the one from before the trap.
    if (!r.code && !stack.empty() && stack.back().kind == CallFrameKind::TrapHandler &&
        !c.shell.active_trap_signals.empty() && c.shell.active_trap_signals.back() != kTrapDebug)
      status = c.shell.status_before_trap;
    for (const auto& f : stack)
      if (f.kind == CallFrameKind::Function) allowed = true;
    if (!allowed) {
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->kind != CallFrameKind::Script) continue;
        allowed = it->script_kind == ScriptKind::Sourced;
        break;
      }
    }
    if (!allowed) {
      OpenFile err = c.stderr_();
      (void)err.write_all("return: can only be used in a function or sourced script\n");
      return ExecutionResult{{}, ExitCode::invalid_usage()};
    }
    c.shell.status_before_return = c.shell.last_exit_status;
    return result(ControlFlowTag::ReturnFromFunctionOrScript, 0, ExitCode::from_status(status));
  };
  // A bare `return` has nothing to read.
  if (args.size() == 1) return leave(ctx, ReturnCommand{});
  if (too_many_status_operands(args)) return fail(top_command_abandoning_error(ctx.command_name, "too many arguments"));
  // A word that is no number still returns, with status 2, as in bash.
  if (!asks_for_help(args)) {
    const size_t first = first_operand(args);
    if (first < args.size()) {
      // Blanks around the number and any 64-bit value are allowed: the
      // parser below gets the status it stands for.
      std::string text = args[first].to_text();
      auto number = numeric_operand(text);
      if (!number) warn_loop_argument(ctx, text + ": numeric argument required");
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
      args.emplace_back(number ? std::to_string(static_cast<uint64_t>(*number) & 0xFF) : std::string("2"));
    }
  }
  return run_parsed<ReturnCommand>(ctx, args, leave);
}

namespace {

// exit and logout: leave the shell with the operand's status, or $?.
template <class R>
Result<ExecutionResult> leave_shell(ExecutionContext& ctx, const ArgumentList& args) {
  const std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<R>(ctx, words)) return *help;
  if (too_many_status_operands(args)) return fail(top_command_abandoning_error(ctx.command_name, "too many arguments"));
  // The operand is read as return reads it (blanks around the number allowed); a word that
  // is no number leaves with status 2.
  ArgumentList normalized = args;
  if (const size_t first = first_operand(args); first < args.size()) {
    std::string text = args[first].to_text();
    auto number = numeric_operand(text);
    if (!number) {
      warn_loop_argument(ctx, text + ": numeric argument required");
      ExecutionResult r = result(ControlFlowTag::Normal, 0, ExitCode::invalid_usage());
      if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
      return r;
    }
    normalized.erase(normalized.begin() + static_cast<std::ptrdiff_t>(first), normalized.end());
    normalized.emplace_back(std::to_string(static_cast<uint64_t>(*number) & 0xFF));
  }
  auto parsed = parse_builtin_args<R>(normalized);
  if (auto* e = std::get_if<UsageError>(&parsed)) {
    ExecutionResult r = report_usage_error(ctx, *e);
    // bash leaves a non-interactive shell with status 2 when exit's operand is bad.
    if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
    return r;
  }
  const auto& rec = std::get<R>(parsed);
  uint8_t status = rec.code ? static_cast<uint8_t>(static_cast<uint64_t>(*rec.code) & 0xFF) : ctx.shell.last_exit_status;
  // In the EXIT trap, no operand means the status the shell was leaving with.
  const auto& running = ctx.shell.active_trap_signals;
  if (!rec.code && std::find(running.begin(), running.end(), kTrapExit) != running.end())
    status = ctx.shell.status_before_exit_trap;
  // Leaving from a function (or a script or subshell), the EXIT trap runs here, where the
  // function's locals and FUNCNAME are still in place, and with exit's redirections.
  if (exit_trap_runs_in_place(ctx.shell))
    status = run_exit_trap(ctx.shell, exit_trap_params(ctx.shell, ctx.params), status);
  return result(ControlFlowTag::ExitShell, 0, ExitCode::from_status(status));
}

}  // namespace

Result<ExecutionResult> exit_builtin(ExecutionContext& ctx, ArgumentList args) { return leave_shell<ExitCommand>(ctx, args); }

// Only a login shell leaves by logout; elsewhere it fails before it looks
// at its operand.
Result<ExecutionResult> logout_builtin(ExecutionContext& ctx, ArgumentList args) {
  if (!ctx.shell.options.login_shell && !asks_for_help(args)) {
    write_builtin_message(ctx, "not login shell: use `exit'");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  return leave_shell<LogoutCommand>(ctx, args);
}

// shift reads its count as bash does: a word that is no number, or a
// negative count, fails with status 1; more than there are fails quietly
// unless shift_verbose is on.
Result<ExecutionResult> shift_builtin(ExecutionContext& ctx, ArgumentList args) {
  if (asks_for_help(args)) {
    return run_parsed<ShiftCommand>(ctx, args, [](ExecutionContext&, const ShiftCommand&) -> Result<ExecutionResult> {
      return ExecutionResult::success();
    });
  }
  const CountOperand op = count_operand(args);
  int64_t n = 1;
  if (op.present) {
    if (!op.number) {
      warn_loop_argument(ctx, op.text + ": numeric argument required");
      return ExecutionResult{{}, ExitCode::general_error()};
    }
    if (op.too_many) return fail(top_command_abandoning_error(ctx.command_name, "too many arguments"));
    n = *op.number;
    if (n < 0) {
      warn_loop_argument(ctx, op.text + ": shift count out of range");
      return ExecutionResult{{}, ExitCode::general_error()};
    }
  }
  auto& params = ctx.shell.current_positional_parameters();
  if (static_cast<uint64_t>(n) > params.size()) {
    // shift_verbose (on in POSIX mode) says why.
    if (ctx.shell.options.shift_verbose || ctx.shell.options.posix)
      warn_loop_argument(ctx, (op.present ? op.text + ": " : std::string()) + "shift count out of range");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  params.erase(params.begin(), params.begin() + n);
  return ExecutionResult::success();
}

Result<ExecutionResult> unimplemented_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<UnimplementedCommand>(ctx, args,
                                          [](ExecutionContext&, const UnimplementedCommand&) -> Result<ExecutionResult> {
                                            return ExecutionResult{{}, ExitCode{ExitCodeTag::Unimplemented, 0}};
                                          });
}

}  // namespace tolv::builtins
