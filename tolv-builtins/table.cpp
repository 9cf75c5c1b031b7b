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

namespace tolv::builtins {

namespace {

struct Row {
  const char* name;
  bool special;
  bool declaration;
  BuiltinExecuteFn execute;
  BuiltinContentFn content;
};

}  // namespace

BuiltinTable default_builtins(bool include_extensions) {
  static const Row rows[] = {
      {"break", true, false, break_builtin, builtin_content<BreakCommand>},
      {":", true, false, succeed_builtin, colon_content},
      {"continue", true, false, continue_builtin, builtin_content<ContinueCommand>},
      {".", true, false, source_builtin, builtin_content<DotCommand>},
      {"eval", true, false, eval_builtin, builtin_content<EvalCommand>},
      {"exec", true, false, exec_builtin, builtin_content<ExecCommand>},
      {"exit", true, false, exit_builtin, builtin_content<ExitCommand>},
      {"export", true, true, export_builtin, export_content},
      {"return", true, false, return_builtin, builtin_content<ReturnCommand>},
      {"set", true, false, set_builtin, set_content},
      {"shift", true, false, shift_builtin, builtin_content<ShiftCommand>},
      {"trap", true, false, trap_builtin, builtin_content<TrapCommand>},
      {"unset", true, false, unset_builtin, unset_content},
      {"readonly", true, true, declare_builtin, declare_content},
      {"times", true, false, times_builtin, builtin_content<TimesCommand>},
      {"alias", false, false, alias_builtin, alias_content},
      {"bg", false, false, bg_builtin, builtin_content<BgCommand>},
      {"cd", false, false, cd_builtin, builtin_content<CdCommand>},
      {"command", false, false, command_builtin, builtin_content<CommandCommand>},
      {"false", false, false, fail_builtin, false_content},
      {"fg", false, false, fg_builtin, builtin_content<FgCommand>},
      {"getopts", false, false, getopts_builtin, getopts_content},
      {"hash", false, false, hash_builtin, builtin_content<HashCommand>},
      {"help", false, false, help_builtin, builtin_content<HelpCommand>},
      {"jobs", false, false, jobs_builtin, builtin_content<JobsCommand>},
      {"kill", false, false, kill_builtin, builtin_content<KillCommand>},
      {"local", false, true, declare_builtin, declare_content},
      {"pwd", false, false, pwd_builtin, builtin_content<PwdCommand>},
      {"read", false, false, read_builtin, builtin_content<ReadCommand>},
      {"true", false, false, succeed_builtin, true_content},
      {"type", false, false, type_builtin, builtin_content<TypeCommand>},
      {"ulimit", false, false, ulimit_builtin, builtin_content<ULimitCommand>},
      {"umask", false, false, umask_builtin, builtin_content<UmaskCommand>},
      {"unalias", false, false, unalias_builtin, unalias_content},
      {"wait", false, false, wait_builtin, builtin_content<WaitCommand>},
      {"fc", false, false, fc_builtin, builtin_content<FcCommand>},
      // Extensions.
      {"builtin", false, true, builtin_builtin, builtin_content<BuiltinCommand>},
      {"declare", false, true, declare_builtin, declare_content},
      {"echo", false, false, echo_builtin, builtin_content<EchoCommand>},
      {"enable", false, false, enable_builtin, builtin_content<EnableCommand>},
      {"let", false, false, let_builtin, builtin_content<LetCommand>},
      {"mapfile", false, false, mapfile_builtin, builtin_content<MapFileCommand>},
      {"readarray", false, false, mapfile_builtin, builtin_content<MapFileCommand>},
      {"printf", false, false, printf_builtin, builtin_content<PrintfCommand>},
      {"shopt", false, false, shopt_builtin, shopt_content},
      {"source", true, false, source_builtin, builtin_content<DotCommand>},
      {"suspend", false, false, suspend_builtin, builtin_content<SuspendCommand>},
      {"test", false, false, test_builtin, builtin_content<TestCommand>},
      {"[", false, false, test_builtin, builtin_content<TestCommand>},
      {"typeset", false, true, declare_builtin, declare_content},
      {"complete", false, false, complete_builtin, builtin_content<CompleteCommand>},
      {"compgen", false, false, compgen_builtin, builtin_content<CompGenCommand>},
      {"compopt", false, false, compopt_builtin, builtin_content<CompOptCommand>},
      {"dirs", false, false, dirs_builtin, builtin_content<DirsCommand>},
      {"popd", false, false, popd_builtin, builtin_content<PopdCommand>},
      {"pushd", false, false, pushd_builtin, builtin_content<PushdCommand>},
      {"bind", false, false, bind_builtin, builtin_content<BindCommand>},
      {"history", false, false, history_builtin, builtin_content<HistoryCommand>},
      {"caller", false, false, caller_builtin, builtin_content<CallerCommand>},
      {"disown", false, false, unimplemented_builtin, builtin_content<UnimplementedCommand>},
      {"logout", false, false, unimplemented_builtin, builtin_content<UnimplementedCommand>},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == 61);
  BuiltinTable table;
  const size_t count = include_extensions ? 61 : 36;
  for (size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    table.emplace(r.name, BuiltinRegistration{r.execute, r.content, false, r.special, r.declaration});
  }
  return table;
}

}  // namespace tolv::builtins
