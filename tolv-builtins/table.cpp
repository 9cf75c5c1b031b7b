// The default builtin table.
#include "tolv-builtins/bind.hpp"
#include "tolv-builtins/complete.hpp"
#include "tolv-builtins/directories.hpp"
#include "tolv-builtins/echo_printf.hpp"
#include "tolv-builtins/flow_control.hpp"
#include "tolv-builtins/history.hpp"
#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/read.hpp"
#include "tolv-builtins/shell_control.hpp"
#include "tolv-builtins/test_builtin.hpp"
#include "tolv-builtins/variable_builtins.hpp"
#include "tolv-parser/parser.hpp"

#include <algorithm>
#include <array>

namespace tolv::builtins {

namespace {

// Holds only views, function pointers and flags, so rows can be constants that are copied and
// sorted at compile time. A designator that a row leaves out keeps the default here, so an
// ordinary POSIX builtin gives just its name and two functions.
struct Row {
  std::string_view name;
  BuiltinExecuteFn execute = nullptr;
  BuiltinContentFn content = nullptr;
  bool special = false;    // a POSIX special builtin
  bool extension = false;  // the shell's own, beyond POSIX's
};

// POSIX's builtins, then the shell's own. Whether a builtin takes
// assignments as arguments is the parser's to say (is_declaration_builtin).
constexpr Row kStandardRows[] = {
    {.name = "break", .execute = break_builtin, .content = builtin_content<BreakCommand>, .special = true},
    {.name = ":", .execute = succeed_builtin, .content = colon_content, .special = true},
    {.name = "continue", .execute = continue_builtin, .content = builtin_content<ContinueCommand>, .special = true},
    {.name = ".", .execute = source_builtin, .content = builtin_content<DotCommand>, .special = true},
    {.name = "eval", .execute = eval_builtin, .content = builtin_content<EvalCommand>, .special = true},
    {.name = "exec", .execute = exec_builtin, .content = builtin_content<ExecCommand>, .special = true},
    {.name = "exit", .execute = exit_builtin, .content = builtin_content<ExitCommand>, .special = true},
    {.name = "export", .execute = export_builtin, .content = export_content, .special = true},
    {.name = "return", .execute = return_builtin, .content = builtin_content<ReturnCommand>, .special = true},
    {.name = "set", .execute = set_builtin, .content = set_content, .special = true},
    {.name = "shift", .execute = shift_builtin, .content = builtin_content<ShiftCommand>, .special = true},
    {.name = "trap", .execute = trap_builtin, .content = builtin_content<TrapCommand>, .special = true},
    {.name = "unset", .execute = unset_builtin, .content = unset_content, .special = true},
    {.name = "readonly", .execute = declare_builtin, .content = declare_content, .special = true},
    {.name = "times", .execute = times_builtin, .content = builtin_content<TimesCommand>, .special = true},
    {.name = "alias", .execute = alias_builtin, .content = alias_content},
    {.name = "bg", .execute = bg_builtin, .content = builtin_content<BgCommand>},
    {.name = "cd", .execute = cd_builtin, .content = builtin_content<CdCommand>},
    {.name = "command", .execute = command_builtin, .content = builtin_content<CommandCommand>},
    {.name = "false", .execute = fail_builtin, .content = false_content},
    {.name = "fg", .execute = fg_builtin, .content = builtin_content<FgCommand>},
    {.name = "getopts", .execute = getopts_builtin, .content = getopts_content},
    {.name = "hash", .execute = hash_builtin, .content = builtin_content<HashCommand>},
    {.name = "help", .execute = help_builtin, .content = builtin_content<HelpCommand>},
    {.name = "jobs", .execute = jobs_builtin, .content = builtin_content<JobsCommand>},
    {.name = "kill", .execute = kill_builtin, .content = builtin_content<KillCommand>},
    {.name = "local", .execute = declare_builtin, .content = declare_content},
    {.name = "pwd", .execute = pwd_builtin, .content = builtin_content<PwdCommand>},
    {.name = "read", .execute = read_builtin, .content = builtin_content<ReadCommand>},
    {.name = "true", .execute = succeed_builtin, .content = true_content},
    {.name = "type", .execute = type_builtin, .content = builtin_content<TypeCommand>},
    {.name = "ulimit", .execute = ulimit_builtin, .content = builtin_content<ULimitCommand>},
    {.name = "umask", .execute = umask_builtin, .content = builtin_content<UmaskCommand>},
    {.name = "unalias", .execute = unalias_builtin, .content = unalias_content},
    {.name = "wait", .execute = wait_builtin, .content = builtin_content<WaitCommand>},
    {.name = "fc", .execute = fc_builtin, .content = builtin_content<FcCommand>},
};
// No row sets `extension` here; kSortedRows sets it while copying, so a new row only has to be put
// in the right list. Several names share one function: "test" and "[" both run test_builtin, which
// tells them apart by the invoked name. "source" is marked special just as "." is, although it
// belongs to this list.
constexpr Row kExtensionRows[] = {
    {.name = "builtin", .execute = builtin_builtin, .content = builtin_content<BuiltinCommand>},
    {.name = "declare", .execute = declare_builtin, .content = declare_content},
    {.name = "echo", .execute = echo_builtin, .content = builtin_content<EchoCommand>},
    {.name = "enable", .execute = enable_builtin, .content = builtin_content<EnableCommand>},
    {.name = "let", .execute = let_builtin, .content = builtin_content<LetCommand>},
    {.name = "mapfile", .execute = mapfile_builtin, .content = builtin_content<MapFileCommand>},
    {.name = "readarray", .execute = mapfile_builtin, .content = builtin_content<MapFileCommand>},
    {.name = "printf", .execute = printf_builtin, .content = builtin_content<PrintfCommand>},
    {.name = "shopt", .execute = shopt_builtin, .content = shopt_content},
    {.name = "source", .execute = source_builtin, .content = builtin_content<DotCommand>, .special = true},
    {.name = "suspend", .execute = suspend_builtin, .content = builtin_content<SuspendCommand>},
    {.name = "test", .execute = test_builtin, .content = builtin_content<TestCommand>},
    {.name = "[", .execute = test_builtin, .content = builtin_content<TestCommand>},
    {.name = "typeset", .execute = declare_builtin, .content = declare_content},
    {.name = "complete", .execute = complete_builtin, .content = builtin_content<CompleteCommand>},
    {.name = "compgen", .execute = compgen_builtin, .content = builtin_content<CompGenCommand>},
    {.name = "compopt", .execute = compopt_builtin, .content = builtin_content<CompOptCommand>},
    {.name = "dirs", .execute = dirs_builtin, .content = builtin_content<DirsCommand>},
    {.name = "popd", .execute = popd_builtin, .content = builtin_content<PopdCommand>},
    {.name = "pushd", .execute = pushd_builtin, .content = builtin_content<PushdCommand>},
    {.name = "bind", .execute = bind_builtin, .content = builtin_content<BindCommand>},
    {.name = "history", .execute = history_builtin, .content = builtin_content<HistoryCommand>},
    {.name = "caller", .execute = caller_builtin, .content = builtin_content<CallerCommand>},
    {.name = "disown", .execute = disown_builtin, .content = builtin_content<DisownCommand>},
    {.name = "logout", .execute = logout_builtin, .content = builtin_content<LogoutCommand>},
};

// Both lists in the table's name order, worked out while compiling: making
// a table is copying rows.
constexpr auto kSortedRows = [] {
  // The size comes from the lists themselves, so adding a row needs no count changed: 36 and 25
  // rows make 61. The empty braces give each element a value before the loops overwrite it.
  std::array<Row, std::size(kStandardRows) + std::size(kExtensionRows)> all{};
  size_t n = 0;
  for (const Row& r : kStandardRows) all[n++] = r;
  // Taken by copy, unlike the loop above, since the source rows are constants and the copy needs
  // its mark before it is stored.
  for (Row r : kExtensionRows) {
    r.extension = true;
    all[n++] = r;
  }
  // This sort runs at compile time, so builtin_name_before must stay usable in a constant
  // expression. std::sort is not stable: a name put in both lists would leave two rows in no
  // promised order. The lists have no name in common.
  std::sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return builtin_name_before(a.name, b.name); });
  return all;
}();

}  // namespace

// Copies the sorted rows into entries and hands them to the table. Skipping a row leaves the order
// of the rest unchanged, so no sort is needed at run time in either case: 61 entries with the
// extensions, 36 without.
BuiltinTable default_builtins(bool include_extensions) {
  std::vector<BuiltinEntry> rows;
  // Room for both lists, so the vector does not reallocate while it fills; without the extensions
  // part of it stays unused.
  rows.reserve(kSortedRows.size());
  for (const Row& r : kSortedRows) {
    // Drops names such as "echo", "test" and "source" when only the standard list is asked for;
    // "local" stays, as its row is in that list.
    if (r.extension && !include_extensions) continue;
    // The name is a view of a string literal, so it stays valid for the whole run of the program.
    // `declaration` is worked out here from the name, which is why Row has no field for it and a
    // new row cannot state it.
    rows.push_back(BuiltinEntry{r.name, BuiltinRegistration{.execute = r.execute,
                                                            .content = r.content,
                                                            .special = r.special,
                                                            .declaration = parser::is_declaration_builtin(r.name)}});
  }
  // The entries are already in name order at this point; one appended after the loop would break
  // that order.
  return BuiltinTable(std::move(rows));
}

}  // namespace tolv::builtins
