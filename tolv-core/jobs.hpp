#pragma once
// The jobs an interpreter started in the background or that stopped in the
// foreground: the table, job specs such as "%+" or "%2", and the two text
// forms shown by listings and the background-start notice.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/child.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {

enum class JobState : uint8_t { Unknown = 0, Running = 1, Stopped = 2, Done = 3 };
enum class JobAnnotation : uint8_t { None = 0, Current = 1, Previous = 2 };

const char* job_state_text(JobState s);
const char* job_annotation_text(JobAnnotation a);

// A piece of shell work running as a task of its own (a background list or
// a coprocess on a clone of the interpreter).
class JobTask {
 public:
  virtual ~JobTask() = default;
  // Asks the task to stop at its next suspension point.
  virtual void abort() = 0;
  // Blocks until the task ends; nothing when it did not complete (aborted,
  // or it failed inside the runtime).
  virtual std::optional<Result<ExecutionResult>> join() = 0;
  // Whether join() would return at once.
  virtual bool finished() { return false; }
  // Ends the task as a signal ends a forked shell: it stops at its next
  // suspension point and reports 128 + `signal` as its status.
  virtual void end_by_signal(int signal) {
    (void)signal;
    abort();
  }
};

// Whether `signal` ends a shell that has no trap for it (the signals that
// stop, continue or are ignored by default do not).
bool signal_ends_shell(int signal);

// Every id this shell hands out for work it started ($! of a background
// job or program, COPROC_PID, a process substitution's id, the BASHPID of
// a background subshell), with the task or program behind it. A shell and
// all its copies share one, so `kill ID` reaches that work from any of
// them, a subshell or another job included; a program is reached through
// its process handle, never by the number.
class StartedWork {
 public:
  // `ignores_interrupts`: the task is a job started without job control,
  // which SIGINT and SIGQUIT do not end.
  void add_task(int64_t id, const std::shared_ptr<JobTask>& task, bool ignores_interrupts = false);
  void add_program(int64_t id, const std::shared_ptr<vorn::base::Child>& child);
  struct Found {
    std::shared_ptr<JobTask> task;
    bool ignores_interrupts = false;
    std::shared_ptr<vorn::base::Child> child;
  };
  // What still runs under `id`; nothing once it ended.
  Found find(int64_t id);

 private:
  void prune();
  std::mutex mu_;
  struct TaskEntry {
    std::weak_ptr<JobTask> task;
    bool ignores_interrupts = false;
  };
  std::unordered_map<int64_t, TaskEntry> tasks_;
  std::unordered_map<int64_t, std::weak_ptr<vorn::base::Child>> programs_;
  size_t added_since_prune_ = 0;
};

// A signal as the trap and kill builtins name it: a real signal number, or
// one of the shell's pseudo-signals (DEBUG, ERR, EXIT, RETURN).
struct TrapSignal {
  int number = 0;
  std::string pseudo_name;  // non-empty for a pseudo-signal

  static TrapSignal real(int n) { return {n, {}}; }
  static TrapSignal pseudo(std::string name) { return {-1, std::move(name)}; }
  bool is_pseudo() const { return !pseudo_name.empty() || number < 0; }
};

struct JobProcess {
  // Children are shared so a clone of the interpreter lists the same jobs.
  std::variant<std::shared_ptr<JobTask>, std::shared_ptr<vorn::base::Child>> member;

  static JobProcess task(std::shared_ptr<JobTask> t) { return {std::move(t)}; }
  static JobProcess child(vorn::base::Child c) {
    return {std::make_shared<vorn::base::Child>(std::move(c))};
  }
  bool is_task() const { return member.index() == 0; }
  std::optional<pid_t> pid() const;
};

class Job {
 public:
  std::deque<JobProcess> processes;
  std::string command_text;
  std::optional<pid_t> process_group_id;
  uint64_t id = 0;
  JobAnnotation annotation = JobAnnotation::None;
  JobState state = JobState::Unknown;
  // What $! showed when the job started: the pid of a lone program, else
  // the job's task id (above any process id).
  int64_t announced_id = 0;
  // The status a job ended by `kill` reports, when it ran as a task.
  std::optional<uint8_t> forced_status;
  // Shown by `jobs` since it started or changed (`jobs -n` skips it then).
  bool listed = false;
  // Its end was counted for the CHLD trap (once, whoever takes its status).
  bool end_noted = false;
  // Started without job control: its shell code ignores SIGINT and SIGQUIT.
  bool ignores_interrupts = false;
  // The job's own standard input as its creator handed it over; the
  // terminal is only ever given to a job whose input is a terminal.
  std::shared_ptr<const OpenFile> standard_input;

  // The process group id, else the pid of the first child with a known pid.
  std::optional<pid_t> target_id() const;
  // Continues a stopped job (its whole process group) and, when monitor
  // mode is on and the job reads from a terminal, hands that terminal over.
  Status move_to_foreground(bool monitor_mode);
  Status kill(const TrapSignal& signal);
  void abort_tasks();
  Result<ExecutionResult> wait();
  // Whether every member has ended, without blocking (ended children are
  // reaped as they are found).
  bool finished();
  // Blocks until every member has ended or the token fires; the job's
  // status (its last member's, or forced_status). Members stay in place.
  Result<uint8_t> wait_for_end(const vorn::base::AbortToken& token);
  // Sends a signal to every member: a child through its process handle (its
  // own process group when it leads one); a task, which is no process, is
  // stopped by any signal that would end a shell and then reports 128 + the
  // signal. Signal 0 only checks that the job still runs.
  Status signal_members(int signal);
  // Marks the job stopped when one of its programs stopped since the
  // last look (a `kill -STOP` from elsewhere).
  void notice_stops();
  std::string format_status_line() const;
  std::string format_for_display() const;

 private:
  // The group to signal as a whole, when the job has one of its own.
  std::optional<pid_t> own_process_group() const;
};

class JobTable {
 public:
  // Gives the job the lowest id above every id in use, marks it current and
  // the job that was current previous.
  Job& add_as_current(Job job);
  // "%%", "%+", "%-", "%N", "%text" (command starts with text), "%?text"
  // (command contains text). Nothing for no match or an ambiguous text.
  Job* resolve_job_spec(std::string_view spec);
  const Job* resolve_job_spec(std::string_view spec) const {
    return const_cast<JobTable*>(this)->resolve_job_spec(spec);
  }
  std::vector<Job> remove_finished_jobs();
  // Reaps, without blocking, every job's program that has ended; its status
  // stays with the job for `wait` and `jobs`.
  void reap_ended_children();

  std::list<Job>& jobs() { return jobs_; }
  const std::list<Job>& jobs() const { return jobs_; }
  bool empty() const { return jobs_.empty(); }

 private:
  void repair_annotations();
  std::list<Job> jobs_;  // insertion order; references stay valid
};

// Programs that background jobs of ended subshells started and that still
// run: like a forked subshell's, they are nobody's jobs now (no `jobs`, no
// `wait`) and outlive it. A shell and its clones share one holder, and the
// programs still running when the last of them goes end with it.
class OrphanedPrograms {
 public:
  // Keeps the programs of `jobs` that still run; reaps the ones kept before
  // that have ended. Each holds a process handle, so at most kLimit run on
  // at once: past that a program ends with the subshell, as before.
  void adopt(std::list<Job>& jobs);
  // Hands the programs that still run to the process-wide keeper: they run
  // on with nobody's handle on them (base/detached.hpp).
  void let_run();
  static constexpr size_t kLimit = 256;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<vorn::base::Child>> children_;
};

}  // namespace tolv
