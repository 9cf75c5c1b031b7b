#pragma once
// Waiting for the programs the interpreter starts: the exit status as the
// shell reports it, stops, and cancellation.
#include <cstdint>
#include <string>

#include "base/child.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {

class Interpreter;
struct SignalDeathNote;

// The shell's status for an ended program: its exit code, or 128 plus the
// signal that killed it (the core-dump flag is ignored).
uint8_t shell_status_of(const vorn::base::ExitStatus& status);

enum class ChildWaitOutcome : uint8_t { Completed, Stopped, Cancelled };

struct ChildWait {
  ChildWaitOutcome outcome = ChildWaitOutcome::Completed;
  // Completed: the exit status; Stopped: 128 + the stop signal (148 for
  // SIGTSTP); Cancelled: 130.
  uint8_t status = 0;
  // Completed: the signal that ended the child (0 when it exited) and whether it left a core.
  int signal = 0;
  bool core_dumped = false;
};

// How a signal that ended a program is reported: "Killed", "Segmentation fault (core dumped)".
std::string signal_death_text(int signal, bool core_dumped);
// The report's line for a job or command: "  123 Killed                  sleep 10".
std::string signal_death_line(int64_t pid, int signal, bool core_dumped, const std::string& command_text);

// Waits for this one child only (never "any child"): its exit, its stop, or
// the parameters' cancellation token, which kills it (and its group when
// it leads one) with SIGKILL and reaps it.
Result<ChildWait> wait_for_child(vorn::base::Child& child, const ExecutionParameters& params);

// Reports a pipeline member's program that a signal ended, as the shell running the pipeline
// reports it when that member's status is the pipeline's.
void report_member_signal_death(Interpreter& shell, const ExecutionParameters& params, const SignalDeathNote& note);

// Waits for a started program as a foreground command does: a stopped
// program is kept in the shell's job table as a stopped job (it can be
// continued, and it is killed and reaped when the table is dropped), and
// its status is 128 + the stop signal.
Result<ExecutionResult> wait_for_foreground_child(Interpreter& shell, const ExecutionParameters& params,
                                                  vorn::base::Child child, std::string command_text);

// Keeps the status of a job taken out of the table under the id $! showed
// for it, so `wait ID` still reports it (the newest statuses are kept).
// `child_end`: its end was not counted for the CHLD trap yet.
void remember_job_status(Interpreter& shell, int64_t id, uint8_t status, bool child_end = true);
// A coprocess the shell reaped: its array and _PID variables are unset and
// the shell's ends of its pipes closed.
void release_coproc(Interpreter& shell, int64_t id);
// `count` children of the shell ended, where a shell forks one: a program,
// a ( ) subshell, a command substitution, each pipeline member started
// apart, a background job, a process substitution. The main shell's CHLD
// trap runs once for each, between commands, as bash runs it for every
// child it reaps.
void note_children_ended(Interpreter& shell, uint32_t count = 1);
// While the main shell traps CHLD: counts the background jobs that ended
// since the last look (bash reaps them as they end, not when asked).
void note_ended_jobs_for_chld_trap(Interpreter& shell);

// Takes every job that has ended out of the table without a word; each
// status stays known to `wait`. Disowned jobs that ended are reaped too.
void retire_ended_jobs(Interpreter& shell);

// A point where a command string drops the jobs it finds ended, without
// listing them, as bash -c does: after waiting for a foreground child it
// started (a program, a subshell, a substitution, a pipeline, a job `wait`
// named), as a substitution starts, and before each command read from a
// text (the string's own lines, eval, source, a trap's action). Their
// statuses stay known to `wait`. A script, and the shell of a command or
// process substitution, keep ended jobs until `jobs` lists them once.
void drop_ended_jobs_quietly(Interpreter& shell);

}  // namespace tolv
