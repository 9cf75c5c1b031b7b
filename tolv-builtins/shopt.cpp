// shopt: set, unset, query and list the shopt options, or with -o the
// set -o options.
#include <array>

#include "tolv-core/environment_import.hpp"
#include "tolv-core/history.hpp"
#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/variable_builtins.hpp"

namespace tolv::builtins {

namespace {

// The options parsed for one shopt call. set_o_names_only picks which option table the names refer
// to, and set and unset exclude each other, which run_shopt checks.
struct ShoptCommand {
  bool set_o_names_only = false;
  bool print = false;
  bool quiet = false;
  bool set = false;
  bool unset = false;
  std::vector<std::string> options;

  static constexpr const char* about = "Manage shopt-style options";
  TOLV_RECORD_TABLE(ShoptCommand,
                    flag("set_o_names_only", U'o', &ShoptCommand::set_o_names_only, "Manage set -o options"),
                    flag("print", U'p', &ShoptCommand::print, "Print options' current values"),
                    flag("quiet", U'q', &ShoptCommand::quiet, "Suppress typical output"),
                    flag("set", U's', &ShoptCommand::set, "Set the specified options"),
                    flag("unset", U'u', &ShoptCommand::unset, "Unset the specified options"),
                    operands("options", "OPTIONS", &ShoptCommand::options, "Names of options to operate on"))
};

// The order in which the shell lists its shopt options (its own table
// order, not sorted).
constexpr std::array<const char*, 57> kShoptListingOrder{
    "autocd",          "assoc_expand_once",
    "cdable_vars",     "cdspell",
    "checkhash",       "checkjobs",
    "checkwinsize",    "cmdhist",
    "compat31",        "compat32",
    "compat40",        "compat41",
    "compat42",        "compat43",
    "compat44",        "complete_fullquote",
    "direxpand",       "dirspell",
    "dotglob",         "execfail",
    "expand_aliases",  "extdebug",
    "extglob",         "extquote",
    "failglob",        "force_fignore",
    "globasciiranges", "globskipdots",
    "globstar",        "gnu_errfmt",
    "histappend",      "histreedit",
    "histverify",      "hostcomplete",
    "huponexit",       "inherit_errexit",
    "interactive_comments", "lastpipe",
    "lithist",         "localvar_inherit",
    "localvar_unset",  "login_shell",
    "mailwarn",        "no_empty_cmd_completion",
    "nocaseglob",      "nocasematch",
    "noexpand_translation", "nullglob",
    "patsub_replacement", "progcomp",
    "progcomp_alias",  "promptvars",
    "restricted_shell", "shift_verbose",
    "sourcepath",      "varredir_close",
    "xpg_echo",
};

// Formats one option as a command that can be run again with -p, such as "shopt -s extglob" or,
// with -o, "set +o posix". Without -p it is the name padded to 15 columns, a tab, and on or off.
std::string option_line(const ShoptCommand& cmd, std::string_view name, bool on) {
  if (cmd.print) {
    if (cmd.set_o_names_only) return std::string("set ") + (on ? "-o " : "+o ") + std::string(name);
    return std::string("shopt ") + (on ? "-s " : "-u ") + std::string(name);
  }
  std::string line(name);
  if (line.size() < 15) line.resize(15, ' ');
  return line + "\t" + (on ? "on" : "off");
}

// With names it sets, unsets or queries each one; without names it lists a table. An error is
// returned only for a failed write, while user mistakes become a message and an exit status.
Result<ExecutionResult> run_shopt(ExecutionContext& ctx, const ShoptCommand& cmd) {
  // Tested before any option is touched, so a contradictory call changes nothing. Below this point
  // unset implies that set is false.
  if (cmd.set && cmd.unset) {
    auto st = write_err(ctx, ctx.command_name + ": cannot set and unset shell options simultaneously");
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  auto lookup = [&](std::string_view name) {
    return cmd.set_o_names_only ? find_set_o_option(name) : find_shopt_option(name);
  };
  ShellOptionFlags& flags = ctx.shell.options;
  bool failed = false;
  if (!cmd.options.empty()) {
    // A bad name does not stop the loop: "shopt -s extglob nosuch dotglob" sets both valid options
    // and ends with a general error.
    for (const auto& name : cmd.options) {
      auto def = lookup(name);
      if (!def) {
        auto st = write_err(ctx, ctx.command_name + ": " + name + ": invalid shell option name");
        if (!st.ok()) return fail(std::move(st).error());
        // Setting or unsetting a `set -o` name that does not exist is
        // reported but leaves the status alone.
        if (!(cmd.set_o_names_only && (cmd.set || cmd.unset))) failed = true;
        continue;
      }
      if (cmd.set || cmd.unset) {
        // cmd.set alone gives the direction, since exactly one of set and unset is true here.
        def->set(flags, cmd.set);
        if (name == "posix") sync_posix_variable(ctx.shell);
        if (name == "history" && cmd.set && cmd.set_o_names_only) history_turned_on(ctx.shell);
        continue;
      }
      bool on = def->get(flags);
      // A query also answers through its status: one option that is off among several makes the
      // whole call fail. This comes before the quiet test, so "shopt -q extglob" prints nothing
      // but still reports the state.
      if (!on) failed = true;
      if (cmd.quiet) continue;
      auto st = write_out(ctx, option_line(cmd, name, on));
      if (!st.ok()) return fail(std::move(st).error());
    }
    // The environment holds a copy of allexport, which "shopt -o" may just have changed, so it is
    // refreshed once after all names.
    ctx.shell.env.export_on_modify = flags.allexport;
    return ExecutionResult{{}, failed ? ExitCode::general_error() : ExitCode::success()};
  }
  // Without names there is no state to report in the status, so quiet leaves nothing to do.
  if (cmd.quiet) return ExecutionResult::success();
  auto show = [&](std::string_view name, const OptionDefinition& def) -> Status {
    bool on = def.get(flags);
    // Here -s and -u act as filters: -s lists only options that are on, -u only those that are
    // off, and neither lists both.
    if ((cmd.set && !on) || (cmd.unset && on)) return {};
    return write_out(ctx, option_line(cmd, name, on));
  };
  if (cmd.set_o_names_only) {
    for (const auto& o : set_o_options()) {
      auto st = show(o.name, o.def);
      if (!st.ok()) return fail(std::move(st).error());
    }
  } else {
    // Only names in kShoptListingOrder are listed. An option added to the definitions but not to
    // that array can be set by name yet stays out of this listing.
    for (const char* name : kShoptListingOrder) {
      auto def = find_shopt_option(name);
      // A listed name without a definition is skipped silently, so the array may hold names that
      // the lookup does not know.
      if (!def) continue;
      auto st = show(name, *def);
      if (!st.ok()) return fail(std::move(st).error());
    }
  }
  return ExecutionResult::success();
}

}  // namespace

// run_shopt receives the filled ShoptCommand, so its checks start from parsed fields and not from
// raw words.
Result<ExecutionResult> shopt_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<ShoptCommand>(ctx, args, run_shopt);
}

// Help content is rendered from the same record that parses the options, so a changed field in
// ShoptCommand alters both.
Result<std::string> shopt_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<ShoptCommand>(name, kind, opts);
}

}  // namespace tolv::builtins
