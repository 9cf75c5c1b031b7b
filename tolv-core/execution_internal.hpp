#pragma once
// Pieces the execution modules share: error reporting, threads with large
// stacks, background tasks, stack-depth and line bookkeeping.
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/stack_depth.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/jobs.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv {

class Interpreter;

// Writes "error: <message>" to the parameters' standard error (failures
// ignored).
void report_error(Interpreter& shell, const ExecutionParameters& params, const Error& e);
// An error that ends more than the command it came from, written where
// standard error is at that command (inside the redirections of the
// functions and groups it unwinds through), so no outer level repeats it.
Error reported_here(Interpreter& shell, const ExecutionParameters& params, Error e);
// Reports the error and gives the status it ends a command with; fatal
// errors end a non-interactive shell.
ExecutionResult result_for_error(Interpreter& shell, const ExecutionParameters& params, const Error& e);
// What ends the shell from inside an expansion (nounset, ${name?word}, a
// bad ${name@op}) ends a command string's top level with 127, as in bash.
bool ends_command_string_with_127(const Interpreter& shell, const Error& e);
void store_status(Interpreter& shell, const ExecutionResult& r);
// After a command that failed where a failure counts: runs the ERR trap and
// applies errexit. True when the ERR handler ran `exit`; `result` is then
// the handler's.
bool act_on_failure(Interpreter& shell, ExecutionParameters& params, ExecutionResult& result);

// Acts on signals queued for the shell itself: runs their traps, or gives
// the ExitShell result a terminating signal has.
std::optional<ExecutionResult> act_on_pending_signals(Interpreter& shell, ExecutionParameters& params);

// Records the line of the command at `offset` of the running source in the
// innermost call frame.
void note_current_line(Interpreter& shell, uint32_t offset, uint32_t end);
// Where in its text a command counts its line from. bash numbers a simple
// command by the line its reader is on once the first element is complete:
// where an assignment or redirection ends or, after a command name, where
// the token that follows the name ends. Other commands: where they start.
uint32_t command_line_offset(const Interpreter& shell, const parser::Command& command);

// Keeps `text` as BASH_COMMAND shows it (for the traps that read it).
void note_command_text(Interpreter& shell, std::string text);

// The command of `list` that bash runs without a child of its own when the
// shell ends with the list: the last one, a simple command alone in its
// pipeline (after && or || too), with redirections only when allowed.
const parser::Command* command_run_in_place(const parser::CompoundList& list, bool redirections_allowed);

// Deepest nesting of subshell levels (substitutions, ( ) groups, pipeline
// members) a command may run at.
inline constexpr uint64_t kMaxSubshellDepth = 256;

// Deep recursion fails with an error instead of crashing the host.
using vorn::base::stack_nearly_exhausted;

// Shell work runs on threads with large (lazily committed) stacks, since
// nested functions recurse through the executor.
inline constexpr size_t kShellThreadStackSize = size_t{256} << 20;
// The stack that nested function calls may take on a shell thread.
#if defined(__SANITIZE_ADDRESS__)
// Instrumented frames are many times larger: the budget grows with them.
inline constexpr size_t kFunctionStackBudget = size_t{192} << 20;
#else
inline constexpr size_t kFunctionStackBudget = size_t{48} << 20;
#endif

// The most threads the interpreter keeps at once, across all its sessions.
// A script that forks without end (`f() { f | f; }; f`) would otherwise
// take threads until the host's memory maps or memory run out, and the
// thread library ends the host when it cannot set up a thread's storage.
// Past the bound a new pipeline member, job or substitution fails to start,
// as a fork fails when the processes run out.
inline constexpr int kMaxShellThreads = 2048;
// Of those, what one session (an interpreter and all its copies) may keep
// busy at once, so that a session that forks without end leaves the others
// their pipelines and jobs.
inline constexpr int kMaxSessionThreads = 512;
// Takes one of the bounded thread slots; false when none is left. Every
// thread the interpreter starts holds one for as long as it lives.
bool take_thread_slot();
void return_thread_slot();
// The same for a session's share (nothing to take when `share` is null).
bool take_session_share(std::atomic<int>* share);
void return_session_share(std::atomic<int>* share);

class ShellThread {
 public:
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };
  // What happens to the work when no thread can be had for it.
  enum class WithoutThread {
    RunHere,  // runs on the calling thread
    Drop,     // is destroyed unrun: started() is false
  };
  // Takes move-only callables (work that owns its interpreter copy).
  // The work holds one of `share`'s slots (when given) while it runs.
  template <class F>
  explicit ShellThread(F body, WithoutThread without = WithoutThread::RunHere,
                       std::shared_ptr<std::atomic<int>> share = nullptr)
      : ShellThread(std::unique_ptr<Work>(new Body<F>(std::move(body))), without, std::move(share)) {}
  explicit ShellThread(std::unique_ptr<Work> work, WithoutThread without = WithoutThread::RunHere,
                       std::shared_ptr<std::atomic<int>> share = nullptr);
  ShellThread(ShellThread&& o) noexcept = default;
  ShellThread(const ShellThread&) = delete;
  ShellThread& operator=(const ShellThread&) = delete;
  ~ShellThread() = default;
  // Waits until the work has run and been destroyed (with all it owns).
  void join();
  void detach() { done_.reset(); }
  // False when the work was dropped for want of a thread.
  bool started() const { return started_; }

  // Set by the thread once its work is over.
  struct Done;

 private:
  template <class F>
  struct Body final : Work {
    explicit Body(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::shared_ptr<Done> done_;  // null once joined, detached or run in place
  bool started_ = true;
};

// Runs `work` on a thread of its own with the clone and parameters, which
// it owns and releases when done (the EXIT trap of the clone runs first).
using ShellWork = std::function<Result<ExecutionResult>(Interpreter&, ExecutionParameters&)>;
std::shared_ptr<JobTask> start_shell_task(std::unique_ptr<Interpreter> clone,
                                          std::unique_ptr<ExecutionParameters> params, ShellWork work);
int64_t next_task_id();

// A standalone runner, a process of its own, lets background shell code
// start as a forked copy of the process, so that the job runs on after the
// script and holds the descriptors it was given, as a forked shell's job
// does. Never allowed inside a host: there background jobs stay tasks.
struct ProcessCopies {
  // Threads the runner keeps besides the shell's own (a signal watcher).
  int helper_threads = 0;
  // In the copy, before the job's code runs: takes the copy's signals for
  // `shell` and gives `params` the copy's own cancellation.
  void (*in_copy)(Interpreter& shell, ExecutionParameters& params) = nullptr;
  // Ends the copy with the job's status (flushing what it buffered).
  void (*end_copy)(int status) = nullptr;
};
// `copies` must outlive every job (a static of the runner).
void allow_process_copies(const ProcessCopies* copies);

// Starts `work` as a forked copy of the process when a runner allows it and
// no thread but parked ones and the runner's helpers runs; nothing when it
// cannot (the caller starts a task, as ever). In the copy it never returns:
// the copy ends with the job's status.
std::optional<std::shared_ptr<vorn::base::Child>> start_job_as_copy(std::unique_ptr<Interpreter>& clone,
                                                                     std::unique_ptr<ExecutionParameters>& params,
                                                                     const ShellWork& work, bool ignores_interrupts);

// An "&" item: runs on a clone with /dev/null as standard input and is
// registered as the current job.
// The argument list when a command is nothing but words naming a program,
// expanded on `shell`; nothing for anything else.
Result<std::optional<std::vector<std::string>>> lone_program_argv(const parser::Command& command, Interpreter& shell,
                                                                  ExecutionParameters& params, bool allow_redirections);
Status start_background_job(const parser::AndOrList& list, Interpreter& shell, ExecutionParameters& params);

}  // namespace tolv
