// set: option letters and set -o names, the positional parameters, and the
// listing of the shell's variables and functions.
#include <array>

#include "tolv-core/environment_import.hpp"
#include "tolv-core/history.hpp"
#include "tolv-builtins/variable_builtins.hpp"

namespace tolv::builtins {

namespace {

struct LetterGroup {
  char letter;
  const char* group;
  const char* help;
};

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

// The record behind set's help text; the words themselves are read in
// order by the body, as options and operands interleave.
struct SetCommand {
  static void add_arguments(Command& c) {
    c.about = "Manage set-based shell options";
    c.help_flag = false;
    c.arg(Arg::flag("help", U'?', "Display help for this command").long_only("help"));
    c.args.back().short_name.reset();
    for (const auto& g : kLetters) {
      add_plus_minus_flag(c, g.group, g.letter, g.help);
    }
    Arg on_o = Arg::option("setopt_enable", U'o', "OPT", "");
    on_o.value_optional();
    c.arg(std::move(on_o));
    Arg off_o;
    off_o.id = "setopt_disable";
    off_o.long_name = "+o";
    off_o.takes_value = true;
    off_o.value_names = {"OPT"};
    off_o.hidden = true;
    c.arg(std::move(off_o));
    c.arg(Arg::positional_list("positional_args", "POSITIONAL_ARGS", "").hyphen_values().make_trailing());
  }
  static std::optional<SetCommand> from_matches(const Matches&, MissingField&) { return SetCommand{}; }
};

bool set_can_change(char letter) {
  for (const auto& g : kLetters)
    if (g.letter == letter) return true;
  return false;
}

Status list_options_table(ExecutionContext& ctx) {
  for (const auto& o : set_o_options()) {
    std::string name(o.name);
    if (name.size() < 15) name.resize(15, ' ');
    auto st = write_out(ctx, name + "\t" + (o.def.get(ctx.shell.options) ? "on" : "off"));
    if (!st.ok()) return st;
  }
  return {};
}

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
    if (!var->enumerable || var->value.is_unset() || var->value.is_dynamic()) continue;
    auto st = write_out(ctx, assignment_line(name, *var, access));
    if (!st.ok()) return st;
  }
  if (ctx.shell.options.posix) return {};
  for (const auto& [name, fn] : sorted_functions(ctx.shell)) {
    auto st = write_out(ctx, function_definition_text(name, *fn));
    if (!st.ok()) return st;
  }
  return {};
}

ExecutionResult set_usage_error(ExecutionContext& ctx, const std::string& message) {
  (void)write_err(ctx, ctx.command_name + ": " + message);
  (void)write_err(ctx, "set: usage: set [-abefhkmnptuvxBCEHPT] [-o option-name] [--] [-] [arg ...]");
  return ExecutionResult{{}, ExitCode::invalid_usage()};
}

Result<ExecutionResult> run_set(ExecutionContext& ctx, const ArgumentList& args) {
  std::vector<std::string> words;
  words.reserve(args.size());
  for (size_t i = 1; i < args.size(); ++i) words.push_back(args[i].to_text());
  if (words.empty()) {
    auto st = print_shell_variables(ctx);
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult::success();
  }
  ShellOptionFlags& flags = ctx.shell.options;
  auto sync = [&] { ctx.shell.env.export_on_modify = flags.allexport; };
  std::optional<size_t> positional_from;
  bool option_given = false;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      positional_from = i + 1;
      break;
    }
    if (w == "-") {
      // The end of the options; it also turns tracing and verbose mode off.
      flags.xtrace = false;
      flags.verbose = false;
      option_given = true;
      if (i + 1 < words.size()) positional_from = i + 1;
      break;
    }
    if (w == "+") {
      // A lone + changes nothing, but is an option word all the same.
      option_given = true;
      continue;
    }
    if (w.empty() || (w[0] != '-' && w[0] != '+')) {
      positional_from = i;
      break;
    }
    const bool on = w[0] == '-';
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'o') {
        option_given = true;
        const bool has_name = i + 1 < words.size() && !words[i + 1].empty() && words[i + 1][0] != '-' &&
                              words[i + 1][0] != '+';
        if (!has_name) {
          auto st = on ? list_options_table(ctx) : list_options_reusable(ctx);
          if (!st.ok()) return fail(std::move(st).error());
          continue;
        }
        const std::string& name = words[++i];
        auto def = find_set_o_option(name);
        if (!def) {
          sync();
          (void)write_err(ctx, ctx.command_name + ": " + name + ": invalid option name");
          ExecutionResult bad{{}, ExitCode::invalid_usage()};
          // POSIX makes a bad option to this special builtin end the shell.
          if (ctx.shell.options.posix && !ctx.shell.options.interactive)
            bad.next_control_flow.tag = ControlFlowTag::ExitShell;
          return bad;
        }
        def->set(flags, on);
        if (name == "posix") sync_posix_variable(ctx.shell);
        if (name == "history" && on) history_turned_on(ctx.shell);
        continue;
      }
      if (!set_can_change(c)) {
        sync();
        return set_usage_error(ctx, std::string(1, w[0]) + c + ": invalid option");
      }
      find_set_letter_option(std::string(1, c))->set(flags, on);
      option_given = true;
    }
  }
  sync();
  if (positional_from) {
    auto& params = ctx.shell.current_positional_parameters();
    params.assign(words.begin() + static_cast<std::ptrdiff_t>(*positional_from), words.end());
  } else if (!option_given) {
    auto st = print_shell_variables(ctx);
    if (!st.ok()) return fail(std::move(st).error());
  }
  return ExecutionResult::success();
}

}  // namespace

Result<ExecutionResult> set_builtin(ExecutionContext& ctx, ArgumentList args) {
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
