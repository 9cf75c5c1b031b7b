#pragma once
// The interpreter's state: what persists between the commands of one shell.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.hpp"
#include "tolv-core/builtin_api.hpp"
#include "tolv-core/command_search.hpp"
#include "tolv-core/completion_config.hpp"
#include "tolv-core/key_bindings.hpp"
#include "tolv-core/history.hpp"
#include "tolv-core/jobs.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-core/options.hpp"
#include "tolv-core/signals.hpp"
#include "tolv-core/variables.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv {

enum class CallFrameKind : uint8_t { Script, Function, TrapHandler };
// CommandString: the text given with -c, which has no file of its own.
enum class ScriptKind : uint8_t { Sourced, Executed, CommandString };

struct CallFrame {
  CallFrameKind kind = CallFrameKind::Script;
  ScriptKind script_kind = ScriptKind::Sourced;
  std::string name;
  std::vector<std::string> args;
  // Where the frame's text came from (a function's: where it was defined),
  // recorded by the execution core for LINENO, BASH_SOURCE and BASH_LINENO.
  std::string source_name;
  uint32_t source_start_line = 0;            // 0: none recorded
  std::optional<uint32_t> current_line;      // of the running command in that text
  uint32_t line_offset = 0;
  // The options as they were when a function ran `local -`, put back when
  // the function returns.
  std::optional<ShellOptionFlags> saved_set_options;
  uint32_t current_end = 0;  // where the running command ends in its text (a byte offset)
  // A sourced file given arguments: they are its positional parameters,
  // even once `set --` has emptied them.
  bool own_args = false;
};

// An exported function from the environment, kept as text until the
// execution core parses and registers it.
struct ImportedFunctionText {
  std::string name;
  std::string definition;
};

// Resource limits an interpreter applies to the programs it starts; the
// host's own limits are never changed.
struct ResourceLimitOverride {
  uint64_t soft;
  uint64_t hard;
};

// A function the shell knows: its parsed definition (shared between
// interpreter clones) and where it was defined.
struct RegisteredFunction {
  parser::FunctionRef definition;
  std::string source_name;
  bool exported = false;
  bool readonly = false;  // redefining or unsetting it fails
  bool trace = false;
  char case_attribute = 0;  // 'c', 'l' or 'u' as given to declare -f: kept and listed, changing nothing
  uint32_t definition_line = 0;  // LINENO where it was defined; 0 for an imported one
};

// Trap numbers: 1-64 the operating-system signals (real-time ones
// included), then the shell's own.
inline constexpr int kTrapDebug = 65;
inline constexpr int kTrapErr = 66;
inline constexpr int kTrapExit = 67;
inline constexpr int kTrapReturn = 68;

struct TrapHandler {
  std::string text;         // empty: the signal is ignored
  std::string source_name;  // where the trap was set
};

struct InterpreterCreateOptions;

// A program that a signal ended, as a pipeline member noted it for the shell that runs the
// pipeline to report.
struct SignalDeathNote {
  int64_t pid = 0;
  int signal = 0;
  bool core_dumped = false;
  std::string command_text;
};

struct ProcessSubstitutionTask {
  int64_t id = 0;
  std::shared_ptr<JobTask> task;
};

// Ids of background work that runs as a task rather than a process start
// above the largest process id Linux can hand out, so they never name a
// real process.
inline constexpr int64_t kShellTaskIdBase = 4194304;

// The most bytes one in-host capture or value may hold: a command
// substitution's output, a sourced file, a line or input that read or mapfile
// keeps, a here-document, an assigned or expanded value. Past it the command
// fails with "too much data" instead of growing the host without end.
inline constexpr size_t kDefaultCaptureLimit = size_t{256} << 20;
// kDefaultCaptureLimit, or the byte count in VORN_SHELL_CAPTURE_LIMIT (a
// number with an optional K, M or G suffix, at least 4096), read from the
// process environment once, when first asked.
size_t default_capture_limit();

// What the shell's state counts for against its bound (see
// VariableEnvironment::reserve): its variables, functions (with the texts
// they were read from) and aliases.
size_t counted_state_bytes(const Interpreter& shell);
// What defining a function adds to it, as reserved before the definition.
size_t counted_function_bytes(const parser::FunctionDef& definition);

// Whole seconds since the epoch by the wall clock.
int64_t epoch_seconds_now();

// A program's environment as entries ready for exec (see external.hpp).
struct ChildEnvironmentBlock;

// The block the last program started with, whose entries the next start
// overwrites in place; a copy of the interpreter starts without one.
struct ChildEnvironmentCache {
  std::shared_ptr<ChildEnvironmentBlock> block;
  ChildEnvironmentCache() = default;
  ChildEnvironmentCache(const ChildEnvironmentCache&) {}
  ChildEnvironmentCache& operator=(const ChildEnvironmentCache&) {
    block.reset();
    return *this;
  }
};

class Interpreter {
  struct CopyTag {};
  // For clone(), which assigns every member from the original right after:
  // the process state that the public constructor reads is not read again.
  explicit Interpreter(CopyTag);

 public:
  Interpreter();
  // With the process's file-creation mask already known: it is not read again.
  explicit Interpreter(mode_t umask);
  Interpreter(const Interpreter&) = default;
  Interpreter& operator=(const Interpreter&) = default;
  // A clone hands the programs its jobs still run to `orphaned_programs`.
  ~Interpreter();

  VariableEnvironment env;
  ShellOptionFlags options;
  OpenFiles open_files;
  std::string working_dir;  // changed only by set_working_dir
  // The directory set_working_dir entered, held open: programs start in it even once it has no
  // name left (removed, or renamed away). Absent: they start at `working_dir` by its name.
  std::shared_ptr<const vorn::base::UniqueFd> working_dir_handle;
  ProgramLocationCache program_location_cache;
  // SECONDS reads the whole seconds since `seconds_base` (seconds since the
  // epoch) plus `seconds_offset`; assigning SECONDS sets both.
  int64_t seconds_base = epoch_seconds_now();
  int64_t seconds_offset = 0;
  mutable bool seconds_read = false;  // reading SECONDS makes later assignments arithmetic
  // RANDOM after a seed was assigned; none before that, and in every copy
  // (a subshell is reseeded). Reading RANDOM advances it, hence mutable.
  mutable std::optional<uint32_t> random_seed;
  mutable uint32_t random_last = 0;  // RANDOM never repeats its last value
  // BASHPID: the host's process id for the shell itself; every copy gets an
  // id of its own above any real process id (see kShellTaskIdBase), so it
  // differs from $$ and `kill` can never reach a real process by it.
  int64_t process_id = ::getpid();
  // $$ when the shell runs in a forked copy of its process (a background
  // job of a standalone runner): the original's id. Absent: the process's.
  std::optional<pid_t> original_process_id;
  // Set on every copy (subshell, pipeline member, background job): signals
  // sent to the shell wait for the shell itself, never for a copy.
  bool is_copy = false;
  // Set on a copy that stands for a forked subshell (a ( ), a compound or function pipeline
  // member): it reports its own programs that a signal ended, as any shell does.
  bool reports_signal_deaths = false;
  // Set on the copy that runs a program as a pipeline member: where its signal death is noted
  // for the shell running the pipeline (which reports it when that member's status is the
  // pipeline's).
  SignalDeathNote* signal_death_note = nullptr;
  uint32_t subshell_depth = 0;
  // How many of the engine's shell threads this interpreter and its copies
  // hold (shared by all of them): one session cannot take them all.
  std::shared_ptr<std::atomic<int>> thread_share;
  // Set on a copy made to run a ( ) (the job of `( … ) &`, a pipeline
  // member): the ( ) runs on the copy itself, with its level and id, as the
  // forked process is that subshell (BASHPID inside is the $! outside).
  bool subshell_is_the_job = false;
  // Set on a copy made to run a simple command (a pipeline member, a
  // background command) whose DEBUG trap already ran in the shell that
  // started it: the copy's first simple command does not run it again.
  bool debug_trap_ran = false;
  // Set on the copy that runs a background pipeline: its members start as
  // they would in the foreground, and the last one takes the id $! shows.
  bool hosts_background_pipeline = false;
  // Set while a shell without job control starts a program as a background
  // job: the program starts with SIGINT and SIGQUIT ignored.
  bool ignores_interrupts = false;
  // Set on the copy that runs a background job without job control: the
  // programs its pipeline's members run directly ignore them too.
  bool pipeline_members_ignore_interrupts = false;
  std::map<std::string, std::string> aliases;
  std::vector<std::string> directory_stack;
  std::vector<uint8_t> last_pipeline_statuses;
  // The script unset or assigned PIPESTATUS: the next pipeline's statuses bring it back.
  bool pipestatus_detached = false;
  std::vector<ImportedFunctionText> imported_functions;
  std::vector<std::string> positional_parameters;
  // `set` gave new positional parameters outside any function since the
  // innermost `source` with arguments began: that file's parameters then
  // stay when it ends instead of the caller's coming back.
  bool positional_set_outside_functions = false;
  std::string shell_name;
  std::optional<std::string> product_text;
  uint8_t last_exit_status = 0;
  uint64_t exit_status_updates = 0;
  BuiltinTable builtins;
  // Innermost frame last.
  std::vector<CallFrame> call_stack;
  // The file-creation mask for programs and files this interpreter creates.
  mode_t umask_value = 022;
  // The mask of the process itself, when the process is the shell's own
  // (the runner, which never changes it): a program started with that very
  // mask inherits it, and the new process spares the call that sets it.
  std::optional<mode_t> process_umask;
  // The process is the shell's own (the runner): nothing replaces, closes or
  // marks close-on-exec its descriptors 0 to 2 while they are open, so what
  // each of them is gets looked at once, not at every program start.
  bool process_is_own = false;
  std::map<int, ResourceLimitOverride> resource_limits;
  // Evaluates arithmetic expressions for the builtins that need it (array
  // indices, integer variables); set by the arithmetic evaluator.
  IntegerEvaluator arithmetic;
  // Background and stopped jobs; a clone starts with none of its own.
  JobTable jobs;
  // Jobs `disown` took out of the table; still this shell's to reap.
  std::list<Job> disowned_jobs;
  // Where a clone's programs that still run go when it ends; clones share it.
  std::shared_ptr<OrphanedPrograms> orphaned_programs = std::make_shared<OrphanedPrograms>();
  ChildEnvironmentCache child_environment_cache;
  // Signals that were ignored when the shell started (the runner's own
  // dispositions; bit n for signal n): they stay ignored, and `trap`
  // cannot change them.
  uint64_t signals_ignored_on_entry = 0;
  // Complete commands the shell read from its script so far (a command
  // string counts none): the prompt's \#.
  uint64_t commands_read = 0;
  // The ids handed out for background work, for `kill`; clones share it.
  std::shared_ptr<StartedWork> started_work = std::make_shared<StartedWork>();
  // Absent while history is off; clones share it.
  std::shared_ptr<History> history;
  // Programmable completion specifications; each clone has its own copy.
  CompletionConfig completion_config;
  // Absent unless a line editor provides one; clones share it.
  std::shared_ptr<SharedKeyBindings> key_bindings;

  void set_last_exit_status(uint8_t status) {
    last_exit_status = status;
    ++exit_status_updates;
  }
  // The list $1, $2, ... and shift work on.
  // `skip`: that many innermost frames are passed over.
  std::vector<std::string>& current_positional_parameters(size_t skip = 0);
  ExecutionParameters default_execution_parameters() const;

  // Word expansion's view of the state (defined with the expander).
  // HOME from the innermost scope that has it (empty when it has no
  // value), else the user database's home directory, else none.
  std::optional<std::string> home_dir() const;
  // What "$*" and "${a[*]}" put between fields: the first character of IFS
  // (UTF-8), a blank when IFS is unset or has no value, nothing when IFS is
  // the empty text.
  std::string ifs_first_char() const;

  // --- arithmetic hook binding ---
  // The default `arithmetic` evaluator reads and writes this interpreter's
  // variables; a copy must use its own. Declared after `arithmetic`, this
  // member rebinds the copy's evaluator (and its environment's owner)
  // whenever the interpreter is copied or moved, so clones need no extra step.
  class ArithmeticBinding {
   public:
    explicit ArithmeticBinding(Interpreter* owner);
    ArithmeticBinding(const ArithmeticBinding& other);
    ArithmeticBinding& operator=(const ArithmeticBinding& other);

   private:
    void rebind();
    std::ptrdiff_t offset_;  // of this member inside its interpreter
  };
  ArithmeticBinding arithmetic_binding{this};

  // Signals sent to the shell itself (kill $$, kill 0) wait here for the
  // execution core instead of reaching the host; clones share the queue.
  std::shared_ptr<PendingSignals> pending_signals = std::make_shared<PendingSignals>();

  // --- execution core ---
  // A new shell from creation options (execution.cpp); and an independent
  // copy for a subshell, pipeline member or background job, which shares
  // function definitions and history and starts with no jobs of its own.
  static Result<std::unique_ptr<Interpreter>> create(const InterpreterCreateOptions& options);
  std::unique_ptr<Interpreter> clone() const;

  std::unordered_map<std::string, RegisteredFunction> functions;
  std::map<int, TrapHandler> traps;
  // In a subshell, the traps of the shell it was copied from, shown by
  // `trap` and `trap -p` until the subshell sets a trap of its own.
  std::optional<std::map<int, TrapHandler>> inherited_traps;
  // In a subshell, the jobs of the shell it was copied from, which `jobs`
  // lists while the subshell has none of its own (`jobs -p | ...`).
  std::shared_ptr<const JobTable> inherited_jobs;
  // Statuses of background jobs already taken out of the job table, by the
  // id $! showed for them, so `wait ID` still reports them (newest kept).
  std::map<int64_t, uint8_t> reaped_statuses;
  // Coprocesses still running as far as the shell knows: when one is reaped
  // its variables go and its ends close.
  struct CoprocRecord {
    std::string name;
    int64_t id = 0;
    uint32_t read_fd = 0;
    uint32_t write_fd = 0;
  };
  std::vector<CoprocRecord> coprocs;
  std::optional<std::string> version_text;
  // Signals whose handler is running now (a trap does not fire inside itself).
  std::vector<int> active_trap_signals;
  // Children that ended while the CHLD trap ran: their trap runs come with
  // the next child's.
  uint32_t child_ends_held = 0;
  // A copy's own children that ended, for its own CHLD trap (the main
  // shell's go on the queue the shell shares with its copies).
  uint32_t copy_child_ends = 0;
  // A command of the script was read while history was on: `set -o history`
  // no longer gives HISTSIZE and HISTFILESIZE their first values.
  bool history_read_while_on = false;
  // While the EXIT trap runs: the status the shell was leaving with, which
  // `exit` without an operand keeps and a fatal error in the handler too.
  uint8_t status_before_exit_trap = 0;
  // While any other trap handler runs: $? as it was before the handler, which
  // a `return` without an operand right in the handler returns (but for DEBUG's).
  uint8_t status_before_trap = 0;
  // The function call that just returned found no ERR trap and left one: the
  // trap does not run for the call's own status. Each pipeline starts it over.
  bool err_trap_set_by_call = false;
  // Set when a fatal error (not `exit`) ended the shell's text.
  bool ended_by_fatal_error = false;
  // The signal the shell is dying of, once one with no trap arrived: the
  // EXIT trap still runs but cannot change the status.
  int ending_signal = 0;
  // $? as the signal arrived: what that EXIT trap sees.
  uint8_t status_before_ending_signal = 0;
  // The signal that ended the shell (kept after the EXIT trap ran): a runner
  // of its own process dies of it too.
  int died_of_signal = 0;
  uint64_t function_count = 0;        // Function frames on the call stack
  uint64_t sourced_script_count = 0;  // Sourced Script frames on the call stack
  size_t nested_text_bytes = 0;       // the texts of the evals and sourced files running
  uint64_t completion_function_depth = 0;
  // A script read a command at a time writes its own lines under `set -v`.
  bool script_lines_echoed_by_reader = false;
  // Set by readonly or export when a word of theirs named a readonly
  // variable with a value (POSIX mode ends the shell for it).
  bool refused_readonly_declaration = false;
  // Loops running in the current function or subshell: `break` and
  // `continue` outside any loop only warn, as in bash.
  uint64_t loop_depth = 0;
  // Set on clones that run a pipeline member or a background job: a builtin
  // that writes into a pipe nobody reads ends that clone (the SIGPIPE a
  // forked shell would get), instead of looping on.
  bool exit_on_broken_pipe = false;
  // The top level this interpreter unwinds to is a command string's (bash
  // -c, a session's run), or a simple command run as a pipeline member or
  // background job of it. There, as in bash, an expansion error that ends
  // the shell (nounset, ${name?word}, a bad ${name@op}) ends it with 127,
  // and an error that abandons the top-level command (Error::
  // abandons_top_command) ends it with 1. Off for a script read from a
  // file or standard input, a substitution, and a compound command or list
  // run as a member or job: those exit with 1, and a script goes on with
  // its next command after an abandoned one.
  bool command_string_top_level = true;
  // A script read from a file or standard input: background jobs that
  // ended stay in the table until `jobs` lists them (as Done or Exit N). A
  // command string (this off) also drops them quietly where it waits for a
  // child or reads a command (drop_ended_jobs_quietly), and `jobs` lists
  // only the ones that ended since.
  bool lists_finished_jobs = false;
  // The shell of a command or process substitution itself (not a subshell
  // it starts): like a script, it keeps ended jobs for `jobs` to list.
  bool substitution_shell = false;
  // The parameters the outermost eval, sourced file or trap handler of this shell (not of a
  // copy) runs under, while one runs: `exit` inside it unwinds the redirections made within
  // before the EXIT trap runs.
  ExecutionParameters* exit_unwinds_to = nullptr;
  // Reading the text of a $( ... ) on its own (see ParseSettings::substitution_body).
  bool reading_substitution_body = false;
  // A copy running as a subshell (( ), a substitution, a pipeline member, a
  // job): an error that abandons a command ends it, with status 1, even
  // inside eval or a sourced file, as in bash.
  bool subshell_environment = false;
  // While a simple command with redirections of its own runs: the parameters from before them,
  // where the shell reports a program of that command that a signal ended. Read only by the
  // shell itself (never a copy).
  const ExecutionParameters* unredirected_params = nullptr;
  // While an arithmetic text of a command is expanded and evaluated: that command's parameters,
  // where the evaluator's complaints that do not stop it go.
  const ExecutionParameters* arithmetic_params = nullptr;
  // Set while a command runs under a supervisor that ends it by a signal of its own (a session's
  // `timeout`): the programs it waits for that a signal ended go unreported.
  bool signal_deaths_unreported = false;
  // $!: the process id of the last background job, or the job's own id above
  // any possible process id when it runs as a task (kShellTaskIdBase + n).
  std::optional<int64_t> last_background_id;
  // The newest process substitution, which $! names and `wait` waits for.
  std::optional<ProcessSubstitutionTask> last_process_substitution;
  // Command substitutions and evals in progress: each repeats the first
  // character of PS4 once more in trace lines.
  uint32_t trace_level = 0;
  // The text the innermost running code was parsed from (for LINENO).
  std::shared_ptr<const std::string> running_source;
  // Where the lines start in the texts LINENO was last counted in, a few
  // recent ones (execution.cpp); the tables are immutable, copies share them.
  struct LineTable {
    std::shared_ptr<const std::string> source;
    std::vector<uint32_t> starts;
  };
  mutable std::vector<std::shared_ptr<const LineTable>> line_tables;
  // The line the last lookup found and the offsets it spans, [from, to): the
  // commands of a loop or a function body look up the same few lines again.
  struct LastLine {
    std::shared_ptr<const LineTable> table;
    uint32_t from = 0, to = 0, line = 0;
  };
  mutable LastLine last_line;
  // The line of the running top-level command of a text run with no frame of its own (a
  // session's command text), as LINENO shows it.
  uint32_t top_level_line = 1;
  uint32_t top_level_line_offset = 0;  // what eval and substitutions there count on from
  // $? as it was when `return` ran: the RETURN trap sees that value, not the
  // status being returned.
  uint8_t status_before_return = 0;
  // How many traps running functions have put aside (they come back when
  // the functions return, and may then read BASH_COMMAND).
  uint32_t traps_put_aside = 0;
  // BASH_COMMAND: the last command noted as it started. Without traps only
  // the command is kept (written out when the variable is read); while a
  // trap is set its text is kept, as the trap's own commands leave it be.
  struct NotedCommand {
    std::weak_ptr<const parser::Command> command;
    std::string text;
  };
  NotedCommand noted_command;
  // The command bash would run in the shell's own process, as the last one
  // of a command string, a substitution or a ( ): a program it starts sees
  // SHLVL one lower, as the shell it would replace counted itself.
  const parser::Command* runs_in_place = nullptr;
  bool program_in_place = false;  // set while that command starts its program
  // With program_in_place, for the last command of a command string: the program's SHLVL is the
  // shell's own level lowered, whatever the command's prefix assignments say.
  bool in_place_ends_command_string = false;
  // The descriptor BASH_XTRACEFD named when it was assigned, if one was open then (-1: the
  // trace goes to standard error).
  int64_t trace_fd = -1;
  // Which command of the text read next is that one: 0 none, the last one
  // without redirections (1) or with them too (2).
  uint8_t text_runs_last_in_place = 0;
  // Inside a ( ): its shell counts its level as its parent's already, so a
  // program `exec` starts there keeps SHLVL as it is.
  bool paren_subshell = false;
  // `pwd -P` found the working directory gone: the shell no longer knows its
  // name (a later `pwd` fails too, and `cd .` keeps just ".").
  bool working_dir_forgotten = false;
  // This session's bound on each in-host capture (see kDefaultCaptureLimit).
  size_t capture_limit = default_capture_limit();
};

// The process's file-creation mask, read without changing it.
mode_t read_process_umask();

// Whether text is read as UTF-8 characters or as single bytes: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty names the locale, and
// only a UTF-8 one reads characters (lengths, offsets, `?` in patterns,
// case changes); with none set the shell is in the C locale, as bash is.
bool text_is_multibyte(const Interpreter& shell);

// Whether a trap is set that runs commands. A signal ignored by an empty trap,
// as a shell started in the background has SIGINT and SIGQUIT, runs none, so
// nothing needs the current command noted for it.
inline bool trap_runs_commands(const Interpreter& shell) {
  for (const auto& [trap, handler] : shell.traps)
    if (!handler.text.empty()) return true;
  return false;
}

}  // namespace tolv
