// :, true, false, break, continue, return, exit, shift, disown and logout.
#include "tolv-builtins/flow_control.hpp"
#include "tolv-builtins/io_records.hpp"

namespace tolv::builtins {

namespace {

ExecutionResult result(ControlFlowTag tag, uint64_t levels, ExitCode code) {
  return ExecutionResult{ExecutionControlFlow{tag, levels}, code};
}

// break and continue read their count as bash does: blanks around the
// number are allowed; a word that is no number is a fatal error of the
// special builtin (the shell ends with 128, not loop for ever), and extra
// operands end it with 1. A count below one fails and leaves all loops.
ExecutionResult loop_request(ExecutionContext& ctx, const ArgumentList& args, ControlFlowTag tag) {
  size_t first = 1;
  if (first < args.size() && args[first].to_text() == "--") ++first;
  auto complain = [&](const std::string& text) {
    OpenFile err = ctx.stderr_();
    (void)err.write_all(ctx.command_name + ": " + text + "\n");
  };
  auto end_shell = [&](uint8_t status) {
    ExecutionResult r = result(ControlFlowTag::Normal, 0, ExitCode::from_status(status));
    if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
    return r;
  };
  if (args.size() > first + 1) {
    complain("too many arguments");
    return end_shell(1);
  }
  int64_t n = 1;
  if (first < args.size()) {
    std::string text = args[first].to_text();
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t' || digits.back() == '\n'))
      digits.remove_suffix(1);
    if (parse_signed(digits, INT64_MIN, INT64_MAX, &n)) {
      complain(text + ": numeric argument required");
      return end_shell(128);
    }
    if (n <= 0) {
      // bash leaves every enclosing loop then.
      complain(text + ": loop count out of range");
      return result(ControlFlowTag::BreakLoop, UINT64_MAX, ExitCode::general_error());
    }
  }
  return result(tag, static_cast<uint64_t>(n - 1), ExitCode::success());
}

bool asks_for_help(const ArgumentList& args) { return args.size() > 1 && args[1].to_text() == "--help"; }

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

namespace {

// Leaves the innermost function or sourced script with `code`, else $?.
ExecutionResult return_with(ExecutionContext& c, std::optional<int32_t> code) {
  uint8_t status = code ? static_cast<uint8_t>(*code & 0xFF) : c.shell.last_exit_status;
  bool allowed = false;
  const auto& stack = c.shell.call_stack;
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
  return result(ControlFlowTag::ReturnFromFunctionOrScript, 0, ExitCode::from_status(status));
}

}  // namespace

Result<ExecutionResult> return_builtin(ExecutionContext& ctx, ArgumentList args) {
  // A bare `return` has nothing to parse.
  if (args.size() == 1) return return_with(ctx, std::nullopt);
  return run_parsed<ReturnCommand>(ctx, args, [](ExecutionContext& c, const ReturnCommand& r) -> Result<ExecutionResult> {
    return return_with(c, r.code);
  });
}

namespace {

// exit and logout: leave the shell with the operand's status, or $?.
template <class R>
Result<ExecutionResult> leave_shell(ExecutionContext& ctx, const ArgumentList& args) {
  const std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<R>(ctx, words)) return *help;
  auto parsed = parse_builtin_args<R>(args);
  if (auto* e = std::get_if<UsageError>(&parsed)) {
    ExecutionResult r = report_usage_error(ctx, *e);
    // bash leaves a non-interactive shell with status 2 when exit's operand is bad.
    if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
    return r;
  }
  const auto& rec = std::get<R>(parsed);
  uint8_t status = rec.code ? static_cast<uint8_t>(static_cast<uint64_t>(*rec.code) & 0xFF) : ctx.shell.last_exit_status;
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
  return run_parsed<ShiftCommand>(ctx, args, [](ExecutionContext& c, const ShiftCommand& r) -> Result<ExecutionResult> {
    int64_t n = r.n.value_or(1);
    auto& params = c.shell.current_positional_parameters();
    // More than there are is a plain failure (status 1), as in bash.
    if (n < 0 || static_cast<uint64_t>(n) > params.size()) return ExecutionResult{{}, ExitCode::general_error()};
    params.erase(params.begin(), params.begin() + n);
    return ExecutionResult::success();
  });
}

Result<ExecutionResult> unimplemented_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<UnimplementedCommand>(ctx, args,
                                          [](ExecutionContext&, const UnimplementedCommand&) -> Result<ExecutionResult> {
                                            return ExecutionResult{{}, ExitCode{ExitCodeTag::Unimplemented, 0}};
                                          });
}

}  // namespace tolv::builtins
