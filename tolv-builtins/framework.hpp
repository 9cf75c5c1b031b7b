#pragma once
// The builtin calling convention: parse the words into the builtin's record,
// report usage errors with status 2, run the body, wrap its errors with the
// builtin's name; and the help content rendered from the same records.
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tolv-builtins/args.hpp"
#include "tolv-builtins/records.hpp"
#include "tolv-core/builtin_api.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

std::vector<std::string> argument_texts(const ArgumentList& args);
// The same, moving the words' texts out.
std::vector<std::string> argument_texts(ArgumentList&& args);
void append_argument_texts(ArgumentList words, std::vector<std::string>& texts);

// A builtin's definition is built once per process: builtins run in loops.
template <class R>
const Command& prepared_builtin_command() {
  static const Command* prepared = [] {
    Command cmd;
    R::add_arguments(cmd);
    return new Command(prepare_command(std::move(cmd)));  // never destroyed: threads may outlive static teardown
  }();
  return *prepared;
}

template <class R>
std::variant<R, UsageError> parse_builtin_words(const std::vector<std::string>& texts) {
  auto out = parse_prepared(prepared_builtin_command<R>(), texts);
  if (out.error) return *out.error;
  MissingField missing;
  if (auto rec = R::from_matches(*out.matches, missing)) return std::move(*rec);
  // Rendered against a fresh definition, which shows no display name.
  Command fresh;
  R::add_arguments(fresh);
  return make_usage_error(fresh, UsageErrorKind::MissingRequiredArgument,
                          "the following required argument was not provided: " + missing);
}

template <class R>
std::variant<R, UsageError> parse_builtin_texts(const std::vector<std::string>& texts) {
  if constexpr (std::is_copy_constructible_v<R>) {
    // A builtin given no words reads the same record every time (`local`
    // in a function body): read it once.
    if (texts.size() == 1) {
      static const std::optional<R>* bare = [&] {
        auto parsed = parse_builtin_words<R>(texts);
        auto* rec = std::get_if<R>(&parsed);
        return new std::optional<R>(rec ? std::optional<R>(std::move(*rec)) : std::nullopt);  // never destroyed
      }();
      if (*bare) return **bare;
    }
  }
  return parse_builtin_words<R>(texts);
}

template <class R>
std::variant<R, UsageError> parse_builtin_args(const ArgumentList& args) {
  return parse_builtin_texts<R>(argument_texts(args));
}

// Parses the words before the first "--"; the rest is returned unparsed
// ("--" first) for the builtin to handle.
template <class R>
std::variant<std::pair<R, ArgumentList>, UsageError> parse_known_builtin_args(ArgumentList args) {
  std::vector<std::string> texts;
  ArgumentList rest;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string t = args[i].to_text();
    if (i > 0 && t == "--") break;
    texts.push_back(std::move(t));
  }
  for (; i < args.size(); ++i) rest.push_back(std::move(args[i]));
  auto parsed = parse_builtin_texts<R>(texts);
  if (auto* e = std::get_if<UsageError>(&parsed)) return *e;
  return std::make_pair(std::move(std::get<R>(parsed)), std::move(rest));
}

// Writes the usage error and completes with status 2.
ExecutionResult report_usage_error(ExecutionContext& ctx, const UsageError& e);
// Wraps a body's error with the invoked name.
Error wrap_builtin_error(const std::string& name, Error inner);
// The error of a builtin that bash answers by abandoning the top-level
// command (exit, return, shift, break or continue given too many
// operands): "<name>: <text>", status 1, unwinding through eval and
// sourced files; it ends a command string or subshell.
Error top_command_abandoning_error(const std::string& name, std::string text);

template <class R, class Body>
Result<ExecutionResult> run_parsed(ExecutionContext& ctx, const ArgumentList& args, Body body) {
  auto parsed = parse_builtin_args<R>(args);
  if (auto* e = std::get_if<UsageError>(&parsed)) return report_usage_error(ctx, *e);
  auto r = body(ctx, std::get<R>(parsed));
  if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  return r;
}

// The one-line renderings the help builtin prints.
std::string render_usage_line(std::string_view name, const Command& cmd);
std::string render_summary_line(std::string_view name, const Command& cmd);

template <class R>
Result<std::string> render_builtin_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts,
                                           const char* internal_name = "tolv-builtins") {
  Command cmd;
  cmd.name = internal_name;
  R::add_arguments(cmd);
  cmd.display_name = std::string(name);
  switch (kind) {
    case HelpContentKind::FullHelp: return render_help(cmd, opts.styled);
    case HelpContentKind::UsageLine: return render_usage_line(name, cmd);
    case HelpContentKind::OneLineSummary: return render_summary_line(name, cmd);
    case HelpContentKind::ManualPage: break;
  }
  return fail(Error::unimplemented("man page rendering is not yet implemented"));
}

template <class R>
Result<std::string> builtin_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<R>(name, kind, opts);
}

Result<std::string> colon_content(std::string_view, HelpContentKind kind, HelpContentOptions);
Result<std::string> true_content(std::string_view, HelpContentKind kind, HelpContentOptions);
Result<std::string> false_content(std::string_view, HelpContentKind kind, HelpContentOptions);

// Options read the way the shell's own builtins read them: words that begin
// with "-" (a lone "-" is an operand) up to "--" or the first operand, letters
// grouped freely; a letter in `with_value` takes the rest of its word or the
// next word. Used where a builtin's operands may themselves begin with "-"
// after the first operand.
struct ShortOptions {
  std::vector<std::pair<char, std::string>> given;  // in the order written
  std::vector<std::string> operands;
  bool has(char c) const;
  std::optional<std::string> value(char c) const;  // the last one given
};
// The options are the record's (R::add_arguments), read by the one argument
// parser under Command::shell_words. On an unknown letter or a missing value
// writes "NAME: -x: invalid option" (or "option requires an argument") and
// "NAME: usage: USAGE", and returns nothing; the builtin then completes with
// status 2.
std::optional<ShortOptions> scan_options(ExecutionContext& ctx, const Command& shell_command,
                                         const std::vector<std::string>& words, std::string_view usage);

// A record's definition under the shell's word rules, built once per process.
template <class R>
const Command& shell_builtin_command() {
  static const Command* made = [] {
    Command cmd;
    R::add_arguments(cmd);
    cmd.help_flag = false;
    cmd.shell_words = true;
    return new Command(std::move(cmd));  // never destroyed: threads may outlive static teardown
  }();
  return *made;
}
template <class R>
std::optional<ShortOptions> scan_record_options(ExecutionContext& ctx, const std::vector<std::string>& words,
                                                std::string_view usage) {
  return scan_options(ctx, shell_builtin_command<R>(), words, usage);
}
// Writes `text` (when not empty) on the builtin's standard output and
// completes with `status`; a failed write is the builtin's error.
Result<ExecutionResult> output_and_status(ExecutionContext& ctx, std::string_view text, uint8_t status);
// Writes "NAME: TEXT\n" on the builtin's standard error.
void write_builtin_message(ExecutionContext& ctx, std::string_view text);
// `--help` as the first word: the builtin's full help on standard output.
std::optional<ExecutionResult> answer_help_request(ExecutionContext& ctx, const std::vector<std::string>& words);

// The default builtin table: 36 names, or all 61 with the extensions.
BuiltinTable default_builtins(bool include_extensions);

}  // namespace tolv::builtins
