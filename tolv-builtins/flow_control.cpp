// :, true, false, break, continue, return, exit, shift, disown and logout.
#include "tolv-builtins/flow_control.hpp"

namespace tolv::builtins {

namespace {

ExecutionResult result(ControlFlowTag tag, uint64_t levels, ExitCode code) {
  return ExecutionResult{ExecutionControlFlow{tag, levels}, code};
}

ExecutionResult loop_request(ControlFlowTag tag, int8_t n) {
  if (n <= 0) return result(ControlFlowTag::Normal, 0, ExitCode::invalid_usage());
  return result(tag, static_cast<uint64_t>(static_cast<uint8_t>(n - 1)), ExitCode::success());
}

}  // namespace

Result<ExecutionResult> succeed_builtin(ExecutionContext&, ArgumentList) { return ExecutionResult::success(); }

Result<ExecutionResult> fail_builtin(ExecutionContext&, ArgumentList) {
  return ExecutionResult{{}, ExitCode::general_error()};
}

Result<ExecutionResult> break_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<BreakCommand>(ctx, args, [](ExecutionContext&, const BreakCommand& r) -> Result<ExecutionResult> {
    return loop_request(ControlFlowTag::BreakLoop, r.which_loop);
  });
}

Result<ExecutionResult> continue_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<ContinueCommand>(ctx, args,
                                     [](ExecutionContext&, const ContinueCommand& r) -> Result<ExecutionResult> {
                                       return loop_request(ControlFlowTag::ContinueLoop, r.which_loop);
                                     });
}

Result<ExecutionResult> return_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<ReturnCommand>(ctx, args, [](ExecutionContext& c, const ReturnCommand& r) -> Result<ExecutionResult> {
    uint8_t status = r.code ? static_cast<uint8_t>(*r.code & 0xFF) : c.shell.last_exit_status;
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
  });
}

Result<ExecutionResult> exit_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto parsed = parse_builtin_args<ExitCommand>(args);
  if (auto* e = std::get_if<UsageError>(&parsed)) {
    ExecutionResult r = report_usage_error(ctx, *e);
    // bash leaves a non-interactive shell with status 2 when exit's operand is bad.
    if (!ctx.shell.options.interactive) r.next_control_flow.tag = ControlFlowTag::ExitShell;
    return r;
  }
  const auto& rec = std::get<ExitCommand>(parsed);
  uint8_t status = rec.code ? static_cast<uint8_t>(static_cast<uint64_t>(*rec.code) & 0xFF) : ctx.shell.last_exit_status;
  return result(ControlFlowTag::ExitShell, 0, ExitCode::from_status(status));
}

Result<ExecutionResult> shift_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<ShiftCommand>(ctx, args, [](ExecutionContext& c, const ShiftCommand& r) -> Result<ExecutionResult> {
    int64_t n = r.n.value_or(1);
    auto& params = c.shell.current_positional_parameters();
    if (n < 0 || static_cast<uint64_t>(n) > params.size()) return ExecutionResult{{}, ExitCode::invalid_usage()};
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
