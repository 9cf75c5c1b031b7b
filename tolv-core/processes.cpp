/*
 * Turns the end of a child process into a shell status, an optional report on standard error, and
 * updates to the job table and the CHLD trap counts. A foreground wait stores a stopped child as a
 * job, reports a death by signal or leaves a note of it, and then drops ended jobs. Retiring jobs
 * waits on each ended one, remembers its status, counts its end for the trap unless that was done
 * before, and releases a coprocess with the same id. The state all this shares lives in the
 * interpreter: jobs, traps, remembered statuses and counters.
 */
#include "tolv-core/processes.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "tolv-core/interpreter.hpp"

namespace tolv {

// The signal is tested first, so the exit code counts only when no signal is set. The masks keep
// the result within a byte: signal 9 gives 137, and a code of 256 gives 0.
uint8_t shell_status_of(const vorn::base::ExitStatus& status) {
  if (status.signal) return static_cast<uint8_t>(128 + (status.signal & 0x7f));
  return static_cast<uint8_t>(status.code & 0xff);
}

Result<ChildWait> wait_for_child(vorn::base::Child& child, const ExecutionParameters& params) {
  static const vorn::base::AbortToken kNoToken;
  // Without a token in the parameters the shared idle one is passed, so a single wait call serves
  // both cases.
  const auto& token = params.cancel_token ? *params.cancel_token : kNoToken;
  auto waited = child.wait_or_stop(token);
  if (!waited.ok()) return fail(Error::io(std::error_code(), waited.error().message));
  const auto& w = *waited;
  // Stopped and cancelled results leave the signal field at 0, so only a completed wait can lead
  // to a death report.
  if (w.stopped()) return ChildWait{ChildWaitOutcome::Stopped, static_cast<uint8_t>(128 + w.stop_signal)};
  if (w.aborted != vorn::base::AbortReason::None) return ChildWait{ChildWaitOutcome::Cancelled, 130};
  return ChildWait{ChildWaitOutcome::Completed, shell_status_of(w.status), w.status.signal, w.status.core_dumped};
}

std::string signal_death_text(int signal, bool core_dumped) {
  const char* described = ::sigdescr_np(signal);
  // A null description leaves two cases: a real-time signal is numbered from SIGRTMIN, so SIGRTMIN
  // + 3 reads "Real-time signal 3", and other numbers are shown as they are.
  std::string text = described                                    ? std::string(described)
                     : signal >= SIGRTMIN && signal <= SIGRTMAX ? "Real-time signal " + std::to_string(signal - SIGRTMIN)
                                                                  : "Unknown signal " + std::to_string(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::string signal_death_line(int64_t pid, int signal, bool core_dumped, const std::string& command_text) {
  std::string id = std::to_string(pid);
  std::string text = signal_death_text(signal, core_dumped);
  // Pads to 24 columns, so "Killed" gains 18 spaces; taking the maximum keeps resize from cutting
  // a longer text.
  text.resize(std::max<size_t>(text.size(), 24), ' ');
  // Right-aligns the id in five columns. The size check comes first because 5 - id.size() is
  // unsigned and would wrap for an id of six digits.
  return std::string(id.size() < 5 ? 5 - id.size() : 0, ' ') + id + " " + text + command_text + "\n";
}

namespace {

// A program the shell itself waited for that a signal ended is reported on the shell's standard
// error, as bash reports it: an interrupt and a broken pipe are not, a termination (or a signal
// the shell traps) only by name, anything else with the process id and the command.
void report_signal_death(Interpreter& shell, const ExecutionParameters& params, pid_t pid, const ChildWait& w,
                         const std::string& command_text) {
  if (w.signal == 0 || w.signal == SIGINT || w.signal == SIGPIPE) return;
  auto trap = shell.traps.find(w.signal);
  // A trap with empty text does not count as trapping here, so such a signal still gets the full
  // line.
  const bool by_name = w.signal == SIGTERM || (trap != shell.traps.end() && !trap->second.text.empty());
  // The report is the shell's: it goes where standard error was before the command's own
  // redirections.
  const ExecutionParameters* outer = shell.unredirected_params;
  auto err = (outer ? *outer : params).stderr_(shell.open_files);
  (void)err.write_all(by_name ? signal_death_text(w.signal, w.core_dumped) + "\n"
                              : signal_death_line(pid, w.signal, w.core_dumped, command_text));
}

}  // namespace

void report_member_signal_death(Interpreter& shell, const ExecutionParameters& params, const SignalDeathNote& note) {
  if (shell.is_copy && !shell.reports_signal_deaths) return;
  if (shell.original_process_id || shell.signal_deaths_unreported) return;
  ChildWait w{ChildWaitOutcome::Completed, static_cast<uint8_t>(128 + note.signal), note.signal, note.core_dumped};
  // Cleared for this call, because the report prefers these parameters over the ones passed in;
  // the member's report must go to the standard error of params. The old pointer is put back
  // afterwards.
  auto outer = std::exchange(shell.unredirected_params, nullptr);
  report_signal_death(shell, params, static_cast<pid_t>(note.pid), w, note.command_text);
  shell.unredirected_params = outer;
}

Result<ExecutionResult> wait_for_foreground_child(Interpreter& shell, const ExecutionParameters& params,
                                                  vorn::base::Child child, std::string command_text) {
  auto waited = wait_for_child(child, params);
  if (!waited.ok()) return fail(std::move(waited).error());
  if (waited->outcome == ChildWaitOutcome::Stopped) {
    Job job;
    // The group id has to be read before the child is moved into the job below.
    job.process_group_id = child.leads_group() ? std::optional<pid_t>(child.pid()) : std::nullopt;
    // Moving the text is fine here: it is read again only for a completed wait, which excludes
    // this branch.
    job.command_text = std::move(command_text);
    job.state = JobState::Stopped;
    job.processes.push_back(JobProcess::child(std::move(child)));
    shell.jobs.add_as_current(std::move(job));
  }
  // Only the shell's own foreground commands: a copy (a pipeline member, a substitution, a
  // subshell, a background job the runner forked) leaves its programs unreported.
  if (waited->outcome == ChildWaitOutcome::Completed && !shell.original_process_id && !shell.signal_deaths_unreported) {
    // A copy that does not report for itself fills in the note, if it was given one, so that the
    // death can be reported from it later.
    if (!shell.is_copy || shell.reports_signal_deaths) {
      report_signal_death(shell, params, child.pid(), *waited, command_text);
    } else if (shell.signal_death_note && waited->signal) {
      *shell.signal_death_note = SignalDeathNote{child.pid(), waited->signal, waited->core_dumped, command_text};
    }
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
    // Ends that arrive while the CHLD trap is running are held back and join the next count made
    // outside it: 2 held and 1 new give 3.
    shell.child_ends_held += count;
    return;
  }
  count += std::exchange(shell.child_ends_held, 0);
  // A copy only adds to its own counter and leaves the pending signals alone.
  if (shell.is_copy) {
    shell.copy_child_ends += count;
    return;
  }
  for (; count > 0; --count) shell.pending_signals->add_child_end();
}

void note_ended_jobs_for_chld_trap(Interpreter& shell) {
  if (shell.is_copy || !shell.pending_signals || !shell.pending_signals->trapped(SIGCHLD)) return;
  for (auto& job : shell.jobs.jobs()) {
    // The end_noted flag makes each job count once; retire_ended_jobs tests the same flag.
    if (job.end_noted || job.processes.empty() || job.state == JobState::Stopped || !job.finished()) continue;
    job.end_noted = true;
    note_children_ended(shell);
  }
}

void remember_job_status(Interpreter& shell, int64_t id, uint8_t status, bool child_end) {
  constexpr size_t kRememberedStatuses = 1024;
  // Id 0 returns before anything is done, the child count included.
  if (id == 0) return;
  if (child_end) note_children_ended(shell);
  shell.reaped_statuses[id] = status;
  while (shell.reaped_statuses.size() > kRememberedStatuses) shell.reaped_statuses.erase(shell.reaped_statuses.begin());
  release_coproc(shell, id);
}

void release_coproc(Interpreter& shell, int64_t id) {
  auto it = std::find_if(shell.coprocs.begin(), shell.coprocs.end(),
                         [id](const Interpreter::CoprocRecord& c) { return c.id == id; });
  if (it == shell.coprocs.end()) return;
  // Moved out first, since erasing the entry would invalidate a reference to it.
  Interpreter::CoprocRecord record = std::move(*it);
  shell.coprocs.erase(it);
  // The variables go only while they still describe this coprocess.
  auto pid = shell.env.get(record.name + "_PID");
  if (pid && pid->second->value.to_text_static() == std::to_string(id)) {
    (void)shell.env.unset(record.name);
    (void)shell.env.unset(record.name + "_PID");
  }
  for (uint32_t fd : {record.read_fd, record.write_fd}) {
    const OpenFile* f = shell.open_files.get(fd);
    // A descriptor that is not close-on-exec is left open, even when its number matches the
    // record.
    if (f && f->close_on_exec()) shell.open_files.set(fd, std::nullopt);
  }
}

void retire_ended_jobs(Interpreter& shell) {
  bool any = false;
  for (auto& job : shell.jobs.jobs()) {
    if (job.processes.empty() || !job.finished()) continue;
    auto st = job.wait_for_end(vorn::base::AbortToken());
    // A failed wait is remembered as status 1. The exchange marks the end as noted and passes true
    // only if it was not noted before, so the trap does not count it twice.
    remember_job_status(shell, job.announced_id, st.ok() ? *st : uint8_t{1}, !std::exchange(job.end_noted, true));
    job.processes.clear();
    any = true;
  }
  // Removal waits until the loop is over, so the table does not change while it is being walked.
  if (any) (void)shell.jobs.remove_finished_jobs();
  // Disowned jobs are only reaped: no status is remembered and no end is counted for the trap.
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
