#pragma once
// Child processes: started with posix_spawn (signal dispositions reset to
// their defaults, signal mask cleared, descriptors mapped explicitly, the rest
// closed) and waited for through their process handle, so a wait can also
// honour an AbortToken. A cancelled wait kills the child (its whole process
// group when it leads one) and reaps it. A Child that is destroyed while its
// process still runs kills and reaps it: processes are never left unreaped.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace vorn::base {

namespace platform {
class ProcessContainer;
}

struct FdMapping {
  int child_fd;   // descriptor number in the child
  int parent_fd;  // open descriptor of ours that it becomes
  // The same number on both sides passes ours through without a copy (it is
  // only made to survive the exec).
};

struct SpawnOptions {
  std::string program;            // path to execute (searched in our own PATH when search_path)
  std::vector<std::string> args;  // argv including argv[0]; empty: {program}
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; absent: ours
  // Instead of `env`: "NAME=value" entries ready for exec, ending in null,
  // which the caller keeps alive until the start returns (a shell reusing
  // one block of entries from program to program).
  char* const* env_entries = nullptr;
  std::optional<std::string> cwd;
  // Instead of `cwd`: an open descriptor of the directory to start in (one that may have no name
  // left). Entered before the descriptors are arranged, so any number will do.
  int cwd_fd = -1;
  std::vector<FdMapping> fds;     // standard streams not mapped here are inherited
  std::vector<int> closed;        // standard streams the child gets closed instead
  bool setsid = false;            // new session (and process group) led by the child
  // With setsid: the terminal on the child's standard input becomes its
  // controlling terminal (a pseudo-terminal session's shell).
  bool controlling_terminal = false;
  std::optional<pid_t> process_group;  // 0: a new group led by the child
  bool search_path = false;
  bool close_other_fds = true;    // close every inherited descriptor above the mapped ones
  // The child's file-creation mask and resource limits, when they differ from
  // ours. posix_spawn cannot set them (nor a controlling terminal), so a child
  // that needs them is started by fork with only async-signal-safe calls
  // before exec.
  std::optional<mode_t> umask;
  // Descriptors 0 to 2 (bit n for descriptor n) that are mapped to
  // themselves and that the caller knows to be open and not close-on-exec:
  // the new process keeps them as they are, without looking at them.
  unsigned inheritable_standard_fds = 0;
  struct Limit {
    int resource;
    uint64_t soft, hard;
  };
  std::vector<Limit> limits;
  // Signals the new program starts with ignored instead of at their
  // defaults (a shell's background programs ignore SIGINT and SIGQUIT).
  // posix_spawn can only reset dispositions, so this takes the fork path too.
  std::vector<int> ignored_signals;
  // Sent to the child when the thread that started it ends (the whole host,
  // say, killed or crashed): a program that must not outlive its caller.
  // Only for a child that thread waits for; takes the fork path.
  int parent_death_signal = 0;
  // The container the program starts in (entered between fork and exec, so
  // that nothing it does can leave it); absent or released: none. A
  // container that has been ended refuses the start (ECANCELED).
  std::shared_ptr<platform::ProcessContainer> container;
};

struct ExitStatus {
  int code = 0;
  int signal = 0;  // terminating signal, 0 when the child exited
  bool core_dumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // The shell's view: the exit code, or 128 + signal.
  int shell_code() const { return signal ? 128 + signal : code; }
};

struct WaitResult {
  ExitStatus status;
  // Set when the token fired and the child was killed for it.
  AbortReason aborted = AbortReason::None;
  // Set by wait_or_stop when the child stopped (it is left stopped, unreaped);
  // `status` is meaningless then.
  int stop_signal = 0;
  bool stopped() const { return stop_signal != 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 after reaping.
  int handle() const { return handle_; }
  bool leads_group() const { return leads_group_; }
  bool valid() const { return pid_ > 0; }
  const std::optional<ExitStatus>& status() const { return status_; }

  // Blocks until the child ends, or until `token` fires: then the child (or
  // its group) gets SIGKILL and is reaped before returning.
  Result<WaitResult> wait(const AbortToken& token = {});
  // wait(), except that it also returns when the child stops (stop_signal
  // set, the child left as it is, to be continued and waited for again).
  // Stops are not announced on the handle, so they are looked for every
  // `stop_poll_ms` while the child runs.
  Result<WaitResult> wait_or_stop(const AbortToken& token = {}, int stop_poll_ms = 50);
  // The status when the child has ended (reaping it), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // The signal that stopped the child since this was last asked (the stop
  // is taken, as a wait for stops takes it), nothing while it runs or after
  // it ended.
  Result<std::optional<int>> take_stop();
  // Signals the child itself; a child already reaped is left alone.
  Status signal(int sig);
  // Signals the child's process group when it leads one, else the child.
  Status signal_group(int sig);
  // SIGKILL (to the group when the child leads one) and reap.
  Result<ExitStatus> kill_and_reap();

  // A Child for a copy of this process that fork_whole_process() started:
  // waited for and signalled through its handle like a started program. It
  // is not among the children signal_started_children() reaches (a copy
  // runs on after its original, as a forked shell's background job does).
  // On failure the copy is killed and reaped.
  static Result<Child> adopt_copy(pid_t pid);

 private:
  friend Result<Child> spawn(const SpawnOptions& options, int* error_number);
  void reset() noexcept;
  Result<ExitStatus> reap_now();
  // stop_poll_ms <= 0: stops are not looked for.
  Result<WaitResult> wait_impl(const AbortToken& token, int stop_poll_ms);

  pid_t pid_ = -1;
  int handle_ = -1;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;
};

// Sends `sig` to every child started through spawn() and not reaped yet:
// to its process group when it leads one. For a program that ends on a
// signal and must take the groups it started with it (the library itself
// never calls this). Returns how many were signalled.
size_t signal_started_children(int sig);

// For a process whose signal dispositions are all its own (a shell runner's,
// not a host's): the signals it catches or ignores, bit n-1 for signal n.
// A program started afterwards gets exactly those back at their defaults,
// without the system being asked which they are, so the declaration must
// stay true: a later change is declared again, or added with
// declare_more_signal_dispositions (which does nothing before a declaration).
void declare_signal_dispositions(uint64_t non_default);
void declare_more_signal_dispositions(uint64_t non_default);

Result<Child> spawn(const SpawnOptions& options);

// fork() for a process that copies itself whole (a standalone shell runner
// starting background shell code). The library's process-wide child
// registries and the keeper's (base/detached.hpp) are held still across the
// fork; the copy starts with none of the original's children, since they are
// not its own, and with no keeper thread. `may_fork` is asked under those
// locks, with the number of threads the library itself runs (0 or 1); when
// it says no nothing is forked and -2 comes back. Otherwise as fork(): the
// copy's pid, 0 in the copy, -1 with errno set.
pid_t fork_whole_process(const std::function<bool(int library_threads)>& may_fork);
// The same; a start failure also stores its operating-system error number
// (0 when it has none) in *error_number, for callers that classify it.
Result<Child> spawn(const SpawnOptions& options, int* error_number);

}  // namespace vorn::base
