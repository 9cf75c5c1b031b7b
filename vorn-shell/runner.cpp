#include "vorn-shell/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/detached.hpp"
#include "base/errno_text.hpp"
#include "base/pool.hpp"
#include "base/scope_guard.hpp"
#include "base/unique_fd.hpp"
#include "tolv-core/command_search.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/session.hpp"

namespace vorn::shell {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = 250ms;
constexpr auto kDrainLimit = 2s;

using base::errno_text;

// Runs `act` once `token` fires (at once when it has fired already), until
// this is released or destroyed; `act` may run more than once.
class OnAbort {
 public:
  OnAbort(const base::AbortToken& token, std::function<void()> act) : token_(token) {
    if (!token_.state()) return;
    waker_ = token_.state()->notifier().add_waker(act);
    if (token_.fired() != base::AbortReason::None) act();
  }
  ~OnAbort() { release(); }
  OnAbort(const OnAbort&) = delete;
  OnAbort& operator=(const OnAbort&) = delete;

  void release() {
    if (waker_) token_.state()->notifier().remove_waker(std::exchange(waker_, 0));
  }

 private:
  base::AbortToken token_;
  uint64_t waker_ = 0;
};

// Pops the Command scope of a run's variables when the scope ends, if `pop`
// is still set then (cleared where the scope is kept, or popped by hand to
// check the outcome).
[[nodiscard]] auto pop_command_scope_at_end(tolv::Interpreter& shell, const bool& pop) {
  return base::ScopeGuard([&shell, &pop] {
    if (pop) (void)shell.env.pop_scope(tolv::ScopeType::Command);
  });
}

// Adds the values of the shell's variables that the minimizer must mask.
void gather_secret_values(const tolv::Interpreter& shell, minimizer::SecretValues& into) {
  for (const auto& [name, var] : shell.env.visible_variables(tolv::ScopeFilter::AnyScope)) {
    const tolv::ShellValue& value = var->value;
    if (const auto* text = std::get_if<std::string>(&value.storage())) {
      into.add_variable(name, *text);
    } else if (value.is_indexed() || value.is_assoc()) {
      for (const auto& element : value.element_values(nullptr)) into.add_variable(name, element);
    }
  }
}

// The values the run's secret variables are given while it runs, in any scope, subshell or
// substitution: a value gone by the end of the run is masked all the same. Bounded: past
// kWatchedBytes of assigned text (a loop growing a secret, say) later values go unrecorded,
// and only what the variables hold at the end is added.
class RecordedSecrets final : public tolv::AssignmentWatch {
 public:
  explicit RecordedSecrets(minimizer::SecretValues start) : values_(std::move(start)) {}

  bool wants(std::string_view name) const override {
    return !full_.load(std::memory_order_relaxed) && minimizer::is_value_secret_name(name);
  }
  void assigned(std::string_view name, const tolv::ShellValue& value) override {
    std::lock_guard lock(mutex_);
    if (const auto* text = std::get_if<std::string>(&value.storage())) {
      record(name, *text);
    } else if (value.is_indexed() || value.is_assoc()) {
      for (const auto& element : value.element_values(nullptr)) record(name, element);
    }
  }
  void assigned_element(std::string_view name, std::string_view text) override {
    std::lock_guard lock(mutex_);
    record(name, text);
  }
  minimizer::SecretValues take() {
    std::lock_guard lock(mutex_);
    full_.store(true, std::memory_order_relaxed);
    return std::move(values_);
  }

 private:
  static constexpr size_t kWatchedBytes = size_t{16} << 20;
  static constexpr size_t kElementBytes = 64;
  void record(std::string_view name, std::string_view text) {
    if (full_.load(std::memory_order_relaxed)) return;
    seen_ += text.size() + kElementBytes;
    if (seen_ > kWatchedBytes) {
      full_.store(true, std::memory_order_relaxed);
      return;
    }
    values_.add_variable(name, text);
  }
  std::mutex mutex_;
  minimizer::SecretValues values_;
  size_t seen_ = 0;
  std::atomic<bool> full_{false};
};

}  // namespace

base::Result<bool> apply_run_env(tolv::Interpreter& shell, const std::optional<EnvMap>& env) {
  if (!env) return false;
  shell.env.push_scope(tolv::ScopeType::Command);
  // Kept for the run once every variable is in; a failure pops it again.
  bool undo = true;
  auto undo_push = pop_command_scope_at_end(shell, undo);
  for (const auto& [name, value] : *env) {
    if (is_reserved_env_name(name)) continue;
    tolv::ShellVariable var(value);
    var.exported = true;
    auto st = shell.env.add(name, std::move(var), tolv::ScopeType::Command);
    if (!st.ok()) return base::fail("Failed to set env: " + st.error().message());
  }
  undo = false;
  return true;
}

base::Result<RunOutcome> run_command(tolv::Interpreter& shell, const RunRequest& request, const RunContext& run) {
  if (request.cwd) {
    auto st = tolv::set_working_dir(shell, *request.cwd);
    if (!st.ok()) return base::fail("Failed to set cwd: " + st.error().message());
  }
  VORN_TRY_AS(bool command_scope, apply_run_env(shell, request.env));
  auto pop_command_scope = pop_command_scope_at_end(shell, command_scope);

  // Every output is captured once the minimizer is on, not only what a
  // filter would shrink: a secret value is masked whatever command printed it.
  bool capture = request.minimizer && request.minimizer->enabled;
  uint32_t capture_limit = request.minimizer ? request.minimizer->max_capture_bytes : 0;
  // The run's variables before it starts and when it ends: a value set by
  // the run and one it unset count alike.
  minimizer::SecretValues secrets;
  std::shared_ptr<RecordedSecrets> recorded;
  if (capture) {
    gather_secret_values(shell, secrets);
    recorded = std::make_shared<RecordedSecrets>(secrets);
    shell.env.assignment_watch = recorded;
  }
  // Copies of the interpreter still running keep the watch; the interpreter itself drops it.
  base::ScopeGuard unwatch([&shell] { shell.env.assignment_watch.reset(); });

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail("Failed to create output pipe: " + errno_text(errno));
  tolv::UniqueFd read_end(pipe_fds[0]);
  tolv::UniqueFd write_end(pipe_fds[1]);
  // A program left running in the background may write after the pump has
  // stopped: this read end keeps the pipe open for it (see below). It closes
  // as soon as the run is cancelled: the pump stops reading then, and a
  // thread of the interpreter blocked in a write to the full pipe never looks
  // at the cancellation, so it must see the pipe closed rather than wait for
  // ever.
  auto spare = std::make_shared<base::SharedFd>(::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 3));
  OnAbort close_spare(run.cancel, [spare] { spare->close(); });
  int dup = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::fail("Failed to clone pipe: " + errno_text(errno));
  tolv::UniqueFd write_dup(dup);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::fail("Failed to create null file: i/o error: " + errno_text(errno));

  auto params = std::make_unique<tolv::ExecutionParameters>(shell.default_execution_parameters());
  params->open_files.set(0, tolv::OpenFile::file(tolv::UniqueFd(null_fd)));
  params->open_files.set(1, tolv::OpenFile::file(std::move(write_dup)));
  params->open_files.set(2, tolv::OpenFile::file(std::move(write_end)));
  params->cancel_token = run.cancel;
  params->spawn_watch = run.processes;

  base::AbortToken stop;
  stop.ensure_state();
  auto progress = std::make_shared<PumpProgress>();
  // The pump gets a thread of its own rather than a place in the blocking
  // pool: the calls waiting for runs may fill that pool, and a pump queued
  // behind them would never read, so the runs would never end. Only when the
  // interpreter's threads are all taken does it go to the pool after all.
  // The filters that can read the output while the command runs do so on the pump's thread.
  std::shared_ptr<minimizer::OutputLines> lines;
  if (capture) lines = minimizer::OutputLines::open(request.command, *request.minimizer, &secrets);
  auto pump = std::make_shared<std::optional<PumpRequest>>(
      PumpRequest{read_end.release(), run.chunks, capture_limit, capture, stop, lines});
  auto run_pump = [pump, progress] {
    if (*pump) pump_command_output(std::exchange(*pump, std::nullopt).value(), *progress);
  };
  tolv::ShellThread pump_thread(run_pump, tolv::ShellThread::WithoutThread::Drop);
  if (pump_thread.started()) {
    pump_thread.detach();
  } else {
    // Never queued on a shared pool: the commands of a run that used up
    // the shell's threads may fill that pool with writers blocked on this
    // very pipe, and the reader queued behind them would never run.
    bool started = false;
    try {
      std::thread(run_pump).detach();
      started = true;
    } catch (...) {
    }
    if (!started) {
      ::close((*pump)->read_fd);
      return base::fail("Failed to start the output reader: no thread available");
    }
  }
  OnAbort link(run.cancel, [stop] { stop.state()->abort(base::AbortReason::Signal); });

  // One complete command at a time: the commands before a syntax error run.
  tolv::ExecutionResult result = tolv::run_text(shell, request.command, "vorn-engine:command", *params);
  if (run.last || result.next_control_flow.tag == tolv::ControlFlowTag::ExitShell) {
    // The shell ends here, as `bash -c` does: its EXIT trap still writes
    // into the run's output.
    uint8_t status = tolv::run_exit_trap(shell, *params, result.exit_code.status());
    result.exit_code = tolv::ExitCode::from_status(status);
  }

  if (capture) {
    shell.env.assignment_watch.reset();
    secrets = recorded->take();
    gather_secret_values(shell, secrets);
  }

  bool cancelled = run.cancel.fired() != base::AbortReason::None;
  // Background jobs of the shell stay when the host itself is going.
  if (cancelled && !host_exiting()) kill_command_process_group(shell);

  if (std::exchange(command_scope, false)) {
    auto st = shell.env.pop_scope(tolv::ScopeType::Command);
    if (!st.ok()) {
      stop.state()->abort(base::AbortReason::Signal);
      return base::fail("Failed to pop env scope: " + st.error().message());
    }
  }
  // Closing our write ends lets the pump see the end of the output once no
  // program of the command holds the pipe any more.
  params.reset();

  {
    std::unique_lock lock(progress->mutex);
    auto limit = Clock::now() + kDrainLimit;
    uint64_t seen = progress->activity;
    auto quiet = Clock::now() + kQuiet;
    while (!progress->ended) {
      auto until = std::min(quiet, limit);
      if (progress->cv.wait_until(lock, until) == std::cv_status::timeout) {
        if (progress->ended) break;
        if (Clock::now() >= limit) break;
        if (progress->activity == seen && Clock::now() >= quiet) break;
      }
      if (progress->activity != seen) {
        seen = progress->activity;
        quiet = Clock::now() + kQuiet;
      }
    }
    if (!progress->ended) {
      lock.unlock();
      stop.state()->abort(base::AbortReason::Signal);
      lock.lock();
      // The pump stops at its next step; it never blocks past the stop.
      progress->cv.wait(lock, [&] { return progress->ended; });
    }
  }
  if (cancelled) kill_in_passes(*run.processes);
  // Output written after the pump stopped is thrown away rather than
  // ending its writer with a closed pipe; without a writer left the pipe
  // is closed now.
  close_spare.release();
  if (tolv::UniqueFd spare_read_end = spare->take(); spare_read_end.get() >= 0) {
    pollfd ended{spare_read_end.get(), POLLIN, 0};
    bool writers_left = ::poll(&ended, 1, 0) >= 0 && !(ended.revents & POLLHUP);
    if (writers_left && !cancelled) base::discard_until_closed(spare_read_end.release());
  }
  // A pump that failed read the output to its end all the same: nothing
  // of the run waits on it any more.
  if (progress->failure.failed()) {
    return base::fail("Failed to read the command's output: " + std::string(progress->failure.text()));
  }
  RunOutcome outcome{result.next_control_flow, result.exit_code, std::nullopt, nullptr};
  if (capture && !cancelled) {
    std::optional<CapturedOutput> captured;
    {
      std::lock_guard lock(progress->mutex);
      captured = std::move(progress->captured);
    }
    // Output cut at the capture limit is not filtered; what was captured of it is masked.
    if (captured && captured->truncated) {
      auto masked = minimizer::mask_cut_capture(request.command, captured->text.view(), &secrets);
      if (masked.changed) outcome.minimized = std::move(masked);
    } else if (captured) {
      auto kept = std::make_shared<const CaptureBuffer>(std::move(captured->text));
      auto minimized = minimizer::minimize_kept(request.command, kept->view(),
                                                static_cast<int32_t>(result.exit_code.status()),
                                                *request.minimizer, &secrets, lines.get());
      if (minimized.changed) {
        if (minimized.original_is_input) outcome.original = std::move(kept);
        outcome.minimized = std::move(minimized);
      }
    }
  }
  return outcome;
}

}  // namespace vorn::shell
