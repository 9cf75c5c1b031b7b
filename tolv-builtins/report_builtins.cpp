// caller and times.
#include <sys/resource.h>

#include <cctype>
#include <cstdio>

#include "tolv-builtins/args.hpp"
#include "tolv-builtins/shell_control.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"

namespace tolv::builtins {

namespace {

// One element of an array variable (FUNCNAME, BASH_SOURCE, BASH_LINENO).
std::optional<std::string> element(Interpreter& shell, const char* name, size_t index) {
  auto found = shell.env.get(name);
  if (!found) return std::nullopt;
  InterpreterAccess access(shell);
  auto values = found->second->value.element_values(&access);
  if (index >= values.size()) return std::nullopt;
  return values[index];
}

std::string time_text(const timeval& tv) {
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lldm%lld.%03llds", ms / 60000, (ms / 1000) % 60, ms % 1000);
  return buf;
}

}  // namespace

Result<ExecutionResult> caller_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<CallerCommand>(ctx, words, "caller [expr]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  // What caller reports is what FUNCNAME, BASH_SOURCE and BASH_LINENO show.
  auto lineno = [&](size_t i) { return element(shell, "BASH_LINENO", i); };
  std::string text;
  if (opts->operands.empty()) {
    auto line = lineno(0);
    if (!line) return ExecutionResult{{}, ExitCode::general_error()};
    auto source = element(shell, "BASH_SOURCE", 1);
    text = *line + " " + (source && !source->empty() ? *source : "NULL") + "\n";
  } else {
    const std::string& expr = opts->operands.front();
    // A number as bash reads one: white space before it, blanks after it and a sign are
    // allowed; a frame that is not there (a negative one too) is a plain failure.
    std::string_view digits = expr;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    int64_t number = 0;
    if (digits.empty() || parse_signed(digits, INT64_MIN, INT64_MAX, &number)) {
      write_builtin_message(ctx, expr + ": invalid number");
      write_builtin_message(ctx, "usage: caller [expr]");
      return ExecutionResult{{}, ExitCode::invalid_usage()};
    }
    if (number < 0 || number >= (int64_t{1} << 32)) return ExecutionResult{{}, ExitCode::general_error()};
    const auto n = static_cast<size_t>(number);
    auto line = lineno(n);
    auto source = element(shell, "BASH_SOURCE", n + 1);
    auto func = element(shell, "FUNCNAME", n + 1);
    if (!line || !source) return ExecutionResult{{}, ExitCode::general_error()};
    // A file read with source at the top level of a script has no function
    // name above it: that frame is the script's main level.
    text = *line + " " + (func ? *func : std::string("main")) + " " + *source + "\n";
  }
  return output_and_status(ctx, text, 0);
}

Result<ExecutionResult> times_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  // Operands are ignored, but times takes no option.
  if (words.size() > 1 && words[1].size() > 1 && words[1][0] == '-' && words[1] != "--") {
    write_builtin_message(ctx, words[1].substr(0, 2) + ": invalid option");
    write_builtin_message(ctx, "usage: times");
    return ExecutionResult::with_status(2);
  }
  // Reading usage changes nothing; the host's own times are what a shell
  // living inside it has used.
  rusage self{}, children{};
  if (::getrusage(RUSAGE_SELF, &self) != 0 || ::getrusage(RUSAGE_CHILDREN, &children) != 0) {
    return fail(wrap_builtin_error(ctx.command_name, Error::platform(errno)));
  }
  std::string text = time_text(self.ru_utime) + " " + time_text(self.ru_stime) + "\n" +
                     time_text(children.ru_utime) + " " + time_text(children.ru_stime) + "\n";
  return output_and_status(ctx, text, 0);
}

}  // namespace tolv::builtins
