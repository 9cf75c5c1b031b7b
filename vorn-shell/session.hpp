#pragma once
// Command sessions: the state behind a `Shell` (its interpreter survives
// from run to run), the one-shot `executeShell`, and how an interpreter of a
// session is set up.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-shell/runner.hpp"

namespace tolv {
class Interpreter;
}

namespace vorn::shell {

// Shell-managed names that no caller-supplied environment may set.
bool is_reserved_env_name(std::string_view name);

// Minimizer options whose settings file is read on first use, on the thread
// of a run, never on the JavaScript thread that made the session.
struct LazyMinimizer {
  minimizer::MinimizerOptions options;
  std::once_flag once;
  std::optional<MinimizerState> state;
};

struct SessionSettings {
  std::optional<std::string> snapshot_path;
  std::optional<EnvMap> session_env;
  std::optional<MinimizerState> minimizer;
  std::shared_ptr<LazyMinimizer> lazy_minimizer;  // wins over `minimizer` when set

  // The minimizer state, loading it first when it is lazy.
  std::optional<MinimizerState> minimizer_state() const;
};

// An interpreter that a session runs commands in. Dropping it ends the work
// it still runs inside the engine: the in-engine tasks of its jobs (and every
// task started under one of its runs) are cancelled and joined. The programs
// its jobs started run on, handed to the process-wide keeper.
class SessionShell {
 public:
  explicit SessionShell(std::unique_ptr<tolv::Interpreter> shell);
  ~SessionShell();
  SessionShell(const SessionShell&) = delete;
  SessionShell& operator=(const SessionShell&) = delete;

  tolv::Interpreter& shell() { return *shell_; }
  // Background tasks of a run carry the run's token: keep a way to stop them.
  void note_run_token(const base::AbortToken& token);

 private:
  std::unique_ptr<tolv::Interpreter> shell_;
  std::vector<std::weak_ptr<base::AbortState>> run_states_;
};

// A new interpreter for a session: the full builtin table with `suspend`
// switched off and `sleep` and `timeout` added, $0 "bash", the host
// environment (a copy taken by the caller) without reserved names and with
// PATH last, the session environment on top, the "env" fallback, then the
// snapshot sourced with the run's token and all output discarded.
base::Result<std::unique_ptr<SessionShell>> create_session(const SessionSettings& settings,
                                                           const std::vector<std::string>& host_env,
                                                           const RunContext& run);

struct RunResult {
  std::optional<int32_t> exit_code;
  std::optional<MinimizeOutcome> minimized;
  std::shared_ptr<const CaptureBuffer> original;  // the minimized outcome's original, when it is the capture
  bool cancelled = false;
  bool timed_out = false;
  std::vector<std::string> minimizer_warnings;  // what was wrong with the minimizer's settings file
};

// A waiting line with one holder, served in arrival order. A holder is named
// by its ticket, so releasing with an outdated ticket does nothing.
class SessionLock {
 public:
  // Takes a place at the end of the line.
  uint64_t enter();
  // Waits until the place is first (the lock is held); false, and the place
  // given up, when `cancel` fires first.
  bool wait_turn(uint64_t ticket, const base::AbortToken& cancel);
  std::optional<uint64_t> acquire(const base::AbortToken& cancel);
  // The lock when nobody holds it or waits for it.
  std::optional<uint64_t> try_acquire();
  // Releases the lock or gives the place up; an outdated ticket does nothing.
  void leave(uint64_t ticket);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<uint64_t> line_;  // the holder first
  uint64_t next_ = 1;
};

class ShellSession : public std::enable_shared_from_this<ShellSession> {
 public:
  explicit ShellSession(SessionSettings settings) : settings_(std::move(settings)) {}

  // A place in the session's line, taken when the call is made so that runs
  // keep the order of their calls; released when the place goes.
  class Place {
   public:
    explicit Place(std::shared_ptr<ShellSession> session);
    ~Place();
    Place(Place&& o) noexcept : session_(std::move(o.session_)), ticket_(o.ticket_) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    uint64_t ticket() const { return ticket_; }
    const std::shared_ptr<ShellSession>& session() const { return session_; }

   private:
    std::shared_ptr<ShellSession> session_;
    uint64_t ticket_ = 0;
  };

  // One command in the session's interpreter. `host_env` is the host's
  // environment as the caller saw it, used when an interpreter is created.
  base::Result<RunResult> run(Place place, RunRequest request, std::vector<std::string> host_env,
                              std::shared_ptr<ChunkStream> chunks, base::AbortToken token);
  // Aborts the run that holds the session, if any.
  void abort();

  const SessionSettings& settings() const { return settings_; }

 private:
  struct Task;
  base::Result<RunOutcome> run_task(uint64_t ticket, const RunRequest& request,
                                    const std::vector<std::string>& host_env, const RunContext& run, Task& task,
                                    std::weak_ptr<base::AbortState> state);
  void clear_run_slot(uint64_t run_id);
  void drop_interpreter(std::optional<uint64_t> ticket);

  SessionSettings settings_;
  SessionLock lock_;
  std::mutex cell_mutex_;
  std::shared_ptr<SessionShell> cell_;
  std::mutex slot_mutex_;
  std::weak_ptr<base::AbortState> slot_;
  uint64_t slot_run_ = 0;
  std::atomic<uint64_t> next_run_{1};
};

// Ends every run in progress of every session in the process, at once: its
// token is aborted and its programs, their sessions, groups and descendants
// get SIGKILL. For the host's exit (the engine's environment going, or the
// process exiting); background programs of earlier runs stay, as a shell
// leaves them.
void end_runs_in_progress();

// True once end_runs_in_progress ran: a run cancelled by the host's exit then
// ends only its own programs, not the background jobs of its shell.
bool host_exiting();

// One command in a fresh interpreter that is dropped afterwards.
base::Result<RunResult> execute_shell(const SessionSettings& settings, RunRequest request,
                                      std::vector<std::string> host_env, std::shared_ptr<ChunkStream> chunks,
                                      base::AbortToken token);

}  // namespace vorn::shell
