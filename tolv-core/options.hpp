#pragma once
// The interpreter's option flags and the three name tables (set letters,
// set -o names, shopt names) through which code that knows an option only by
// name reads and writes it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

struct ShellOptionFlags {
  std::optional<size_t> max_function_call_depth;
  bool allexport = false;
  bool notify = false;
  bool errexit = false;
  bool noglob = false;
  bool hashall = true;
  bool keyword = false;
  bool monitor = false;
  bool noexec = false;
  bool privileged = false;
  bool onecmd = false;
  bool nounset = false;
  bool verbose = false;
  bool xtrace = false;
  bool braceexpand = true;
  bool noclobber = false;
  bool errtrace = false;
  bool histexpand = false;
  bool physical = false;
  bool functrace = false;
  bool emacs = false;
  bool history = false;
  bool ignoreeof = false;
  bool pipefail = false;
  bool posix = false;
  bool vi = false;
  bool array_expand_once = false;
  bool assoc_expand_once = false;
  bool autocd = false;
  bool bash_source_fullpath = false;
  bool cdable_vars = false;
  bool cdspell = false;
  bool checkhash = false;
  bool checkjobs = false;
  bool checkwinsize = true;
  bool cmdhist = true;
  bool compat31 = false;
  bool compat32 = false;
  bool compat40 = false;
  bool compat41 = false;
  bool compat42 = false;
  bool compat43 = false;
  bool compat44 = false;
  bool complete_fullquote = true;
  bool direxpand = false;
  bool dirspell = false;
  bool dotglob = false;
  bool execfail = false;
  bool expand_aliases = false;
  bool extdebug = false;
  bool extglob = false;
  bool extquote = true;
  bool failglob = false;
  bool force_fignore = true;
  bool globasciiranges = true;
  bool globskipdots = true;
  bool globstar = false;
  bool gnu_errfmt = false;
  bool histappend = false;
  bool histreedit = false;
  bool histverify = false;
  bool hostcomplete = true;
  bool huponexit = false;
  bool inherit_errexit = false;
  bool interactive_comments = true;
  bool lastpipe = false;
  bool lithist = false;
  bool localvar_inherit = false;
  bool localvar_unset = false;
  bool login_shell = false;
  bool mailwarn = false;
  bool no_empty_cmd_completion = false;
  bool nocaseglob = false;
  bool nocasematch = false;
  bool noexpand_translation = false;
  bool nullglob = false;
  bool patsub_replacement = true;
  bool progcomp = true;
  bool progcomp_alias = false;
  bool promptvars = true;
  bool restricted_shell = false;
  bool shift_verbose = false;
  bool sourcepath = true;
  bool varredir_close = false;
  bool xpg_echo = false;
  bool interactive = false;
  bool read_commands_from_stdin = false;
  bool command_string_mode = false;
  // Reached by no table: set from the creation options.
  bool sh_mode = false;
  bool session_leader_mode = false;
  // Line-input settings (bind -v shows them; nothing sets them yet).
  bool mark_directories = true;
  bool mark_symlinked_directories = false;
};

struct OptionDefinition {
  bool (*get)(const ShellOptionFlags&);
  void (*set)(ShellOptionFlags&, bool);
};

struct NamedOption {
  std::string_view name;
  OptionDefinition def;
};

// Each table, sorted by name (byte order).
const std::vector<NamedOption>& set_letter_options();
const std::vector<NamedOption>& set_o_options();
const std::vector<NamedOption>& shopt_options();

// Copies every option `set` reaches (letters and -o names) from `from`,
// leaving the shopt options as they are: what `local -` restores.
void restore_set_options(ShellOptionFlags& to, const ShellOptionFlags& from);

std::optional<OptionDefinition> find_set_letter_option(std::string_view name);
std::optional<OptionDefinition> find_set_o_option(std::string_view name);
std::optional<OptionDefinition> find_shopt_option(std::string_view name);

std::string current_option_letters(const ShellOptionFlags& flags);  // $-
std::string shellopts_value(const ShellOptionFlags& flags);         // SHELLOPTS
std::string bashopts_value(const ShellOptionFlags& flags);          // BASHOPTS

}  // namespace tolv
