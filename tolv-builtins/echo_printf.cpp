// echo and printf.
#include "tolv-builtins/echo_printf.hpp"


#include "tolv-builtins/assign.hpp"
#include "tolv-builtins/printf_format.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/quoting.hpp"

namespace tolv::builtins {

namespace {

// Of -e and -E, the one given last decides (as in bash); without either,
// xpg_echo decides.
bool escapes_requested(const ArgumentList& args, bool by_default) {
  bool on = by_default;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string t = args[i].to_text();
    if (t.size() < 2 || t[0] != '-' || t.find_first_not_of("neE", 1) != std::string::npos) break;
    for (char c : t.substr(1)) {
      if (c == 'e') on = true;
      if (c == 'E') on = false;
    }
  }
  return on;
}

}  // namespace

Result<ExecutionResult> echo_builtin(ExecutionContext& ctx, ArgumentList args) {
  const bool escapes = escapes_requested(args, ctx.shell.options.xpg_echo);
  auto parsed = parse_known_builtin_args<EchoCommand>(std::move(args));
  if (auto* e = std::get_if<UsageError>(&parsed)) return report_usage_error(ctx, *e);
  auto& [rec, rest] = std::get<std::pair<EchoCommand, ArgumentList>>(parsed);
  std::vector<std::string> words = rec.args;
  append_argument_texts(std::move(rest), words);

  std::string text;
  bool stopped = false;
  const bool multibyte = !escapes || text_is_multibyte(ctx.shell);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    if (!escapes) {
      text += words[i];
      continue;
    }
    auto decoded = expand_backslash_escapes(words[i], EscapeMode::Echo, multibyte);
    if (!decoded.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(decoded).error()));
    // Bytes are kept as decoded: \xff writes the byte FF, as in bash.
    text += decoded->bytes;
    if (!decoded->keep_going) {
      stopped = true;
      break;
    }
  }
  if (!rec.no_trailing_newline && !stopped) text += '\n';
  OpenFile out = ctx.stdout_();
  if (auto st = out.write_all(text); !st.ok()) return fail(std::move(st).error());
  if (auto st = out.flush(); !st.ok()) return fail(std::move(st).error());
  return ExecutionResult::success();
}

namespace {

// %n stores into a shell variable: a name that is no identifier ends the
// output; a failed assignment (a read-only variable) is reported and the
// output goes on, as in bash.
class ShellSink : public PrintfSink {
 public:
  explicit ShellSink(ExecutionContext& ctx) : ctx_(ctx) {}
  bool store_count(const std::string& name, size_t count, std::string& error) override {
    if (!is_valid_variable_name(name)) {
      error = "`" + name + "': not a valid identifier";
      return false;
    }
    if (auto st = assign_parameter_value(ctx_.shell, name, std::to_string(count)); !st.ok()) {
      OpenFile err = ctx_.stderr_();
      (void)err.write_all(ctx_.command_name + ": " + st.error().message() + "\n");
    }
    return true;
  }
  // Numeric diagnostics go to the command's own standard error, as in bash.
  void diagnose(const std::vector<std::string>& lines) override {
    std::string text;
    for (const auto& d : lines) text += ctx_.command_name + ": " + d + "\n";
    OpenFile err = ctx_.stderr_();
    (void)err.write_all(text);
  }

 private:
  ExecutionContext& ctx_;
};

class FileSink : public ShellSink {
 public:
  FileSink(ExecutionContext& ctx, OpenFile& f) : ShellSink(ctx), f_(f) {}
  bool write(std::string_view bytes, std::string& error) override {
    if (bytes.empty()) return true;
    auto st = f_.write_all(bytes);
    if (st.ok()) return true;
    error_ = std::move(st).error();
    error = error_->message();
    return false;
  }
  std::optional<Error> error_;

 private:
  OpenFile& f_;
};

// printf -v: the text for the variable, within the session's capture limit.
class BufferSink : public ShellSink {
 public:
  BufferSink(ExecutionContext& ctx, size_t limit) : ShellSink(ctx), limit_(limit) {}
  bool write(std::string_view bytes, std::string&) override {
    if (buffer.size() + bytes.size() > limit_) {
      too_much = true;
      return false;
    }
    buffer += bytes;
    return true;
  }
  std::string buffer;
  bool too_much = false;

 private:
  size_t limit_;
};

}  // namespace

Result<ExecutionResult> printf_builtin(ExecutionContext& ctx, ArgumentList args) {
  // Words before the format that begin with '-' are options: -v is the only
  // one (and "--" ends them), so a format such as "-%s" or "---" is refused.
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string t = args[k].to_text();
    if (t == "--" || t == "--help" || t.size() < 2 || t[0] != '-') break;
    if (t[1] == 'v') {
      if (t.size() == 2) ++k;
      continue;
    }
    write_builtin_message(ctx, t.substr(0, 2) + ": invalid option");
    write_builtin_message(ctx, "usage: printf [-v var] format [arguments]");
    return ExecutionResult::with_status(2);
  }
  return run_parsed<PrintfCommand>(ctx, args, [](ExecutionContext& c, const PrintfCommand& r) -> Result<ExecutionResult> {
    const auto& words = r.format_and_args;
    // A target that is no name (or name[subscript]) is refused before any
    // formatting, with bash's usage status.
    if (r.output_variable && !is_assignable_parameter(*r.output_variable)) {
      return builtin_message(c, "cannot assign in this way", 2);
    }
    // "%q" and "~%q" with one argument quote it and write nothing else.
    if (words.size() == 2 && (words[0] == "%q" || words[0] == "~%q")) {
      std::string quoted = (words[0][0] == '~' ? "~" : "") +
                           quote_for_reuse(words[1], QuoteOptions{false, QuoteStyle::Backslash, text_is_multibyte(c.shell)});
      if (r.output_variable) {
        if (auto st = assign_parameter_value(c.shell, *r.output_variable, quoted); !st.ok()) return fail(std::move(st).error());
        return ExecutionResult::success();
      }
      OpenFile out = c.stdout_();
      if (auto st = out.write_all(quoted); !st.ok()) return fail(std::move(st).error());
      return ExecutionResult::success();
    }

    // %(...)T follows TZ as the shell exports it, as programs the shell starts would.
    std::optional<std::string> time_zone;
    if (auto tz = c.shell.env.get("TZ"); tz && tz->second->exported) {
      if (const auto* text = std::get_if<std::string>(&tz->second->value.storage())) time_zone = *text;
    }
    PrintfOutcome outcome;
    std::optional<Error> write_error;
    std::string buffered;
    if (r.output_variable) {
      BufferSink sink(c, c.shell.capture_limit);
      outcome = format_printf_output(words, sink, text_is_multibyte(c.shell), time_zone);
      if (sink.too_much) write_error = Error(ErrorKind::TooMuchData);
      buffered = std::move(sink.buffer);
      // A value ends at its first NUL byte, as a value built any other way does.
      if (size_t nul = buffered.find('\0'); nul != std::string::npos) buffered.resize(nul);
    } else {
      OpenFile out = c.stdout_();
      FileSink sink(c, out);
      outcome = format_printf_output(words, sink, text_is_multibyte(c.shell), time_zone);
      write_error = sink.error_;
      if (outcome.failure == PrintfOutcome::Failure::None) {
        if (auto st = out.flush(); !st.ok()) return fail(std::move(st).error());
      }
    }
    switch (outcome.failure) {
      case PrintfOutcome::Failure::None: break;
      case PrintfOutcome::Failure::Output:
        if (write_error) return fail(std::move(*write_error));
        return fail(Error::io(std::error_code(), outcome.message));
      case PrintfOutcome::Failure::Formatting:
        // What was formatted before the failure is kept, in a variable too.
        if (r.output_variable) (void)assign_parameter_value(c.shell, *r.output_variable, buffered);
        return fail(Error::with_text(ErrorKind::PrintfInvalidUsage, outcome.message));
    }
    if (r.output_variable) {
      if (auto st = assign_parameter_value(c.shell, *r.output_variable, buffered); !st.ok()) {
        return fail(std::move(st).error());
      }
    }
    return ExecutionResult{{}, outcome.numeric_error ? ExitCode::general_error() : ExitCode::success()};
  });
}

}  // namespace tolv::builtins
