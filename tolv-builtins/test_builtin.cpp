#include "tolv-builtins/test_builtin.hpp"

#include <algorithm>

#include "base/scope_guard.hpp"
#include "tolv-core/arithmetic.hpp"
#include "tolv-core/conditional.hpp"
#include "tolv-builtins/record_fields.hpp"

namespace tolv::builtins {

namespace {

struct TestFields {
  static constexpr const char* about = "Evaluate test expression";
  static constexpr bool help_flag = false;
  static auto fields() { return std::make_tuple(fields::operands("args", "ARGS", &TestCommand::args, "").hyphens()); }
};

struct LetFields {
  static constexpr const char* about = "Evaluate arithmetic expressions";
  static auto fields() {
    return std::make_tuple(
        fields::operands("exprs", "EXPRS", &LetCommand::exprs, "Arithmetic expressions to evaluate").hyphens().rest());
  }
};

}  // namespace

TOLV_TABLE_MAPPING(TestCommand, TestFields)
TOLV_TABLE_MAPPING(LetCommand, LetFields)

namespace {

ExecutionResult with_code(ExitCode code) { return ExecutionResult{{}, code}; }

// A message of the builtin's own on its standard error; a failed write is
// the builtin's error.
Result<ExecutionResult> fail_test_with_message(ExecutionContext& ctx, const std::string& text, ExitCode code) {
  OpenFile err = ctx.stderr_();
  auto written = err.write_all(text);
  if (!written) return fail(wrap_builtin_error(ctx.command_name, std::move(written).error()));
  return with_code(code);
}

}  // namespace

Result<ExecutionResult> test_builtin(ExecutionContext& ctx, ArgumentList args) {
  // `[ a op b ]` and `test a op b` of the common forms, on the words as they are.
  const bool bracket = ctx.command_name == "[";
  if (args.size() == (bracket ? 5u : 4u) && std::all_of(args.begin(), args.end(), [](const ArgumentWord& w) {
        return w.is_text();
      })) {
    auto text = [&](size_t i) -> const std::string& { return std::get<std::string>(args[i].word); };
    if (!bracket || text(4) == "]") {
      if (auto answer = three_word_test(text(1), text(2), text(3)))
        return with_code(*answer ? ExitCode::success() : ExitCode::general_error());
    }
  }
  // The operands, without the command name (taken over, not copied).
  std::vector<std::string> words;
  words.reserve(args.size());
  for (size_t i = 1; i < args.size(); ++i) {
    if (auto* text = std::get_if<std::string>(&args[i].word)) words.push_back(std::move(*text));
    else words.push_back(args[i].to_text());
  }
  if (bracket) {
    if (words.empty() || words.back() != "]") return fail_test_with_message(ctx, "[: missing ']'\n", ExitCode::invalid_usage());
    words.pop_back();
  }
  std::string diagnostic;
  auto r = execute_test_command(ctx.shell, ctx.params, words, &diagnostic);
  if (!r) {
    if (r.error().kind() == ErrorKind::TestCommandParseError && !diagnostic.empty())
      return fail_test_with_message(ctx, ctx.command_name + ": " + diagnostic + "\n", ExitCode::invalid_usage());
    return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  }
  return with_code(*r ? ExitCode::success() : ExitCode::general_error());
}

Result<ExecutionResult> let_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> exprs = argument_texts(args);
  if (!exprs.empty()) exprs.erase(exprs.begin());  // the command name
  if (!exprs.empty() && exprs.front() == "--") exprs.erase(exprs.begin());
  // bash ends a bare let with status 1.
  if (exprs.empty()) return fail_test_with_message(ctx, "missing expression\n", ExitCode::general_error());
  int64_t last = 0;
  auto params_guard = vorn::base::set_for_scope(ctx.shell.arithmetic_params, &ctx.params);
  for (const auto& text : exprs) {
    auto v = evaluate_arithmetic_command(ctx.shell, text);
    // An unset variable under nounset ends the shell as it does in $(( )).
    if (!v && v.error().fatal()) return fail(std::move(v).error());
    if (!v) return fail(wrap_builtin_error(ctx.command_name, std::move(v).error()));
    last = *v;
  }
  return with_code(last != 0 ? ExitCode::success() : ExitCode::general_error());
}

}  // namespace tolv::builtins
