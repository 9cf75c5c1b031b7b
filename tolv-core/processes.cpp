#include "tolv-core/processes.hpp"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "tolv-core/interpreter.hpp"

namespace tolv {

uint8_t shell_status_of(const vorn::base::ExitStatus& status) {
  if (status.signal) return static_cast<uint8_t>(128 + (status.signal & 0x7f));
  return static_cast<uint8_t>(status.code & 0xff);
}

Result<ChildWait> wait_for_child(vorn::base::Child& child, const ExecutionParameters& params) {
  static const vorn::base::AbortToken kNoToken;
  const auto& token = params.cancel_token ? *params.cancel_token : kNoToken;
  auto waited = child.wait_or_stop(token);
  if (!waited.ok()) return fail(Error::io(std::error_code(), waited.error().message));
  const auto& w = *waited;
  if (w.stopped()) return ChildWait{ChildWaitOutcome::Stopped, static_cast<uint8_t>(128 + w.stop_signal)};
  if (w.aborted != vorn::base::AbortReason::None) return ChildWait{ChildWaitOutcome::Cancelled, 130};
  return ChildWait{ChildWaitOutcome::Completed, shell_status_of(w.status)};
}

Result<ExecutionResult> wait_for_foreground_child(Interpreter& shell, const ExecutionParameters& params,
                                                  vorn::base::Child child, std::string command_text) {
  auto waited = wait_for_child(child, params);
  if (!waited.ok()) return fail(std::move(waited).error());
  if (waited->outcome == ChildWaitOutcome::Stopped) {
    Job job;
    job.process_group_id = child.leads_group() ? std::optional<pid_t>(child.pid()) : std::nullopt;
    job.command_text = std::move(command_text);
    job.state = JobState::Stopped;
    job.processes.push_back(JobProcess::child(std::move(child)));
    shell.jobs.add_as_current(std::move(job));
  }
  drop_ended_jobs_quietly(shell);
  return ExecutionResult::with_status(waited->status);
}

void note_children_ended(Interpreter& shell, uint32_t count) {
  if (count == 0 || !shell.pending_signals) return;
  auto t = shell.traps.find(SIGCHLD);
  if (t == shell.traps.end() || t->second.text.empty()) return;
  const auto& active = shell.active_trap_signals;
  if (std::find(active.begin(), active.end(), SIGCHLD) != active.end()) {
    shell.child_ends_held += count;
    return;
  }
  count += std::exchange(shell.child_ends_held, 0);
  if (shell.is_copy) {
    shell.copy_child_ends += count;
    return;
  }
  for (; count > 0; --count) shell.pending_signals->add_child_end();
}

void note_ended_jobs_for_chld_trap(Interpreter& shell) {
  if (shell.is_copy || !shell.pending_signals || !shell.pending_signals->trapped(SIGCHLD)) return;
  for (auto& job : shell.jobs.jobs()) {
    if (job.end_noted || job.processes.empty() || job.state == JobState::Stopped || !job.finished()) continue;
    job.end_noted = true;
    note_children_ended(shell);
  }
}

void remember_job_status(Interpreter& shell, int64_t id, uint8_t status, bool child_end) {
  constexpr size_t kRememberedStatuses = 1024;
  if (id == 0) return;
  if (child_end) note_children_ended(shell);
  shell.reaped_statuses[id] = status;
  while (shell.reaped_statuses.size() > kRememberedStatuses) shell.reaped_statuses.erase(shell.reaped_statuses.begin());
}

void retire_ended_jobs(Interpreter& shell) {
  bool any = false;
  for (auto& job : shell.jobs.jobs()) {
    if (job.processes.empty() || !job.finished()) continue;
    auto st = job.wait_for_end(vorn::base::AbortToken());
    remember_job_status(shell, job.announced_id, st.ok() ? *st : uint8_t{1}, !std::exchange(job.end_noted, true));
    job.processes.clear();
    any = true;
  }
  if (any) (void)shell.jobs.remove_finished_jobs();
  shell.disowned_jobs.remove_if([](Job& job) {
    if (!job.finished()) return false;
    (void)job.wait_for_end(vorn::base::AbortToken());
    return true;
  });
}

void drop_ended_jobs_quietly(Interpreter& shell) {
  if (!shell.lists_finished_jobs && !shell.substitution_shell) retire_ended_jobs(shell);
}

}  // namespace tolv
