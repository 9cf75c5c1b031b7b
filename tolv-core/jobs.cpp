/*
 * Keeps the shell's jobs: starting marks and numbers, waiting, signalling, stopping and display. A
 * job's members are either tasks, which are joined, or child programs, which are waited for, so
 * most methods branch on which one they hold. A job enters through add_as_current(), is looked up
 * with resolve_job_spec(), loses its members in wait() or abort_tasks(), and leaves through
 * remove_finished_jobs(), which then repairs the + and - marks. Job and JobTable take no lock
 * here, while StartedWork and OrphanedPrograms guard their tables with a mutex.
 */
#include "tolv-core/jobs.hpp"

#include "base/detached.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tolv {

// The result is a string literal, so callers may keep the pointer. format_for_display() prints it
// as is.
const char* job_state_text(JobState s) {
  switch (s) {
    case JobState::Unknown: return "Unknown";
    case JobState::Running: return "Running";
    case JobState::Stopped: return "Stopped";
    case JobState::Done: return "Done";
  }
  return "Unknown";
}

// An unmarked job gives an empty string rather than a space; format_for_display() does its own
// padding.
const char* job_annotation_text(JobAnnotation a) {
  switch (a) {
    case JobAnnotation::None: return "";
    case JobAnnotation::Current: return "+";
    case JobAnnotation::Previous: return "-";
  }
  return "";
}

// Empty for a task, and for a child handle that is null or no longer valid, so callers must be
// ready for a job with no pid at all.
std::optional<pid_t> JobProcess::pid() const {
  if (auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&member); c && *c && (*c)->valid())
    return (*c)->pid();
  return std::nullopt;
}

// The group id wins when one is recorded; otherwise the first member with a pid stands for the
// job. A job made only of tasks has no target.
std::optional<pid_t> Job::target_id() const {
  if (process_group_id) return process_group_id;
  for (const auto& p : processes)
    if (auto pid = p.pid()) return pid;
  return std::nullopt;
}

// The group that may be signalled or given the terminal as a whole. Without a recorded id, only
// the first valid child is asked: if it does not lead a group, later children are not tried.
std::optional<pid_t> Job::own_process_group() const {
  std::optional<pid_t> group;
  if (process_group_id) {
    group = process_group_id;
  } else {
    for (const auto& p : processes) {
      auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&p.member);
      if (c && *c && (*c)->valid()) {
        if ((*c)->leads_group()) group = (*c)->pid();
        break;
      }
    }
  }
  // The host's own group is never signalled as a whole.
  if (group && (*group <= 1 || *group == getpgrp())) return std::nullopt;
  return group;
}

// Continues a stopped job first, then hands it the terminal. The state changes only once SIGCONT
// was sent, so a failed send leaves the job Stopped.
Status Job::move_to_foreground(bool monitor_mode) {
  if (state == JobState::Stopped) {
    auto target = target_id();
    // To kill(), 0 means the caller's own group and a negative number a whole group, so neither
    // may pass as a plain pid; nor may the shell signal itself.
    if (!target || *target <= 0 || *target == getpid()) return fail(ErrorKind::FailedToSendSignal);
    // Every member of a stopped pipeline must continue, not only its leader.
    auto group = own_process_group();
    // A negative pid addresses a group: -1234 reaches every process in group 1234.
    // own_process_group() returns only ids above 1, so this can never become -1, which would mean
    // every process the user may signal.
    int rc = group ? ::kill(-*group, SIGCONT) : ::kill(*target, SIGCONT);
    if (rc != 0) return fail(ErrorKind::FailedToSendSignal);
    state = JobState::Running;
  }
  // From here on, a missing condition is no error: the job simply runs on without being given the
  // terminal.
  if (!monitor_mode || !standard_input) return {};
  auto group = own_process_group();
  if (!group) return {};
  // Only a terminal the job itself reads from, never the host's own input.
  if (standard_input->kind() == OpenFile::Kind::Stdin) return {};
  int fd = standard_input->native_fd();
  if (fd < 0 || !isatty(fd)) return {};
  if (tcsetpgrp(fd, *group) != 0) return fail(Error::platform(errno));
  return {};
}

// Signals just the one process that target_id() names, where signal_members() goes through all
// members. Pseudo signals exist only inside the shell and have no number to send.
Status Job::kill(const TrapSignal& signal) {
  auto target = target_id();
  if (!target || *target <= 0 || *target == getpid()) return fail(ErrorKind::FailedToSendSignal);
  if (signal.is_pseudo()) return fail(Error::with_text(ErrorKind::InvalidSignal, signal.pseudo_name));
  if (::kill(*target, signal.number) != 0) return fail(ErrorKind::FailedToSendSignal);
  return {};
}

// Aborts and drops the tasks but keeps child programs, which go on running. The job becomes Done
// only if this removed its last member; one that was already empty keeps its state.
void Job::abort_tasks() {
  bool had_members = !processes.empty();
  std::deque<JobProcess> kept;
  for (auto& p : processes) {
    if (auto* t = std::get_if<std::shared_ptr<JobTask>>(&p.member)) {
      if (*t) (*t)->abort();
    } else {
      kept.push_back(std::move(p));
    }
  }
  processes = std::move(kept);
  if (had_members && processes.empty()) state = JobState::Done;
}

// Blocks until every member has ended, working from the back of the deque. A member is popped only
// after its wait succeeded, so on failure it and those before it stay and the state is untouched.
// The emptied list is what remove_finished_jobs() looks for. A job with no members succeeds at
// once.
Result<ExecutionResult> Job::wait() {
  ExecutionResult result = ExecutionResult::success();
  while (!processes.empty()) {
    auto& last = processes.back();
    if (auto* t = std::get_if<std::shared_ptr<JobTask>>(&last.member)) {
      if (!*t) return fail(ErrorKind::ThreadingError);
      auto joined = (*t)->join();
      if (!joined) return fail(ErrorKind::ThreadingError);
      if (!joined->ok()) return fail(std::move(*joined).error());
      result = joined->value();
    } else {
      auto& child = std::get<std::shared_ptr<vorn::base::Child>>(last.member);
      if (!child) return fail(ErrorKind::ThreadingError);
      auto waited = child->wait();
      if (!waited.ok()) return fail(Error::io_errno(EIO));
      result = ExecutionResult::with_status(static_cast<uint8_t>(waited->status.shell_code()));
    }
    processes.pop_back();
  }
  state = JobState::Done;
  return result;
}

// Asks without blocking. Null or invalid members count as ended, and so does an empty job. It is
// not const because try_wait() may collect a child's status.
bool Job::finished() {
  for (auto& p : processes) {
    if (auto* t = std::get_if<std::shared_ptr<JobTask>>(&p.member)) {
      if (*t && !(*t)->finished()) return false;
    } else if (auto& c = std::get<std::shared_ptr<vorn::base::Child>>(p.member); c && c->valid()) {
      auto st = c->try_wait();
      // A failed query counts as ended, so a child that cannot be asked does not keep the job
      // unfinished.
      if (st.ok() && !st.value()) return false;
    }
  }
  return true;
}

// Unlike wait(), this leaves the members in place. Each one overwrites the status, so the last
// member decides it, as in a pipeline.
Result<uint8_t> Job::wait_for_end(const vorn::base::AbortToken& token) {
  uint8_t status = 0;
  for (auto& p : processes) {
    if (auto* t = std::get_if<std::shared_ptr<JobTask>>(&p.member)) {
      if (!*t) continue;
      auto joined = (*t)->join();
      if (!joined) {
        // A task that yields no result counts as interrupted: 130 is 128 + 2, the shell's status
        // for SIGINT.
        status = 130;
        continue;
      }
      status = joined->ok() ? joined->value().exit_code.status() : exit_status_for_error(joined->error()).status();
    } else if (auto& c = std::get<std::shared_ptr<vorn::base::Child>>(p.member); c && c->valid()) {
      auto waited = c->wait(token);
      if (!waited.ok()) return fail(Error::io_errno(EIO));
      // Returns before the state is set, so an interrupted wait leaves the job as it was and it
      // can be waited for again.
      if (waited->aborted != vorn::base::AbortReason::None) return fail(ErrorKind::Interrupted);
      status = static_cast<uint8_t>(waited->status.shell_code());
    }
  }
  state = JobState::Done;
  // A status set by signal_members() overrides what the members reported: after SIGTERM (15) the
  // job gives 143.
  return forced_status.value_or(status);
}

// False for 0, which only probes, and for signals whose default action is to ignore, continue or
// stop. signal_members() uses it to decide whether a task must end.
bool signal_ends_shell(int signal) {
  return signal != 0 && signal != SIGCHLD && signal != SIGCONT && signal != SIGURG && signal != SIGWINCH &&
         signal != SIGSTOP && signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU;
}

// Succeeds if at least one member was still running, even when the signal had no effect on it.
// Signal 0 therefore tests whether the job is alive. The first failed send returns at once,
// leaving later members unsignalled.
Status Job::signal_members(int signal) {
  bool any_running = false;
  for (auto& p : processes) {
    if (auto* t = std::get_if<std::shared_ptr<JobTask>>(&p.member)) {
      if (!*t || (*t)->finished()) continue;
      any_running = true;
      // The task was already counted as running, so ignoring the signal still reports success.
      if (ignores_interrupts && (signal == SIGINT || signal == SIGQUIT)) continue;
      if (signal_ends_shell(signal)) {
        forced_status = static_cast<uint8_t>(128 + signal);
        (*t)->end_by_signal(signal);
      }
    } else if (auto& c = std::get<std::shared_ptr<vorn::base::Child>>(p.member); c && c->valid()) {
      // Checking first keeps a signal from going to a child that has already ended.
      auto st = c->try_wait();
      if (st.ok() && st.value()) continue;
      any_running = true;
      if (signal == 0) continue;
      auto sent = c->leads_group() ? c->signal_group(signal) : c->signal(signal);
      if (!sent.ok()) return fail(ErrorKind::FailedToSendSignal);
      if (signal == SIGCONT && state == JobState::Stopped) state = JobState::Running;
      // SIGSTOP cannot be caught or ignored: the job is stopped from here on.
      if (signal == SIGSTOP) state = JobState::Stopped;
    }
  }
  if (!any_running) return fail(ErrorKind::FailedToSendSignal);
  return {};
}

// Only ever moves a job to Stopped; the way back to Running is move_to_foreground() or a SIGCONT
// through signal_members().
void Job::notice_stops() {
  for (auto& p : processes) {
    auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&p.member);
    if (!c || !*c || !(*c)->valid()) continue;
    auto stop = (*c)->take_stop();
    if (stop.ok() && stop.value()) state = JobState::Stopped;
  }
}

// Gives, for example, "[1]+", a tab and "4321", using the first pid known among the members.
std::string Job::format_status_line() const {
  std::string pid = "<pid unknown>";
  for (const auto& p : processes)
    if (auto known = p.pid()) {
      pid = std::to_string(*known);
      break;
    }
  return "[" + std::to_string(id) + "]" + job_annotation_text(annotation) + "\t" + pid;
}

// The mark is padded to three columns so the states line up: "[1]+  Running", a tab, then the
// command text.
std::string Job::format_for_display() const {
  std::string ann = job_annotation_text(annotation);
  ann.resize(3, ' ');
  return "[" + std::to_string(id) + "]" + ann + job_state_text(state) + "\t" + command_text;
}

// Children whose status is already known are skipped. The result is dropped here, and the members
// stay in their jobs for a later wait.
void JobTable::reap_ended_children() {
  for (auto& j : jobs_) {
    for (auto& p : j.processes) {
      auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&p.member);
      if (c && *c && (*c)->valid() && !(*c)->status()) (void)(*c)->try_wait();
    }
  }
}

Job& JobTable::add_as_current(Job job) {
  // Programs of earlier jobs that have ended are reaped now: a loop that
  // starts many of them leaves no zombies behind it.
  reap_ended_children();
  // The new job is current; the previous one is the newest other job that
  // has not ended (one that ended keeps no mark, as in bash).
  uint64_t highest = 0;
  Job* previous = nullptr;
  for (auto& j : jobs_) {
    highest = std::max(highest, j.id);
    j.annotation = JobAnnotation::None;
    // The last match wins, and since jobs are appended at the back, that is the newest one.
    if (!j.finished()) previous = &j;
  }
  if (previous) previous->annotation = JobAnnotation::Previous;
  // Numbers follow the highest one in the table and gaps are not refilled: with jobs 1 and 3 the
  // new one is 4, and an empty table starts again at 1.
  job.id = highest + 1;
  job.annotation = JobAnnotation::Current;
  // Its programs are reaped as each ends, even while the shell sits idle
  // between commands; their statuses stay with the job.
  for (auto& p : job.processes) {
    if (auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&p.member); c && *c) vorn::base::reap_when_ended(**c);
  }
  jobs_.push_back(std::move(job));
  return jobs_.back();
}

namespace {

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Accepts %%, %+, %-, %number, %prefix and %?substring. Returns null for a lone %, for no match
// and for text that fits several jobs.
Job* JobTable::resolve_job_spec(std::string_view spec) {
  if (spec.size() < 2 || spec[0] != '%') return nullptr;
  std::string_view rest = spec.substr(1);
  auto first_with = [&](JobAnnotation a) -> Job* {
    for (auto& j : jobs_)
      if (j.annotation == a) return &j;
    return nullptr;
  };
  if (rest == "%" || rest == "+") return first_with(JobAnnotation::Current);
  // With no other job to be the previous one, %- names the current job, as in bash.
  if (rest == "-") {
    Job* previous = first_with(JobAnnotation::Previous);
    return previous ? previous : first_with(JobAnnotation::Current);
  }
  // Digits always mean a job number, so a command starting with digits cannot be found by prefix,
  // only through %?.
  if (all_ascii_digits(rest)) {
    uint64_t n = 0;
    for (char c : rest) {
      // Keeps the next step from overflowing: the largest n let through is 1844674407370955160,
      // and ten times that plus 9 still fits in 64 bits.
      if (n > (UINT64_MAX - 9) / 10) return nullptr;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    for (auto& j : jobs_)
      if (j.id == n) return &j;
    return nullptr;
  }
  bool contains = rest[0] == '?';
  std::string_view text = contains ? rest.substr(1) : rest;
  if (text.empty()) return nullptr;
  Job* found = nullptr;
  for (auto& j : jobs_) {
    bool match = contains ? j.command_text.find(text) != std::string::npos : j.command_text.starts_with(text);
    if (!match) continue;
    if (found) return nullptr;  // ambiguous
    found = &j;
  }
  return found;
}

// Takes out the jobs whose member list is empty. A job whose members have ended but were not yet
// removed by wait() or abort_tasks() stays.
std::vector<Job> JobTable::remove_finished_jobs() {
  std::vector<Job> removed;
  bool marked = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->processes.empty()) {
      marked = marked || it->annotation != JobAnnotation::None;
      removed.push_back(std::move(*it));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // Unmarked jobs can go without disturbing the marks of the others.
  if (marked) repair_annotations();
  return removed;
}

// With jobs 1, 2 (-) and 3 (+), once 3 is gone 2 becomes current and 1 previous. When all jobs
// have ended, no mark remains.
void JobTable::repair_annotations() {
  // The marks go to jobs that have not ended, as in bash: the current job
  // stays current, else the previous one becomes current, else the newest;
  // the previous one is the newest other.
  Job* current = nullptr;
  Job* previous = nullptr;
  Job* newest = nullptr;
  for (auto& j : jobs_) {
    if (j.finished()) continue;
    if (j.annotation == JobAnnotation::Current) current = &j;
    if (j.annotation == JobAnnotation::Previous) previous = &j;
    newest = &j;
  }
  if (!current) current = previous ? previous : newest;
  // The old mark only served as a candidate for current; the previous job is now chosen afresh,
  // from the newest backwards.
  previous = nullptr;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
    if (&*it != current && !it->finished()) {
      previous = &*it;
      break;
    }
  for (auto& j : jobs_)
    j.annotation = &j == current ? JobAnnotation::Current : &j == previous ? JobAnnotation::Previous : JobAnnotation::None;
}

// Expects mu_ to be held by the caller. The first 63 additions return early and the 64th sweeps.
void StartedWork::prune() {
  // Ended work is dropped now and then, so the table stays as large as
  // what runs rather than everything ever started.
  if (++added_since_prune_ < 64) return;
  added_since_prune_ = 0;
  std::erase_if(tasks_, [](const auto& e) {
    auto t = e.second.task.lock();
    return !t || t->finished();
  });
  // Programs go only when nobody holds the child any more; one that has ended but is still held
  // stays listed.
  std::erase_if(programs_, [](const auto& e) { return e.second.expired(); });
}

// Adding an id again replaces its entry. The table holds no ownership, so being listed does not
// keep a task alive.
void StartedWork::add_task(int64_t id, const std::shared_ptr<JobTask>& task, bool ignores_interrupts) {
  std::lock_guard lock(mu_);
  prune();
  tasks_[id] = TaskEntry{task, ignores_interrupts};
}

void StartedWork::add_program(int64_t id, const std::shared_ptr<vorn::base::Child>& child) {
  std::lock_guard lock(mu_);
  prune();
  programs_[id] = child;
}

// Hands out owning pointers, so what was found stays alive after the lock is released. A finished
// task is reported as none, while a child is returned whether or not it has ended.
StartedWork::Found StartedWork::find(int64_t id) {
  std::lock_guard lock(mu_);
  Found found;
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    found.task = it->second.task.lock();
    found.ignores_interrupts = it->second.ignores_interrupts;
    if (found.task && found.task->finished()) found.task.reset();
  }
  if (auto it = programs_.find(id); it != programs_.end()) found.child = it->second.lock();
  return found;
}

// Takes shared ownership of the children still running in these jobs, first dropping earlier ones
// that have ended or cannot be asked. Once kLimit are held, further children are passed over.
void OrphanedPrograms::adopt(std::list<Job>& jobs) {
  std::lock_guard lock(mu_);
  std::erase_if(children_, [](const std::shared_ptr<vorn::base::Child>& c) {
    auto ended = c->try_wait();
    return !ended.ok() || ended->has_value();
  });
  for (auto& job : jobs) {
    for (auto& process : job.processes) {
      auto* child = std::get_if<std::shared_ptr<vorn::base::Child>>(&process.member);
      if (!child || !*child || !(*child)->valid() || (*child)->status()) continue;
      auto ended = (*child)->try_wait();
      if (ended.ok() && !ended->has_value() && children_.size() < kLimit) children_.push_back(*child);
    }
  }
}

void OrphanedPrograms::let_run() {
  std::lock_guard lock(mu_);
  for (auto& child : children_)
    if (child) vorn::base::keep_running_detached(std::move(*child));
  // Moving left null pointers behind, and adopt() dereferences every entry, so the list must be
  // emptied before the lock is released.
  children_.clear();
}

}  // namespace tolv
