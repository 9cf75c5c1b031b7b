/*
 * Maps option names, as `set`, `set -o` and `shopt` spell them, to getter and setter functions
 * over one ShellOptionFlags value. Each of the three name spaces has its own table, built and
 * sorted on first use and then only read, and lookups binary-search it, so the sort order and the
 * search comparison must agree. The state itself lives in the flags object the caller passes in;
 * the tables hold none. The same tables drive the strings that list the enabled options and the
 * copying of `set` options from one flags object to another, so a new row takes part in all of
 * these at once.
 */
#include "tolv-core/options.hpp"

#include <algorithm>

namespace tolv {

namespace {

// Accessors come in pairs, so that a table row can name both halves and callers can reach a flag
// without knowing its field. Most setters store just their own flag; set_emacs, set_vi and
// set_extdebug also write others, and set_nolog writes nothing. Code that assigns a field directly
// misses those side effects.
bool get_allexport(const ShellOptionFlags& o) { return o.allexport; }
void set_allexport(ShellOptionFlags& o, bool v) { o.allexport = v; }
bool get_notify(const ShellOptionFlags& o) { return o.notify; }
void set_notify(ShellOptionFlags& o, bool v) { o.notify = v; }
bool get_errexit(const ShellOptionFlags& o) { return o.errexit; }
void set_errexit(ShellOptionFlags& o, bool v) { o.errexit = v; }
bool get_noglob(const ShellOptionFlags& o) { return o.noglob; }
void set_noglob(ShellOptionFlags& o, bool v) { o.noglob = v; }
bool get_hashall(const ShellOptionFlags& o) { return o.hashall; }
void set_hashall(ShellOptionFlags& o, bool v) { o.hashall = v; }
bool get_keyword(const ShellOptionFlags& o) { return o.keyword; }
void set_keyword(ShellOptionFlags& o, bool v) { o.keyword = v; }
bool get_monitor(const ShellOptionFlags& o) { return o.monitor; }
void set_monitor(ShellOptionFlags& o, bool v) { o.monitor = v; }
bool get_noexec(const ShellOptionFlags& o) { return o.noexec; }
void set_noexec(ShellOptionFlags& o, bool v) { o.noexec = v; }
bool get_privileged(const ShellOptionFlags& o) { return o.privileged; }
void set_privileged(ShellOptionFlags& o, bool v) { o.privileged = v; }
bool get_onecmd(const ShellOptionFlags& o) { return o.onecmd; }
void set_onecmd(ShellOptionFlags& o, bool v) { o.onecmd = v; }
bool get_nounset(const ShellOptionFlags& o) { return o.nounset; }
void set_nounset(ShellOptionFlags& o, bool v) { o.nounset = v; }
bool get_verbose(const ShellOptionFlags& o) { return o.verbose; }
void set_verbose(ShellOptionFlags& o, bool v) { o.verbose = v; }
bool get_xtrace(const ShellOptionFlags& o) { return o.xtrace; }
void set_xtrace(ShellOptionFlags& o, bool v) { o.xtrace = v; }
bool get_braceexpand(const ShellOptionFlags& o) { return o.braceexpand; }
void set_braceexpand(ShellOptionFlags& o, bool v) { o.braceexpand = v; }
bool get_noclobber(const ShellOptionFlags& o) { return o.noclobber; }
void set_noclobber(ShellOptionFlags& o, bool v) { o.noclobber = v; }
// errtrace and functrace have rows of their own and are also written by set_extdebug, so the later
// call wins: set_extdebug(true) followed by set_errtrace(false) leaves extdebug and functrace on
// with errtrace off.
bool get_errtrace(const ShellOptionFlags& o) { return o.errtrace; }
void set_errtrace(ShellOptionFlags& o, bool v) { o.errtrace = v; }
bool get_histexpand(const ShellOptionFlags& o) { return o.histexpand; }
void set_histexpand(ShellOptionFlags& o, bool v) { o.histexpand = v; }
bool get_physical(const ShellOptionFlags& o) { return o.physical; }
void set_physical(ShellOptionFlags& o, bool v) { o.physical = v; }
bool get_functrace(const ShellOptionFlags& o) { return o.functrace; }
void set_functrace(ShellOptionFlags& o, bool v) { o.functrace = v; }
bool get_emacs(const ShellOptionFlags& o) { return o.emacs; }
// One editing mode at a time: turning one on turns the other off.
void set_emacs(ShellOptionFlags& o, bool v) {
  o.emacs = v;
  // Cleared only when v is true: turning emacs off while vi is on must leave vi alone.
  // restore_set_options depends on this, as it calls both setters one after the other, usually
  // with at least one false.
  if (v) o.vi = false;
}
// history, ignoreeof, pipefail and posix, like emacs and vi, have a long name but no letter. They
// show up in shellopts_value and never in current_option_letters.
bool get_history(const ShellOptionFlags& o) { return o.history; }
void set_history(ShellOptionFlags& o, bool v) { o.history = v; }
bool get_ignoreeof(const ShellOptionFlags& o) { return o.ignoreeof; }
void set_ignoreeof(ShellOptionFlags& o, bool v) { o.ignoreeof = v; }
bool get_pipefail(const ShellOptionFlags& o) { return o.pipefail; }
void set_pipefail(ShellOptionFlags& o, bool v) { o.pipefail = v; }
bool get_posix(const ShellOptionFlags& o) { return o.posix; }
void set_posix(ShellOptionFlags& o, bool v) { o.posix = v; }
bool get_vi(const ShellOptionFlags& o) { return o.vi; }
// Counterpart of set_emacs. It writes the emacs field itself instead of calling set_emacs, and
// does so only when vi is turned on, so both modes can be off together, but going through the
// setters never leaves both on.
void set_vi(ShellOptionFlags& o, bool v) {
  o.vi = v;
  if (v) o.emacs = false;
}
bool get_array_expand_once(const ShellOptionFlags& o) { return o.array_expand_once; }
void set_array_expand_once(ShellOptionFlags& o, bool v) { o.array_expand_once = v; }
bool get_assoc_expand_once(const ShellOptionFlags& o) { return o.assoc_expand_once; }
void set_assoc_expand_once(ShellOptionFlags& o, bool v) { o.assoc_expand_once = v; }
bool get_autocd(const ShellOptionFlags& o) { return o.autocd; }
void set_autocd(ShellOptionFlags& o, bool v) { o.autocd = v; }
bool get_bash_source_fullpath(const ShellOptionFlags& o) { return o.bash_source_fullpath; }
void set_bash_source_fullpath(ShellOptionFlags& o, bool v) { o.bash_source_fullpath = v; }
bool get_cdable_vars(const ShellOptionFlags& o) { return o.cdable_vars; }
void set_cdable_vars(ShellOptionFlags& o, bool v) { o.cdable_vars = v; }
bool get_cdspell(const ShellOptionFlags& o) { return o.cdspell; }
void set_cdspell(ShellOptionFlags& o, bool v) { o.cdspell = v; }
bool get_checkhash(const ShellOptionFlags& o) { return o.checkhash; }
void set_checkhash(ShellOptionFlags& o, bool v) { o.checkhash = v; }
bool get_checkjobs(const ShellOptionFlags& o) { return o.checkjobs; }
void set_checkjobs(ShellOptionFlags& o, bool v) { o.checkjobs = v; }
bool get_checkwinsize(const ShellOptionFlags& o) { return o.checkwinsize; }
void set_checkwinsize(ShellOptionFlags& o, bool v) { o.checkwinsize = v; }
bool get_cmdhist(const ShellOptionFlags& o) { return o.cmdhist; }
void set_cmdhist(ShellOptionFlags& o, bool v) { o.cmdhist = v; }
bool get_compat31(const ShellOptionFlags& o) { return o.compat31; }
void set_compat31(ShellOptionFlags& o, bool v) { o.compat31 = v; }
bool get_compat32(const ShellOptionFlags& o) { return o.compat32; }
void set_compat32(ShellOptionFlags& o, bool v) { o.compat32 = v; }
bool get_compat40(const ShellOptionFlags& o) { return o.compat40; }
void set_compat40(ShellOptionFlags& o, bool v) { o.compat40 = v; }
bool get_compat41(const ShellOptionFlags& o) { return o.compat41; }
void set_compat41(ShellOptionFlags& o, bool v) { o.compat41 = v; }
bool get_compat42(const ShellOptionFlags& o) { return o.compat42; }
void set_compat42(ShellOptionFlags& o, bool v) { o.compat42 = v; }
bool get_compat43(const ShellOptionFlags& o) { return o.compat43; }
void set_compat43(ShellOptionFlags& o, bool v) { o.compat43 = v; }
bool get_compat44(const ShellOptionFlags& o) { return o.compat44; }
void set_compat44(ShellOptionFlags& o, bool v) { o.compat44 = v; }
bool get_complete_fullquote(const ShellOptionFlags& o) { return o.complete_fullquote; }
void set_complete_fullquote(ShellOptionFlags& o, bool v) { o.complete_fullquote = v; }
bool get_direxpand(const ShellOptionFlags& o) { return o.direxpand; }
void set_direxpand(ShellOptionFlags& o, bool v) { o.direxpand = v; }
bool get_dirspell(const ShellOptionFlags& o) { return o.dirspell; }
void set_dirspell(ShellOptionFlags& o, bool v) { o.dirspell = v; }
bool get_dotglob(const ShellOptionFlags& o) { return o.dotglob; }
void set_dotglob(ShellOptionFlags& o, bool v) { o.dotglob = v; }
bool get_execfail(const ShellOptionFlags& o) { return o.execfail; }
void set_execfail(ShellOptionFlags& o, bool v) { o.execfail = v; }
bool get_expand_aliases(const ShellOptionFlags& o) { return o.expand_aliases; }
void set_expand_aliases(ShellOptionFlags& o, bool v) { o.expand_aliases = v; }
// Reads extdebug alone, not the tracing flags that its setter changes. Those belong to the `set`
// tables, so one shopt option shows in all three listings: from all flags off, set_extdebug(true)
// makes current_option_letters return "ET", shellopts_value "errtrace:functrace" and
// bashopts_value "extdebug".
bool get_extdebug(const ShellOptionFlags& o) { return o.extdebug; }
// Turning extdebug on or off turns function and error tracing with it.
void set_extdebug(ShellOptionFlags& o, bool v) { o.extdebug = o.functrace = o.errtrace = v; }
bool get_extglob(const ShellOptionFlags& o) { return o.extglob; }
void set_extglob(ShellOptionFlags& o, bool v) { o.extglob = v; }
bool get_extquote(const ShellOptionFlags& o) { return o.extquote; }
void set_extquote(ShellOptionFlags& o, bool v) { o.extquote = v; }
bool get_failglob(const ShellOptionFlags& o) { return o.failglob; }
void set_failglob(ShellOptionFlags& o, bool v) { o.failglob = v; }
bool get_force_fignore(const ShellOptionFlags& o) { return o.force_fignore; }
void set_force_fignore(ShellOptionFlags& o, bool v) { o.force_fignore = v; }
bool get_globasciiranges(const ShellOptionFlags& o) { return o.globasciiranges; }
void set_globasciiranges(ShellOptionFlags& o, bool v) { o.globasciiranges = v; }
bool get_globskipdots(const ShellOptionFlags& o) { return o.globskipdots; }
void set_globskipdots(ShellOptionFlags& o, bool v) { o.globskipdots = v; }
bool get_globstar(const ShellOptionFlags& o) { return o.globstar; }
void set_globstar(ShellOptionFlags& o, bool v) { o.globstar = v; }
bool get_gnu_errfmt(const ShellOptionFlags& o) { return o.gnu_errfmt; }
void set_gnu_errfmt(ShellOptionFlags& o, bool v) { o.gnu_errfmt = v; }
bool get_histappend(const ShellOptionFlags& o) { return o.histappend; }
void set_histappend(ShellOptionFlags& o, bool v) { o.histappend = v; }
bool get_histreedit(const ShellOptionFlags& o) { return o.histreedit; }
void set_histreedit(ShellOptionFlags& o, bool v) { o.histreedit = v; }
bool get_histverify(const ShellOptionFlags& o) { return o.histverify; }
void set_histverify(ShellOptionFlags& o, bool v) { o.histverify = v; }
bool get_hostcomplete(const ShellOptionFlags& o) { return o.hostcomplete; }
void set_hostcomplete(ShellOptionFlags& o, bool v) { o.hostcomplete = v; }
bool get_huponexit(const ShellOptionFlags& o) { return o.huponexit; }
void set_huponexit(ShellOptionFlags& o, bool v) { o.huponexit = v; }
bool get_inherit_errexit(const ShellOptionFlags& o) { return o.inherit_errexit; }
void set_inherit_errexit(ShellOptionFlags& o, bool v) { o.inherit_errexit = v; }
// One flag with two spellings: "interactive-comments" in the `set -o` table and
// "interactive_comments" in the shopt table. A change through either name is seen through the
// other, and when on it is listed by both shellopts_value and bashopts_value, each with its own
// spelling.
bool get_interactive_comments(const ShellOptionFlags& o) { return o.interactive_comments; }
void set_interactive_comments(ShellOptionFlags& o, bool v) { o.interactive_comments = v; }
bool get_lastpipe(const ShellOptionFlags& o) { return o.lastpipe; }
void set_lastpipe(ShellOptionFlags& o, bool v) { o.lastpipe = v; }
bool get_lithist(const ShellOptionFlags& o) { return o.lithist; }
void set_lithist(ShellOptionFlags& o, bool v) { o.lithist = v; }
bool get_localvar_inherit(const ShellOptionFlags& o) { return o.localvar_inherit; }
void set_localvar_inherit(ShellOptionFlags& o, bool v) { o.localvar_inherit = v; }
bool get_localvar_unset(const ShellOptionFlags& o) { return o.localvar_unset; }
void set_localvar_unset(ShellOptionFlags& o, bool v) { o.localvar_unset = v; }
bool get_login_shell(const ShellOptionFlags& o) { return o.login_shell; }
void set_login_shell(ShellOptionFlags& o, bool v) { o.login_shell = v; }
bool get_mailwarn(const ShellOptionFlags& o) { return o.mailwarn; }
void set_mailwarn(ShellOptionFlags& o, bool v) { o.mailwarn = v; }
bool get_no_empty_cmd_completion(const ShellOptionFlags& o) { return o.no_empty_cmd_completion; }
void set_no_empty_cmd_completion(ShellOptionFlags& o, bool v) { o.no_empty_cmd_completion = v; }
bool get_nocaseglob(const ShellOptionFlags& o) { return o.nocaseglob; }
void set_nocaseglob(ShellOptionFlags& o, bool v) { o.nocaseglob = v; }
bool get_nocasematch(const ShellOptionFlags& o) { return o.nocasematch; }
void set_nocasematch(ShellOptionFlags& o, bool v) { o.nocasematch = v; }
bool get_noexpand_translation(const ShellOptionFlags& o) { return o.noexpand_translation; }
void set_noexpand_translation(ShellOptionFlags& o, bool v) { o.noexpand_translation = v; }
bool get_nullglob(const ShellOptionFlags& o) { return o.nullglob; }
void set_nullglob(ShellOptionFlags& o, bool v) { o.nullglob = v; }
bool get_patsub_replacement(const ShellOptionFlags& o) { return o.patsub_replacement; }
void set_patsub_replacement(ShellOptionFlags& o, bool v) { o.patsub_replacement = v; }
bool get_progcomp(const ShellOptionFlags& o) { return o.progcomp; }
void set_progcomp(ShellOptionFlags& o, bool v) { o.progcomp = v; }
bool get_progcomp_alias(const ShellOptionFlags& o) { return o.progcomp_alias; }
void set_progcomp_alias(ShellOptionFlags& o, bool v) { o.progcomp_alias = v; }
bool get_promptvars(const ShellOptionFlags& o) { return o.promptvars; }
void set_promptvars(ShellOptionFlags& o, bool v) { o.promptvars = v; }
bool get_restricted_shell(const ShellOptionFlags& o) { return o.restricted_shell; }
void set_restricted_shell(ShellOptionFlags& o, bool v) { o.restricted_shell = v; }
bool get_shift_verbose(const ShellOptionFlags& o) { return o.shift_verbose; }
void set_shift_verbose(ShellOptionFlags& o, bool v) { o.shift_verbose = v; }
bool get_sourcepath(const ShellOptionFlags& o) { return o.sourcepath; }
void set_sourcepath(ShellOptionFlags& o, bool v) { o.sourcepath = v; }
bool get_varredir_close(const ShellOptionFlags& o) { return o.varredir_close; }
void set_varredir_close(ShellOptionFlags& o, bool v) { o.varredir_close = v; }
bool get_xpg_echo(const ShellOptionFlags& o) { return o.xpg_echo; }
void set_xpg_echo(ShellOptionFlags& o, bool v) { o.xpg_echo = v; }
// interactive, read_commands_from_stdin and command_string_mode are reachable only by their
// letters i, s and c. With no long name, they appear in current_option_letters but in neither of
// the colon-separated lists.
bool get_interactive(const ShellOptionFlags& o) { return o.interactive; }
void set_interactive(ShellOptionFlags& o, bool v) { o.interactive = v; }
bool get_read_commands_from_stdin(const ShellOptionFlags& o) { return o.read_commands_from_stdin; }
void set_read_commands_from_stdin(ShellOptionFlags& o, bool v) { o.read_commands_from_stdin = v; }
bool get_command_string_mode(const ShellOptionFlags& o) { return o.command_string_mode; }
void set_command_string_mode(ShellOptionFlags& o, bool v) { o.command_string_mode = v; }
// nolog is accepted as a name but has no flag behind it: lookup succeeds, setting it does nothing,
// and it reads as off. It therefore never appears in shellopts_value, even right after being
// turned on.
bool get_nolog(const ShellOptionFlags&) { return false; }
void set_nolog(ShellOptionFlags&, bool) {}

// Lets the rows below be written in whatever order reads best, since find_in needs them ordered.
// Names must be unique within a table: std::sort does not keep the order of equal elements, so
// which of two equal names a lookup found would be unspecified.
std::vector<NamedOption> sorted(std::vector<NamedOption> v) {
  // Plain character order, with no locale involved: capitals come before small letters, so "T"
  // sorts ahead of "a". find_in compares the same way; changing one comparison without the other
  // would make the binary search miss existing names.
  std::sort(v.begin(), v.end(), [](const NamedOption& a, const NamedOption& b) { return a.name < b.name; });
  return v;
}

// Exact, case-sensitive lookup by binary search; the table must come from sorted(). Abbreviations
// are not accepted: "err" in the `set -o` table lands on "errexit", the first name not less than
// it, and is then rejected because the names differ. An empty name is rejected the same way at the
// first row.
std::optional<OptionDefinition> find_in(const std::vector<NamedOption>& table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const NamedOption& a, std::string_view n) { return a.name < n; });
  // The end test has to come first, because a name greater than every row, such as "zzz", yields
  // end(), which must not be dereferenced.
  if (it == table.end() || it->name != name) return std::nullopt;
  // Hands back a copy of the getter and setter pair, so the caller keeps nothing that points into
  // the table.
  return it->def;
}

// Names of the enabled options in table order, which is sorted, so equal flags give equal strings
// whatever order they were set in. Returns an empty string when nothing is on.
std::string joined_enabled(const std::vector<NamedOption>& table, const ShellOptionFlags& flags) {
  std::string out;
  for (const auto& o : table) {
    if (!o.def.get(flags)) continue;
    // The separator goes in front of every name but the first, leaving no colon at either end:
    // errexit and pipefail give "errexit:pipefail".
    if (!out.empty()) out += ':';
    out += o.name;
  }
  return out;
}

}  // namespace

// Options with a one-letter name. Each name must be exactly one character, as
// current_option_letters takes only name[0]. Case matters: "e" is errexit while "E" is errtrace.
const std::vector<NamedOption>& set_letter_options() {
  // A function-local static is built once, on the first call, even when several threads make that
  // call together. After that the const table can be read without a lock, and the returned
  // reference stays valid.
  static const std::vector<NamedOption> table = sorted({
      {"a", {get_allexport, set_allexport}},
      {"b", {get_notify, set_notify}},
      {"e", {get_errexit, set_errexit}},
      {"f", {get_noglob, set_noglob}},
      {"h", {get_hashall, set_hashall}},
      {"k", {get_keyword, set_keyword}},
      {"m", {get_monitor, set_monitor}},
      {"n", {get_noexec, set_noexec}},
      {"p", {get_privileged, set_privileged}},
      {"t", {get_onecmd, set_onecmd}},
      {"u", {get_nounset, set_nounset}},
      {"v", {get_verbose, set_verbose}},
      {"x", {get_xtrace, set_xtrace}},
      {"B", {get_braceexpand, set_braceexpand}},
      {"C", {get_noclobber, set_noclobber}},
      {"E", {get_errtrace, set_errtrace}},
      {"H", {get_histexpand, set_histexpand}},
      {"P", {get_physical, set_physical}},
      {"T", {get_functrace, set_functrace}},
      {"i", {get_interactive, set_interactive}},
      {"s", {get_read_commands_from_stdin, set_read_commands_from_stdin}},
      {"c", {get_command_string_mode, set_command_string_mode}},
  });
  return table;
}

// Options by long name. Most share their accessors with a row of the letter table, so both routes
// change the same flag; the others exist only here, apart from interactive-comments, which shopt
// also knows under another spelling.
const std::vector<NamedOption>& set_o_options() {
  static const std::vector<NamedOption> table = sorted({
      {"allexport", {get_allexport, set_allexport}},
      {"notify", {get_notify, set_notify}},
      {"errexit", {get_errexit, set_errexit}},
      {"noglob", {get_noglob, set_noglob}},
      {"hashall", {get_hashall, set_hashall}},
      {"keyword", {get_keyword, set_keyword}},
      {"monitor", {get_monitor, set_monitor}},
      {"noexec", {get_noexec, set_noexec}},
      {"privileged", {get_privileged, set_privileged}},
      {"onecmd", {get_onecmd, set_onecmd}},
      {"nounset", {get_nounset, set_nounset}},
      {"verbose", {get_verbose, set_verbose}},
      {"xtrace", {get_xtrace, set_xtrace}},
      {"braceexpand", {get_braceexpand, set_braceexpand}},
      {"noclobber", {get_noclobber, set_noclobber}},
      {"errtrace", {get_errtrace, set_errtrace}},
      {"histexpand", {get_histexpand, set_histexpand}},
      {"physical", {get_physical, set_physical}},
      {"functrace", {get_functrace, set_functrace}},
      {"emacs", {get_emacs, set_emacs}},
      {"history", {get_history, set_history}},
      {"ignoreeof", {get_ignoreeof, set_ignoreeof}},
      {"pipefail", {get_pipefail, set_pipefail}},
      {"posix", {get_posix, set_posix}},
      {"vi", {get_vi, set_vi}},
      {"interactive-comments", {get_interactive_comments, set_interactive_comments}},
      {"nolog", {get_nolog, set_nolog}},
  });
  return table;
}

// Makes the options reachable through `set` in `to` equal to those in `from`. Flags that only
// shopt knows, such as extglob or extdebug, keep their value in `to`. Options in both tables are
// simply written twice with the same value, since `from` is only read.
void restore_set_options(ShellOptionFlags& to, const ShellOptionFlags& from) {
  // The loop runs over pointers because an initializer list of the tables themselves would copy
  // both vectors.
  for (const auto* table : {&set_letter_options(), &set_o_options()}) {
    // Goes through the setters, so their side effects apply. That is harmless for the editing
    // modes: "emacs" sorts before "vi", and if `from` has vi on, set_emacs(false) is followed by
    // set_vi(true); if it has emacs on, the later set_vi(false) leaves emacs as it was.
    for (const auto& o : *table) o.def.set(to, o.def.get(from));
  }
}

// Options for shopt, a name space apart from the other two: "errexit" is not found here, nor
// "extglob" in the `set -o` table. An underscore sorts before the small letters, so
// "no_empty_cmd_completion" precedes "nocaseglob".
const std::vector<NamedOption>& shopt_options() {
  static const std::vector<NamedOption> table = sorted({
      {"array_expand_once", {get_array_expand_once, set_array_expand_once}},
      {"assoc_expand_once", {get_assoc_expand_once, set_assoc_expand_once}},
      {"autocd", {get_autocd, set_autocd}},
      {"bash_source_fullpath", {get_bash_source_fullpath, set_bash_source_fullpath}},
      {"cdable_vars", {get_cdable_vars, set_cdable_vars}},
      {"cdspell", {get_cdspell, set_cdspell}},
      {"checkhash", {get_checkhash, set_checkhash}},
      {"checkjobs", {get_checkjobs, set_checkjobs}},
      {"checkwinsize", {get_checkwinsize, set_checkwinsize}},
      {"cmdhist", {get_cmdhist, set_cmdhist}},
      {"compat31", {get_compat31, set_compat31}},
      {"compat32", {get_compat32, set_compat32}},
      {"compat40", {get_compat40, set_compat40}},
      {"compat41", {get_compat41, set_compat41}},
      {"compat42", {get_compat42, set_compat42}},
      {"compat43", {get_compat43, set_compat43}},
      {"compat44", {get_compat44, set_compat44}},
      {"complete_fullquote", {get_complete_fullquote, set_complete_fullquote}},
      {"direxpand", {get_direxpand, set_direxpand}},
      {"dirspell", {get_dirspell, set_dirspell}},
      {"dotglob", {get_dotglob, set_dotglob}},
      {"execfail", {get_execfail, set_execfail}},
      {"expand_aliases", {get_expand_aliases, set_expand_aliases}},
      {"extdebug", {get_extdebug, set_extdebug}},
      {"extglob", {get_extglob, set_extglob}},
      {"extquote", {get_extquote, set_extquote}},
      {"failglob", {get_failglob, set_failglob}},
      {"force_fignore", {get_force_fignore, set_force_fignore}},
      {"globasciiranges", {get_globasciiranges, set_globasciiranges}},
      {"globskipdots", {get_globskipdots, set_globskipdots}},
      {"globstar", {get_globstar, set_globstar}},
      {"gnu_errfmt", {get_gnu_errfmt, set_gnu_errfmt}},
      {"histappend", {get_histappend, set_histappend}},
      {"histreedit", {get_histreedit, set_histreedit}},
      {"histverify", {get_histverify, set_histverify}},
      {"hostcomplete", {get_hostcomplete, set_hostcomplete}},
      {"huponexit", {get_huponexit, set_huponexit}},
      {"inherit_errexit", {get_inherit_errexit, set_inherit_errexit}},
      {"interactive_comments", {get_interactive_comments, set_interactive_comments}},
      {"lastpipe", {get_lastpipe, set_lastpipe}},
      {"lithist", {get_lithist, set_lithist}},
      {"localvar_inherit", {get_localvar_inherit, set_localvar_inherit}},
      {"localvar_unset", {get_localvar_unset, set_localvar_unset}},
      {"login_shell", {get_login_shell, set_login_shell}},
      {"mailwarn", {get_mailwarn, set_mailwarn}},
      {"no_empty_cmd_completion", {get_no_empty_cmd_completion, set_no_empty_cmd_completion}},
      {"nocaseglob", {get_nocaseglob, set_nocaseglob}},
      {"nocasematch", {get_nocasematch, set_nocasematch}},
      {"noexpand_translation", {get_noexpand_translation, set_noexpand_translation}},
      {"nullglob", {get_nullglob, set_nullglob}},
      {"patsub_replacement", {get_patsub_replacement, set_patsub_replacement}},
      {"progcomp", {get_progcomp, set_progcomp}},
      {"progcomp_alias", {get_progcomp_alias, set_progcomp_alias}},
      {"promptvars", {get_promptvars, set_promptvars}},
      {"restricted_shell", {get_restricted_shell, set_restricted_shell}},
      {"shift_verbose", {get_shift_verbose, set_shift_verbose}},
      {"sourcepath", {get_sourcepath, set_sourcepath}},
      {"varredir_close", {get_varredir_close, set_varredir_close}},
      {"xpg_echo", {get_xpg_echo, set_xpg_echo}},
  });
  return table;
}

// Takes the bare letter: "e" is found, while "-e" or a cluster such as "eu" gives nullopt, so the
// caller has to split its argument first.
std::optional<OptionDefinition> find_set_letter_option(std::string_view n) { return find_in(set_letter_options(), n); }
// Expects the hyphen in "interactive-comments"; the underscore spelling gives nullopt here and is
// known only to find_shopt_option.
std::optional<OptionDefinition> find_set_o_option(std::string_view n) { return find_in(set_o_options(), n); }
std::optional<OptionDefinition> find_shopt_option(std::string_view n) { return find_in(shopt_options(), n); }

// Letters of the enabled options, in the order bash uses for `$-`: small letters, then capitals,
// with c and s at the end. With h, i, m, B, H and s on, the table order collects "BHhims", and the
// sort below turns it into "himBHs". Empty when no lettered option is on.
std::string current_option_letters(const ShellOptionFlags& flags) {
  std::string letters;
  for (const auto& o : set_letter_options())
    if (o.def.get(flags)) letters += o.name[0];
  // Ranks a letter by group: 0 for small letters other than c and s, 1 for capitals, 2 for what is
  // left, which in this table means c and s. Without the exclusion, those two would sort in among
  // the other small letters.
  auto cls = [](char c) { return (c >= 'a' && c <= 'z' && c != 'c' && c != 's') ? 0 : (c >= 'A' && c <= 'Z') ? 1 : 2; };
  std::sort(letters.begin(), letters.end(), [&](char a, char b) {
    int ca = cls(a), cb = cls(b);
    // Group first, then character code within the group, so c comes before s when both are on. The
    // comparison must stay strict, returning false for equal letters, as std::sort requires.
    return ca != cb ? ca < cb : static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
  return letters;
}

// Long names only: an option set by letter appears under its full name, so "e" and "u" give
// "errexit:nounset", while i, s and c are left out.
std::string shellopts_value(const ShellOptionFlags& flags) { return joined_enabled(set_o_options(), flags); }
// Same format for the shopt table. Since the name spaces are separate, an option turned on by
// `set` does not show up here, except for the shared interactive_comments flag.
std::string bashopts_value(const ShellOptionFlags& flags) { return joined_enabled(shopt_options(), flags); }

}  // namespace tolv
