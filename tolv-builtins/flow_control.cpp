// :, true, false, break, continue, return, exit, shift, disown and logout.
#include "tolv-builtins/flow_control.hpp"
#include "tolv-builtins/io_records.hpp"

namespace tolv::builtins {

namespace {

ExecutionResult result(ControlFlowTag tag, uint64_t levels, ExitCode code) {
  return ExecutionResult{ExecutionControlFlow{tag, levels}, code};
}

void complain(ExecutionContext& ctx, const std::string& text) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(ctx.command_name + ": " + text + "\n");
}

// Ends a non-interactive shell with `status`, as a fatal error of a special builtin does.
ExecutionResult end_shell(ExecutionContext& ctx, uint8_t status) {
  ExecutionResult r = result(ControlFlowTag::Normal, 0, ExitCode::from_status(status));
  if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
  return r;
}

// Extra operands abandon the rest of the command line, as in bash.
Error too_many_arguments(ExecutionContext& ctx) {
  return wrap_builtin_error(ctx.command_name,
                            Error::with_text(ErrorKind::WordParseError, "too many arguments").set_abandons_command());
}

// The one numeric operand of break, continue, shift, return and exit, read
// as bash reads it: an optional "--" first, blanks around the number
// allowed, any value that fits 64 bits.
struct NumericOperand {
  bool present = false;
  bool too_many = false;
  bool number = false;
  int64_t value = 0;
  std::string text;
};

NumericOperand numeric_operand(const ArgumentList& args) {
  NumericOperand op;
  size_t first = 1;
  if (first < args.size() && args[first].to_text() == "--") ++first;
  if (args.size() > first + 1) {
    op.too_many = true;
    return op;
  }
  if (first >= args.size()) return op;
  op.present = true;
  op.text = args[first].to_text();
  std::string_view digits = op.text;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t' || digits.front() == '\n'))
    digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t' || digits.back() == '\n'))
    digits.remove_suffix(1);
  op.number = !parse_signed(digits, INT64_MIN, INT64_MAX, &op.value);
  return op;
}

// break and continue: a word that is no number is a fatal error of the
// special builtin (the shell ends with 128, not loop for ever). A count
// below one fails and leaves all loops.
Result<ExecutionResult> loop_request(ExecutionContext& ctx, const ArgumentList& args, ControlFlowTag tag) {
  NumericOperand op = numeric_operand(args);
  if (op.too_many) return fail(too_many_arguments(ctx));
  int64_t n = 1;
  if (op.present) {
    if (!op.number) {
      complain(ctx, op.text + ": numeric argument required");
      return end_shell(ctx, 128);
    }
    n = op.value;
    if (n <= 0) {
      // bash leaves every enclosing loop then.
      complain(ctx, op.text + ": loop count out of range");
      return result(ControlFlowTag::BreakLoop, UINT64_MAX, ExitCode::general_error());
    }
  }
  return result(tag, static_cast<uint64_t>(n - 1), ExitCode::success());
}

bool asks_for_help(const ArgumentList& args) { return args.size() > 1 && args[1].to_text() == "--help"; }

bool asks_for_help_or_short(const ArgumentList& args) {
  return asks_for_help(args) || (args.size() > 1 && args[1].to_text() == "-h");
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
  if (asks_for_help_or_short(args)) {
    return run_parsed<ReturnCommand>(ctx, args, [](ExecutionContext&, const ReturnCommand&) -> Result<ExecutionResult> {
      return ExecutionResult::success();
    });
  }
  bool allowed = false;
  const auto& stack = ctx.shell.call_stack;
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
    OpenFile err = ctx.stderr_();
    (void)err.write_all("return: can only be used in a function or sourced script\n");
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  NumericOperand op = numeric_operand(args);
  if (op.too_many) return fail(too_many_arguments(ctx));
  uint8_t status = ctx.shell.last_exit_status;
  if (op.present && !op.number) {
    // The function still returns, with the usage status.
    complain(ctx, op.text + ": numeric argument required");
    status = 2;
  } else if (op.present) {
    status = static_cast<uint8_t>(static_cast<uint64_t>(op.value) & 0xFF);
  }
  ctx.shell.status_before_return = ctx.shell.last_exit_status;
  return result(ControlFlowTag::ReturnFromFunctionOrScript, 0, ExitCode::from_status(status));
}

namespace {

// exit and logout: leave the shell with the operand's status, or $?.
template <class R>
Result<ExecutionResult> leave_shell(ExecutionContext& ctx, const ArgumentList& args) {
  if (asks_for_help_or_short(args)) {
    const std::vector<std::string> words = argument_texts(args);
    if (auto help = answer_help_request<R>(ctx, words)) return *help;
  }
  NumericOperand op = numeric_operand(args);
  if (op.too_many) return fail(too_many_arguments(ctx));
  uint8_t status = ctx.shell.last_exit_status;
  if (op.present && !op.number) {
    // bash leaves a non-interactive shell with status 2 when the operand is bad.
    complain(ctx, op.text + ": numeric argument required");
    return end_shell(ctx, 2);
  }
  if (op.present) status = static_cast<uint8_t>(static_cast<uint64_t>(op.value) & 0xFF);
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

Result<ExecutionResult> shift_builtin(ExecutionContext& ctx, ArgumentList args) {
  if (asks_for_help_or_short(args)) {
    return run_parsed<ShiftCommand>(ctx, args, [](ExecutionContext&, const ShiftCommand&) -> Result<ExecutionResult> {
      return ExecutionResult::success();
    });
  }
  NumericOperand op = numeric_operand(args);
  if (op.too_many) return fail(too_many_arguments(ctx));
  if (op.present && !op.number) {
    complain(ctx, op.text + ": numeric argument required");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  int64_t n = op.present ? op.value : 1;
  if (n < 0) {
    complain(ctx, op.text + ": shift count out of range");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  auto& params = ctx.shell.current_positional_parameters();
  // More than there are is a plain failure (status 1), as in bash.
  if (static_cast<uint64_t>(n) > params.size()) return ExecutionResult{{}, ExitCode::general_error()};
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
