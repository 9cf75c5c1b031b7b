// set: option letters and set -o names, the positional parameters, and the
// listing of the shell's variables and functions.
#include <array>
#include <span>

#include "tolv-core/environment_import.hpp"
#include "tolv-builtins/record_fields.hpp"
#include "tolv-core/history.hpp"
#include "tolv-builtins/variable_builtins.hpp"

namespace tolv::builtins {

namespace {

// One single-letter option of set. SetCommand::fields() turns each row into a toggle: group
// becomes the toggle's name, letter the option character and help its help text.
struct LetterGroup {
  char letter;
  const char* group;
  const char* help;
};

// A row's index is also its slot in SetCommand::letters. Each letter here must be known to
// find_set_letter_option as well, because run_set uses that lookup's result without testing it.
constexpr std::array<LetterGroup, 19> kLetters{{
    {'a', "ExportVariablesOnModification", "Export variables on modification"},
    {'b', "NotifyJobTerminationImmediately", "Notify job termination immediately"},
    {'e', "ExitOnNonzeroCommandExit", "Exit on nonzero command exit"},
    {'f', "DisableFilenameGlobbing", "Disable filename globbing"},
    {'h', "RememberCommandLocations", "Remember command locations"},
    {'k', "PlaceAllAssignmentArgsInCommandEnv", "Place all assignment args in command environment"},
    {'m', "EnableJobControl", "Enable job control"},
    {'n', "DoNotExecuteCommands", "Do not execute commands"},
    {'p', "RealEffectiveUidMismatch", "Real effective UID mismatch"},
    {'t', "ExitAfterOneCommand", "Exit after one command"},
    {'u', "TreatUnsetVariablesAsError", "Treat unset variables as error"},
    {'v', "PrintShellInputLines", "Print shell input lines"},
    {'x', "PrintCommandsAndArguments", "Print commands and arguments"},
    {'B', "PerformBraceExpansion", "Perform brace expansion"},
    {'C', "DisallowOverwritingRegularFilesViaOutputRedirection",
     "Disallow overwriting regular files via output redirection"},
    {'E', "ShellFunctionsInheritErrTrap", "Shell functions inherit ERR trap"},
    {'H', "EnableBangStyleHistorySubstitution", "Enable bang style history substitution"},
    {'P', "DoNotResolveSymlinksWhenChangingDir", "Do not resolve symlinks when changing dir"},
    {'T', "ShellFunctionsInheritDebugAndReturnTraps", "Shell functions inherit DEBUG and RETURN traps"},
}};

// set's words: letters given with "-" (on) or "+" (off), "-o name" and
// "+o name" (a listing without the name), then the positional parameters.
// The body applies the options in the order given (Matches::in_order).
struct SetCommand {
  bool help = false;
  // Slot i belongs to row i of kLetters. run_set does not read these slots: it walks the matches
  // in the order given, which a slot per letter could not tell it.
  std::array<Toggle, kLetters.size()> letters{};
  std::optional<std::string> option_name;
  std::vector<std::string> positional_args;

  static constexpr const char* about = "Manage set-based shell options";
  // fields() declares help itself, as a long option only, which leaves -h free for the
  // RememberCommandLocations row.
  static constexpr bool help_flag = false;
  static constexpr bool plus_words = true;
  // Joins three parts into one tuple: the help flag, one toggle per row of kLetters, and last -o
  // with the operands. The value of -o is optional, so a bare "-o" or "+o" still parses and
  // run_set can answer it with a listing.
  static auto fields() {
    using namespace fields;
    using R = SetCommand;
    return std::tuple_cat(
        std::make_tuple(flag("help", 0, &R::help, "Display help for this command").long_only("help")),
        per_row<kLetters.size()>([](size_t i) {
          const auto& g = kLetters[i];
          return toggle(g.group, static_cast<char32_t>(g.letter), &R::letters, g.help).at(i);
        }),
        std::make_tuple(
            option("setopt", U'o', "OPT", &R::option_name, "").value_optional().with_plus().value_in_next_word(),
            operands("positional_args", "POSITIONAL_ARGS", &R::positional_args, "").hyphens().rest()));
  }
  TOLV_RECORD_SELF_MAPPING(SetCommand)
};

// One line per option: the name padded to 15 columns, a tab, then on or off. "posix" gets ten
// spaces before the tab. The first failed write ends the listing and is returned.
Status list_options_table(ExecutionContext& ctx) {
  for (const auto& o : set_o_options()) {
    std::string name(o.name);
    // resize would cut a longer name, so only shorter ones are padded.
    if (name.size() < 15) name.resize(15, ' ');
    auto st = write_out(ctx, name + "\t" + (o.def.get(ctx.shell.options) ? "on" : "off"));
    if (!st.ok()) return st;
  }
  return {};
}

// Prints commands that restore the present state when run again, such as "set -o posix" when it is
// on and "set +o posix" when it is off.
Status list_options_reusable(ExecutionContext& ctx) {
  for (const auto& o : set_o_options()) {
    auto st = write_out(ctx, std::string("set ") + (o.def.get(ctx.shell.options) ? "-o " : "+o ") + std::string(o.name));
    if (!st.ok()) return st;
  }
  return {};
}

Status print_shell_variables(ExecutionContext& ctx) {
  InterpreterAccess access(ctx.shell);
  for (const auto& [name, var] : sorted_variables(ctx.shell, ScopeFilter::AnyScope)) {
    // Variables without a stored value to print back, and those marked as not enumerable, are left
    // out.
    if (!var->enumerable || var->value.is_unset() || var->value.is_dynamic()) continue;
    auto st = write_out(ctx, assignment_line(name, *var, access));
    if (!st.ok()) return st;
  }
  // In POSIX mode the listing ends with the variables; otherwise the function definitions follow.
  if (ctx.shell.options.posix) return {};
  for (const auto& [name, fn] : sorted_functions(ctx.shell)) {
    auto st = write_out(ctx, function_definition_text(name, *fn));
    if (!st.ok()) return st;
  }
  return {};
}

// The write results are dropped, so a broken stderr does not change the invalid-usage status.
ExecutionResult set_usage_error(ExecutionContext& ctx, const std::string& message) {
  (void)write_err(ctx, ctx.command_name + ": " + message);
  (void)write_err(ctx, "set: usage: set [-abefhkmnptuvxBCEHPT] [-o option-name] [--] [-] [arg ...]");
  return ExecutionResult{{}, ExitCode::invalid_usage()};
}

// Applies the options from left to right, then reports a parse error, and only then touches the
// positional parameters. A bad option therefore leaves the parameters as they were, while the
// options before it stay changed.
Result<ExecutionResult> run_set(ExecutionContext& ctx, const ArgumentList& args) {
  std::vector<std::string> words = argument_texts(args);
  // words[0] is the command name, so a single word means a bare "set".
  if (words.size() == 1) {
    auto st = print_shell_variables(ctx);
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult::success();
  }
  ShellOptionFlags& flags = ctx.shell.options;
  // The environment keeps its own copy of allexport, which goes stale when the flags change. This
  // runs after the loop and also before the early return for an unknown name.
  auto sync = [&] { ctx.shell.env.export_on_modify = flags.allexport; };
  // The options before a bad one take effect, in order.
  auto parsed = parse_prepared(shell_builtin_command<SetCommand>(), words);
  // The last mention wins: "set -e +e" ends with e off.
  for (const auto& o : parsed.matches->in_order()) {
    const bool on = !o.plus;
    if (o.letter != U'o') {
      find_set_letter_option(std::string(1, static_cast<char>(o.letter)))->set(flags, on);
      continue;
    }
    // "-o" without a name prints the table and "+o" the reusable form. Either shows the changes
    // made by options to its left, and the options after it are still applied.
    if (!o.value) {
      auto st = on ? list_options_table(ctx) : list_options_reusable(ctx);
      if (!st.ok()) return fail(std::move(st).error());
      continue;
    }
    auto def = find_set_o_option(*o.value);
    if (!def) {
      sync();
      (void)write_err(ctx, ctx.command_name + ": " + *o.value + ": invalid option name");
      // (In POSIX mode the caller ends the shell for it.)
      return ExecutionResult{{}, ExitCode::invalid_usage()};
    }
    def->set(flags, on);
    // The variable has to follow the option both when it is turned on and when it is turned off,
    // whereas history needs its extra step only when turned on.
    if (*o.value == "posix") sync_posix_variable(ctx.shell);
    if (*o.value == "history" && on) history_turned_on(ctx.shell);
  }
  sync();
  // Checked after the loop and sync, because the options parsed before the bad word must already
  // be in effect.
  if (parsed.error) return set_usage_error(ctx, parsed.error->word + ": invalid option");
  // After "--" every word is a parameter (none clears them); a lone "-" ends
  // the options, turns tracing and verbose mode off and sets the parameters
  // only when words follow it.
  std::span<const std::string> operands = parsed.matches->operands();
  // "set - a b" makes a and b the parameters, while "set -" alone keeps the old ones. After "--" a
  // "-" is an ordinary parameter.
  if (!parsed.matches->dashes_ended() && !operands.empty() && operands[0] == "-") {
    flags.xtrace = false;
    flags.verbose = false;
    operands = operands.subspan(1);
    if (operands.empty()) return ExecutionResult::success();
  }
  // "set --" assigns an empty range and so clears the parameters; "set -e" has neither "--" nor
  // operands and leaves them alone.
  if (parsed.matches->dashes_ended() || !operands.empty()) {
    ctx.shell.current_positional_parameters().assign(operands.begin(), operands.end());
    if (ctx.shell.function_count == 0) ctx.shell.positional_set_outside_functions = true;
  }
  return ExecutionResult::success();
}

}  // namespace

Result<ExecutionResult> set_builtin(ExecutionContext& ctx, ArgumentList args) {
  // Help is answered here only when --help is the sole argument; all other calls go to run_set.
  if (args.size() == 2 && args[1].to_text() == "--help") {
    return report_usage_error(ctx, UsageError{UsageErrorKind::DisplayHelp, [] {
                                                Command c;
                                                SetCommand::add_arguments(c);
                                                c.display_name = "set";
                                                return render_help(c, false);
                                              }()});
  }
  auto r = run_set(ctx, args);
  if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  return r;
}

Result<std::string> set_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<SetCommand>(name, kind, opts);
}

}  // namespace tolv::builtins
