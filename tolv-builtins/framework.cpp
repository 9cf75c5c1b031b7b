/*
 * Carries a builtin from its words to its result: argument words become plain strings, a parser
 * turns those into options and operands, and the outcome leaves as output, a message or a wrapped
 * error. Usage mistakes are written to standard error and end as ordinary results, while failures
 * inside a builtin travel as errors that gain its name on the way out. The help renderers at the
 * end work from the same command definitions the parser reads. No state is kept between calls.
 */
#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/short_options.hpp"

#include <algorithm>

namespace tolv::builtins {

std::vector<std::string> argument_texts(const ArgumentList& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.to_text());
  return out;
}

// Words already held as strings give up their storage and the other kinds are rendered, so the
// caller's list must not be read for its texts afterwards.
std::vector<std::string> argument_texts(ArgumentList&& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (auto& a : args) {
    if (auto* text = std::get_if<std::string>(&a.word)) out.push_back(std::move(*text));
    else out.push_back(a.to_text());
  }
  return out;
}

void append_argument_texts(ArgumentList words, std::vector<std::string>& texts) {
  for (auto& w : words) texts.push_back(w.to_text());
}

// The error text is written as it stands, without the builtin's name in front, unlike
// write_builtin_message. A failed write is ignored and the status is still that of invalid usage.
ExecutionResult report_usage_error(ExecutionContext& ctx, const UsageError& e) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(e.text + "\n");
  return ExecutionResult{{}, ExitCode::invalid_usage()};
}

namespace {

// Lets an error of another kind act as a builtin's failure. Message, exit status and I/O cause are
// all asked of the inner error, so adding a name in front does not change what the caller sees as
// status.
class WrappedFailure : public BuiltinFailure {
 public:
  explicit WrappedFailure(Error inner) : inner_(std::move(inner)) {}
  std::string message() const override { return inner_.message(); }
  ExitCode exit_code() const override { return exit_status_for_error(inner_); }
  std::optional<std::error_code> io_error() const override { return inner_.io_error(); }

 private:
  Error inner_;
};

}  // namespace

Error top_command_abandoning_error(const std::string& name, std::string text) {
  Error e = Error::builtin_text(name, std::move(text), 1);
  e.set_abandons_top_command();
  return e;
}

Error wrap_builtin_error(const std::string& name, Error inner) {
  // An error that ends the shell (an unset variable under nounset) is the
  // shell's own, whichever builtin met it: its status is the shell's too.
  if (inner.fatal()) return inner;
  // The inner error is copied into the wrapper, not moved, because take_effect_of reads it on the
  // next line.
  Error e = Error::builtin(name, std::make_shared<WrappedFailure>(inner));
  e.take_effect_of(inner);
  return e;
}

bool ShortOptions::has(char c) const {
  for (const auto& [letter, v] : given)
    if (letter == c) return true;
  return false;
}

// The scan runs to the end instead of stopping at the first match, so a repeated option yields its
// last value: with d given as "a" and then "b", the result is "b". It is empty only when the
// letter was not given.
std::optional<std::string> ShortOptions::value(char c) const {
  std::optional<std::string> out;
  for (const auto& [letter, v] : given)
    if (letter == c) out = v;
  return out;
}

Result<ExecutionResult> output_and_status(ExecutionContext& ctx, std::string_view text, uint8_t status) {
  // Empty text never touches standard output, so a builtin with nothing to print cannot fail on a
  // write and simply returns its status.
  if (!text.empty()) {
    OpenFile out = ctx.stdout_();
    auto st = out.write_all(std::string(text));
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
  }
  return ExecutionResult::with_status(status);
}

void write_builtin_message(ExecutionContext& ctx, std::string_view text) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(ctx.command_name + ": " + std::string(text) + "\n");
}

std::optional<ShortOptions> scan_options(ExecutionContext& ctx, const Command& shell_command,
                                         const std::vector<std::string>& words, std::string_view usage) {
  ShortOptionParse parsed = shell_options_from(parse_prepared(shell_command, words));
  if (parsed.error) {
    write_builtin_message(ctx, *parsed.error);
    write_builtin_message(ctx, "usage: " + std::string(usage));
    return std::nullopt;
  }
  ShortOptions out;
  // Options keep the order they were written in, which ShortOptions::value relies on to find the
  // last one.
  for (auto& o : parsed.options) out.given.emplace_back(o.letter, std::move(o.value));
  out.operands = std::move(parsed.operands);
  return out;
}

std::optional<ExecutionResult> answer_help_request(ExecutionContext& ctx, const std::vector<std::string>& words) {
  // The first word is the builtin's own name, so only the word right after it counts. An empty
  // result tells the caller to carry on as usual, which also happens when no help can be produced.
  if (words.size() < 2 || words[1] != "--help") return std::nullopt;
  auto it = ctx.shell.builtins.find(ctx.command_name);
  if (it == ctx.shell.builtins.end() || !it->second.content) return std::nullopt;
  auto text = it->second.content(ctx.command_name, HelpContentKind::FullHelp, HelpContentOptions{});
  if (!text.ok()) return std::nullopt;
  OpenFile out = ctx.stdout_();
  std::string t = *text;
  if (t.empty() || t.back() != '\n') t += '\n';
  (void)out.write_all(t);
  return ExecutionResult::success();
}

// Builds the synopsis from letters first and operands after. Optional a and b with an optional
// operand NAME give "x: x [-ab] [NAME]" for a builtin called x. Hidden arguments and those with
// only a long name are left out.
std::string render_usage_line(std::string_view name, const Command& cmd) {
  std::string optional_letters, required_letters;
  for (const auto& a : cmd.args) {
    if (a.positional || a.hidden || !a.short_name) continue;
    if (a.declared_num_args && !a.takes_value) continue;  // declared to take no value
    std::string letter;
    char32_t c = *a.short_name;
    // Only an ASCII code point fits in a single char; a wider one would be cut to a wrong byte, so
    // it shows as "?".
    if (c < 0x80) {
      letter = static_cast<char>(c);
    } else {
      letter = "?";
    }
    (a.required ? required_letters : optional_letters) += letter;
  }
  std::string usage;
  bool blank = false;
  if (!optional_letters.empty()) {
    usage += "[-" + optional_letters + "]";
    blank = true;
  }
  if (!required_letters.empty()) {
    if (blank) usage += ' ';
    usage += "-" + required_letters;
    blank = true;
  }
  for (const auto& a : cmd.args) {
    if (!a.positional || a.hidden) continue;
    if (!a.required) {
      if (blank) usage += ' ';
      usage += '[';
      // Clearing the flag keeps the first value name tight against the bracket, while later ones
      // are still spaced: A and B give "[A B]".
      blank = false;
    }
    for (const auto& v : a.value_names) {
      if (blank) usage += ' ';
      usage += v;
      blank = true;
    }
    if (!a.required) {
      usage += ']';
      blank = true;
    }
  }
  std::string n(name);
  return n + ": " + n + " " + usage + "\n";
}

std::string render_summary_line(std::string_view name, const Command& cmd) {
  return std::string(name) + " - " + strip_ansi(cmd.about) + "\n";
}

namespace {

// Serves builtins whose help is fixed text with no record behind it. A manual page leaves the
// switch and becomes an error, as in the rendered variant.
Result<std::string> fixed_content(HelpContentKind kind, const char* full, const char* usage, const char* summary) {
  switch (kind) {
    case HelpContentKind::FullHelp: return std::string(full);
    case HelpContentKind::UsageLine: return std::string(usage);
    case HelpContentKind::OneLineSummary: return std::string(summary);
    case HelpContentKind::ManualPage: break;
  }
  return fail(Error::unimplemented("man page not yet implemented"));
}

}  // namespace

Result<std::string> colon_content(std::string_view, HelpContentKind kind, HelpContentOptions) {
  return fixed_content(kind, "Null command; always returns success.", ":: :", ": - Null command");
}
Result<std::string> true_content(std::string_view, HelpContentKind kind, HelpContentOptions) {
  return fixed_content(kind, "Returns a successful exit status.", "true", "true - success");
}
Result<std::string> false_content(std::string_view, HelpContentKind kind, HelpContentOptions) {
  return fixed_content(kind, "Returns a failure exit status.", "false", "false - fail");
}

}  // namespace tolv::builtins
