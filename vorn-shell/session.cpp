#include "vorn-shell/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <unordered_map>

#include "base/detached.hpp"
#include "base/pool.hpp"
#include "base/rooted_dir.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"
#include "tolv-core/open_files.hpp"
#include "vorn-shell/session_commands.hpp"

namespace vorn::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto kRunTaskGrace = 2s;
constexpr auto kTaskJoinLimit = 2s;
// A snapshot holds the functions, aliases and variables of a user's shell:
// far below this.
constexpr uint64_t kMaxSnapshotBytes = 64u << 20;

// The interpreter holds far more than the text of a command it reads (over a
// hundred bytes for each byte of a long list of words), so the text is
// bounded before anything is read: no command a caller writes comes near.
base::Status check_command_size(const RunRequest& request) {
  if (request.command.size() <= kMaxCommandBytes) return {};
  return base::fail("The command is " + std::to_string(request.command.size()) + " bytes, more than the limit of " +
                    std::to_string(kMaxCommandBytes) + " bytes");
}

constexpr std::array<std::string_view, 48> kReservedNames = {
    "ENV",          "PS0",           "PS1",          "PS2",           "PS4",           "IFS",
    "PWD",          "UID",           "BASH",         "PPID",          "EUID",          "SHLVL",
    "SHELL",        "GROUPS",        "LINENO",       "OSTYPE",        "OPTERR",        "OPTIND",
    "OLDPWD",       "RANDOM",        "HISTCMD",      "SRANDOM",       "SECONDS",       "BASH_ENV",
    "HISTFILE",     "BASHOPTS",      "DIRSTACK",     "FUNCNAME",      "MACHTYPE",      "HOSTNAME",
    "HOSTTYPE",     "BASH_CMDS",     "SHELLOPTS",    "BASH_ARGV0",    "PIPESTATUS",    "BASH_SOURCE",
    "TOLV_PS_ALT",  "BASH_ALIASES",  "BASH_VERSION", "EPOCHSECONDS",  "READLINE_LINE", "TOLV_VERSION",
    "BASH_SUBSHELL", "BASH_VERSINFO", "EPOCHREALTIME", "HISTTIMEFORMAT", "READLINE_POINT", "COMP_WORDBREAKS"};

// The outcome is the run's own: its minimized text (output-sized) moves into the result.
RunResult finished_result(RunOutcome&& outcome, std::vector<std::string> warnings) {
  RunResult r;
  r.minimizer_warnings = std::move(warnings);
  r.exit_code = static_cast<int32_t>(outcome.exit_code.status());
  r.minimized = std::move(outcome.minimized);
  r.original = std::move(outcome.original);
  return r;
}

RunResult cancelled_result(base::AbortReason why, std::vector<std::string> warnings) {
  RunResult r;
  r.minimizer_warnings = std::move(warnings);
  r.cancelled = why == base::AbortReason::Signal;
  r.timed_out = why == base::AbortReason::Timeout;
  return r;
}

}  // namespace

// The run task's side of a call: the outcome and when it is there. Not file-local: it is the
// base of ShellSession::Task, which session.hpp names.
struct RunTaskState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Result<RunOutcome>> outcome;

  void finish(base::Result<RunOutcome> r) {
    std::lock_guard lock(mutex);
    outcome.emplace(std::move(r));
    done = true;
    cv.notify_all();
  }
};

namespace {

// Starts `body` on a shell thread (deep scripts recurse on its stack); the
// outcome lands in `state` whatever happens.
template <class Body>
void start_run_task(std::shared_ptr<RunTaskState> state, Body body) {
  tolv::ShellThread thread([state, body = std::optional<Body>(std::move(body))]() mutable {
    std::optional<base::Result<RunOutcome>> r;
    try {
      r.emplace((*body)());
    } catch (const std::exception& e) {
      r.emplace(base::fail(std::string("Shell execution task failed: ") + e.what()));
    } catch (...) {
      r.emplace(base::fail("Shell execution task failed: unknown failure"));
    }
    body.reset();  // what the body owns goes before the outcome is published
    state->finish(std::move(*r));
  });
  thread.detach();
}

// Waits until the task is done or the call's token fires.
base::AbortReason wait_task(RunTaskState& task, const base::AbortToken& token) {
  std::unique_lock lock(task.mutex);
  return wait_ready_or_cancelled(lock, task.cv, token, [&] { return task.done; });
}

// A run's own token is a child of the call's, so that the call's deadline
// and signal reach the interpreter directly: when no thread is free the run
// goes on in the calling thread, and nothing else would be watching for
// them. Why a run whose task is over ended: one that stopped at the call's
// deadline or signal (seen by the interpreter itself) is cancelled, as when
// the waiter sees it first.
base::AbortReason ended_by(base::AbortReason waited, const base::AbortToken& call) {
  return waited != base::AbortReason::None ? waited : call.fired();
}

bool wait_task_for(RunTaskState& task, std::chrono::milliseconds limit) {
  std::unique_lock lock(task.mutex);
  return task.cv.wait_for(lock, limit, [&] { return task.done; });
}

// The runs in progress in this process, for end_runs_in_progress. Never
// destroyed: the host's exit may reach it after static destruction began.
struct LiveRuns {
  std::mutex mutex;
  uint64_t next = 1;
  std::unordered_map<uint64_t, std::pair<std::weak_ptr<base::AbortState>, std::weak_ptr<RunProcesses>>> runs;
};

LiveRuns& live_runs() {
  static auto* runs = new LiveRuns();
  return *runs;
}

// Lists a run for as long as the call lasts, and has the host's watcher end
// its programs should the host die meanwhile.
class LiveRun {
 public:
  explicit LiveRun(const RunContext& run) : processes_(run.processes) {
    if (processes_) processes_->start_host_watch();
    auto& live = live_runs();
    std::lock_guard lock(live.mutex);
    id_ = live.next++;
    live.runs.emplace(id_, std::make_pair(run.cancel.state(), std::weak_ptr<RunProcesses>(run.processes)));
  }
  ~LiveRun() {
    {
      auto& live = live_runs();
      std::lock_guard lock(live.mutex);
      live.runs.erase(id_);
    }
    if (processes_) {
      // A cancelled run has ended its container already.
      processes_->release_container();
      processes_->stop_host_watch();
    }
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  std::shared_ptr<RunProcesses> processes_;
  uint64_t id_ = 0;
};

// Holds the call until the callback has seen every batch of its output.
struct DrainOnExit {
  std::shared_ptr<ChunkStream> chunks;
  ~DrainOnExit() {
    if (chunks) chunks->wait_drained();
  }
};

}  // namespace

std::optional<MinimizerState> SessionSettings::minimizer_state() const {
  if (!lazy_minimizer) return minimizer;
  LazyMinimizer& lazy = *lazy_minimizer;
  std::call_once(lazy.once, [&] { lazy.state = minimizer::load_minimizer_state(lazy.options); });
  return lazy.state;
}

namespace {
std::atomic<bool> g_host_exiting{false};
}  // namespace

bool host_exiting() { return g_host_exiting.load(std::memory_order_acquire); }

void end_runs_in_progress() {
  g_host_exiting.store(true, std::memory_order_release);
  std::vector<std::pair<std::shared_ptr<base::AbortState>, std::shared_ptr<RunProcesses>>> runs;
  {
    auto& live = live_runs();
    std::lock_guard lock(live.mutex);
    for (auto& [id, run] : live.runs) runs.emplace_back(run.first.lock(), run.second.lock());
  }
  for (auto& [state, processes] : runs) {
    if (state) state->abort(base::AbortReason::Signal);
    if (processes) {
      (void)processes->signal_all(SIGKILL);
      // No wait: the host's watcher removes what is left once the host is gone.
      processes->end_container(std::chrono::milliseconds(0));
    }
  }
}

bool is_reserved_env_name(std::string_view name) {
  if (name.size() >= 10 && name.substr(0, 10) == "BASH_FUNC_" && name.size() >= 12 &&
      name.substr(name.size() - 2) == "%%")
    return true;
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// ---- the interpreter of a session -------------------------------------------

SessionShell::SessionShell(std::unique_ptr<tolv::Interpreter> shell) : shell_(std::move(shell)) {}

void SessionShell::note_run_token(const base::AbortToken& token) {
  if (!token.state()) return;
  run_states_.erase(std::remove_if(run_states_.begin(), run_states_.end(), [](const auto& w) { return w.expired(); }),
                    run_states_.end());
  run_states_.push_back(token.state());
}

SessionShell::~SessionShell() {
  for (auto& weak : run_states_) {
    if (auto state = weak.lock()) state->abort(base::AbortReason::Signal);
  }
  if (!shell_) return;
  std::vector<std::shared_ptr<tolv::JobTask>> tasks;
  for (auto& job : shell_->jobs.jobs()) {
    job.abort_tasks();
    for (auto& p : job.processes) {
      if (auto* t = std::get_if<std::shared_ptr<tolv::JobTask>>(&p.member)) tasks.push_back(*t);
    }
  }
  if (!tasks.empty()) {
    // Aborted tasks stop at their next safe point; the join is bounded so
    // that dropping a session never hangs its caller.
    auto joined = base::submit_blocking_future([tasks = std::move(tasks)] {
      for (const auto& t : tasks) (void)t->join();
    });
    if (joined.valid()) joined.wait_for(kTaskJoinLimit);
  }
  // The programs its jobs started run on, as a shell's background programs
  // outlive the shell (a cancelled run has ended its own already): nobody
  // keeps a handle on them, and they are reaped when they end.
  auto let_run = [](std::list<tolv::Job>& jobs) {
    for (auto& job : jobs) {
      for (auto& p : job.processes) {
        auto* child = std::get_if<std::shared_ptr<vorn::base::Child>>(&p.member);
        if (child && *child) base::keep_running_detached(std::move(**child));
      }
    }
  };
  let_run(shell_->jobs.jobs());
  let_run(shell_->disowned_jobs);
  if (shell_->orphaned_programs) shell_->orphaned_programs->let_run();
}

base::Result<std::unique_ptr<SessionShell>> create_session(const SessionSettings& settings,
                                                           const std::vector<std::string>& host_env,
                                                           const RunContext& run) {
  tolv::InterpreterCreateOptions o;
  o.builtins = tolv::builtins::default_builtins(true);
  // What `bash -c` gives as $0.
  o.shell_name = "bash";
  // The host environment without reserved names; PATH goes in last.
  std::vector<std::string> imported;
  std::optional<std::string> path;
  for (const auto& entry : host_env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (is_reserved_env_name(name)) continue;
    if (name == "PATH") {
      path = entry;
      continue;
    }
    imported.push_back(entry);
  }
  if (path) imported.push_back(*path);
  o.environment = std::move(imported);

  // Inside the host: /dev/tty is the host's terminal, which no redirection
  // may reach, and the programs of a run end when the host dies.
  tolv::set_hosted_mode(true);
  auto created = tolv::Interpreter::create(o);
  if (!created.ok()) return base::fail("Failed to initialize shell: " + created.error().message());
  auto session = std::make_unique<SessionShell>(std::move(*created));
  tolv::Interpreter& shell = session->shell();

  // `exec` stays on: its redirections act as in bash, and `exec CMD` runs
  // the program as a child and then ends the shell, never replacing the host.
  if (auto it = shell.builtins.find("suspend"); it != shell.builtins.end()) it->second.disabled = true;
  shell.builtins["sleep"] = tolv::BuiltinRegistration{sleep_builtin, sleep_content, false, false, false};
  shell.builtins["timeout"] = tolv::BuiltinRegistration{timeout_builtin, timeout_content, false, false, false};

  if (settings.session_env) {
    for (const auto& [name, value] : *settings.session_env) {
      if (is_reserved_env_name(name)) continue;
      tolv::ShellVariable var(value);
      var.exported = true;
      auto st = shell.env.add(name, std::move(var), tolv::ScopeType::Global);
      if (!st.ok()) return base::fail("Failed to set env: " + st.error().message());
    }
  }
  // "$env:NAME" (another shell's syntax) stays as written instead of
  // collapsing to ":NAME".
  if (!shell.env.get("env")) {
    tolv::ShellVariable var(std::string("$env"));
    auto st = shell.env.add("env", std::move(var), tolv::ScopeType::Global);
    if (!st.ok()) return base::fail("Failed to set env fallback: " + st.error().message());
  }

  if (settings.snapshot_path) {
    // Read here, on the run's thread, without blocking and within a bound: a
    // FIFO or a device named as the snapshot fails the run instead of
    // stalling it or filling the host's memory. A missing or unreadable file
    // is left out, as `source` leaves it.
    int error_number = 0;
    auto text = base::read_regular_file(*settings.snapshot_path, kMaxSnapshotBytes, &error_number);
    if (!text) {
      if (error_number == EINVAL || error_number == EFBIG)
        return base::fail("Failed to source snapshot: " + text.error().message);
      return session;
    }
    auto params = shell.default_execution_parameters();
    for (uint32_t fd = 0; fd <= 2; ++fd) {
      int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) return base::fail("Failed to create null file: i/o error: " + std::string(std::strerror(errno)));
      params.open_files.set(fd, tolv::OpenFile::file(tolv::UniqueFd(null_fd)));
    }
    // Under the run's own token: its time-out and abort end a snapshot that
    // blocks or loops, as they end the command.
    params.cancel_token = run.cancel;
    params.spawn_watch = run.processes;
    session->note_run_token(run.cancel);
    // Its status, an `exit` in it and anything it prints do not count.
    (void)tolv::source_text(shell, *settings.snapshot_path, *text, params);
    if (auto ended = run.cancel.check(); !ended.ok())
      return base::fail("Failed to source snapshot: " + ended.error().message);
  }
  return session;
}

// ---- the session lock ----------------------------------------------------------

uint64_t SessionLock::enter() {
  std::lock_guard lock(mutex_);
  uint64_t ticket = next_++;
  line_.push_back(ticket);
  return ticket;
}

bool SessionLock::wait_turn(uint64_t ticket, const base::AbortToken& cancel) {
  std::unique_lock lock(mutex_);
  auto in_line = [&] { return std::find(line_.begin(), line_.end(), ticket) != line_.end(); };
  auto why = wait_ready_or_cancelled(lock, cv_, cancel, [&] { return !in_line() || line_.front() == ticket; });
  if (why == base::AbortReason::None && in_line()) return true;
  if (auto it = std::find(line_.begin(), line_.end(), ticket); it != line_.end()) line_.erase(it);
  cv_.notify_all();
  return false;
}

std::optional<uint64_t> SessionLock::acquire(const base::AbortToken& cancel) {
  uint64_t ticket = enter();
  if (!wait_turn(ticket, cancel)) return std::nullopt;
  return ticket;
}

std::optional<uint64_t> SessionLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (!line_.empty()) return std::nullopt;
  uint64_t ticket = next_++;
  line_.push_back(ticket);
  return ticket;
}

void SessionLock::leave(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = std::find(line_.begin(), line_.end(), ticket);
  if (it == line_.end()) return;
  line_.erase(it);
  cv_.notify_all();
}

ShellSession::Place::Place(std::shared_ptr<ShellSession> session)
    : session_(std::move(session)), ticket_(session_->lock_.enter()) {}

ShellSession::Place::~Place() {
  if (session_) session_->lock_.leave(ticket_);
}

// ---- Shell.run -----------------------------------------------------------------

struct ShellSession::Task : RunTaskState {
  uint64_t run_id = 0;
  std::optional<uint64_t> ticket;  // once the run holds the session
  const SessionShell* shell = nullptr;
};

base::Result<RunOutcome> ShellSession::run_task(uint64_t ticket, const RunRequest& request,
                                                const std::vector<std::string>& host_env, const RunContext& run,
                                                Task& task, std::weak_ptr<base::AbortState> state) {
  if (!lock_.wait_turn(ticket, run.cancel)) return base::fail("Shell execution failed: interrupted");
  {
    std::lock_guard lock(task.mutex);
    task.ticket = ticket;
  }
  struct Release {
    SessionLock& lock;
    uint64_t ticket;
    ~Release() { lock.leave(ticket); }
  } release{lock_, ticket};

  // Published before the interpreter is made, so that an abort reaches a
  // snapshot that is still being sourced.
  {
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(state);
    slot_run_ = task.run_id;
  }
  std::shared_ptr<SessionShell> shell;
  {
    std::lock_guard lock(cell_mutex_);
    shell = cell_;
  }
  if (!shell) {
    auto created = create_session(settings_, host_env, run);
    if (!created.ok()) return base::fail(created.error().message);
    shell = std::move(*created);
    std::lock_guard lock(cell_mutex_);
    cell_ = shell;
  }
  {
    std::lock_guard lock(task.mutex);
    task.shell = shell.get();
  }
  shell->note_run_token(run.cancel);
  auto outcome = run_command(shell->shell(), request, run);
  // Background programs that ended during the run are reaped before the
  // session idles; their status stays for `wait` and `jobs`.
  shell->shell().jobs.reap_ended_children();
  return outcome;
}

void ShellSession::clear_run_slot(uint64_t run_id) {
  std::lock_guard lock(slot_mutex_);
  // A later run may have published itself already: leave its entry alone.
  if (slot_run_ != run_id) return;
  slot_.reset();
  slot_run_ = 0;
}

void ShellSession::drop_interpreter(std::optional<uint64_t> ticket) {
  std::shared_ptr<SessionShell> dropped;
  {
    std::lock_guard lock(cell_mutex_);
    dropped = std::move(cell_);
  }
  if (ticket) lock_.leave(*ticket);
  dropped.reset();  // ends the interpreter's background work
}

base::Result<RunResult> ShellSession::run(Place place, RunRequest request, std::vector<std::string> host_env,
                                          std::shared_ptr<ChunkStream> chunks, base::AbortToken token) {
  DrainOnExit drain{chunks};
  if (auto size = check_command_size(request); !size) return base::err(std::move(size).error());
  if (!request.minimizer) request.minimizer = settings_.minimizer_state();
  std::vector<std::string> warnings = request.minimizer ? request.minimizer->warnings : std::vector<std::string>();
  token.ensure_state();
  std::weak_ptr<base::AbortState> state = token.state();
  RunContext run;
  auto follow = token.child();
  run.cancel = follow.token;
  run.processes = std::make_shared<RunProcesses>();
  run.processes->contain();
  run.chunks = std::move(chunks);
  LiveRun live(run);

  auto task = std::make_shared<Task>();
  task->run_id = next_run_++;
  auto self = shared_from_this();
  start_run_task(task, [self, task, place = std::move(place), request = std::move(request),
                        host_env = std::move(host_env), run, state]() mutable {
    return self->run_task(place.ticket(), request, host_env, run, *task, state);
  });

  auto why = ended_by(wait_task(*task, token), token);
  if (why == base::AbortReason::None) {
    clear_run_slot(task->run_id);
    auto outcome = std::move(*task->outcome);
    if (!outcome.ok() || outcome->flow.tag != tolv::ControlFlowTag::Normal) {
      base::AbortToken never;
      drop_interpreter(lock_.acquire(never));
    }
    if (!outcome.ok()) return base::fail(outcome.error().message);
    return finished_result(std::move(*outcome), std::move(warnings));
  }

  run.cancel.state()->abort(base::AbortReason::Signal);
  kill_in_passes(*run.processes);
  if (!wait_task_for(*task, kRunTaskGrace)) {
    // The run is stuck where no cancellation reaches: it keeps its
    // interpreter to itself and drops it when it ends; the session goes on
    // with a new one.
    std::optional<uint64_t> ticket;
    const SessionShell* stuck = nullptr;
    {
      std::lock_guard lock(task->mutex);
      ticket = task->ticket;
      stuck = task->shell;
    }
    {
      std::lock_guard lock(cell_mutex_);
      if (stuck && cell_.get() == stuck) cell_.reset();
    }
    if (ticket) lock_.leave(*ticket);
  }
  clear_run_slot(task->run_id);
  if (auto ticket = lock_.try_acquire()) drop_interpreter(ticket);
  return cancelled_result(why, std::move(warnings));
}

void ShellSession::abort() {
  std::shared_ptr<base::AbortState> state;
  {
    std::lock_guard lock(slot_mutex_);
    state = slot_.lock();
  }
  if (state) state->abort(base::AbortReason::Signal);
}

// ---- executeShell --------------------------------------------------------------

base::Result<RunResult> execute_shell(const SessionSettings& settings, RunRequest request,
                                      std::vector<std::string> host_env, std::shared_ptr<ChunkStream> chunks,
                                      base::AbortToken token) {
  DrainOnExit drain{chunks};
  if (auto size = check_command_size(request); !size) return base::err(std::move(size).error());
  if (!request.minimizer) request.minimizer = settings.minimizer_state();
  std::vector<std::string> warnings = request.minimizer ? request.minimizer->warnings : std::vector<std::string>();
  RunContext run;
  auto follow = token.child();
  run.cancel = follow.token;
  run.processes = std::make_shared<RunProcesses>();
  run.processes->contain();
  run.chunks = std::move(chunks);
  run.last = true;
  LiveRun live(run);

  auto task = std::make_shared<RunTaskState>();
  start_run_task(task, [settings, request = std::move(request), host_env = std::move(host_env),
                        run]() mutable -> base::Result<RunOutcome> {
    auto created = create_session(settings, host_env, run);
    if (!created.ok()) return base::fail(created.error().message);
    (*created)->note_run_token(run.cancel);
    auto outcome = run_command((*created)->shell(), request, run);
    created->reset();  // the interpreter and its background work end here
    return outcome;
  });

  auto why = ended_by(wait_task(*task, token), token);
  if (why == base::AbortReason::None) {
    auto outcome = std::move(*task->outcome);
    if (!outcome.ok()) return base::fail(outcome.error().message);
    return finished_result(std::move(*outcome), std::move(warnings));
  }
  run.cancel.state()->abort(base::AbortReason::Signal);
  kill_in_passes(*run.processes);
  wait_task_for(*task, kRunTaskGrace);
  return cancelled_result(why, std::move(warnings));
}

}  // namespace vorn::shell
