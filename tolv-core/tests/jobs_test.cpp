/*
 * Checks the bookkeeping of a job table and the way a job waits for, signals and continues its
 * members. Ids, marks, job specs and wait results are tested with fake tasks whose outcome is
 * fixed up front, so no process or timing is involved. Signals and foreground moves are tested on
 * real sleep children in process groups of their own, with their run state read back from /proc.
 * Those tests have to poll, since a signal is sent before its effect can be seen.
 */
#include "tolv-core/jobs.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace tolv;

namespace {

// Stands in for a running task. join() returns at once with the outcome given at construction, the
// same one on every call, and abort() only records that it was called. An outcome of nullopt plays
// a task that has no result to give, which Job::wait reports as a ThreadingError.
class FakeTask : public JobTask {
 public:
  explicit FakeTask(std::optional<Result<ExecutionResult>> outcome) : outcome_(std::move(outcome)) {}
  void abort() override { aborted = true; }
  std::optional<Result<ExecutionResult>> join() override { return outcome_; }
  bool aborted = false;

 private:
  std::optional<Result<ExecutionResult>> outcome_;
};

// Builds a job in state Running with one fake task that would report the given status. The id and
// the annotation are left alone, because add_as_current assigns them; tests that use a job outside
// a table set them by hand.
Job task_job(std::string text, uint8_t status = 0) {
  Job j;
  j.command_text = std::move(text);
  j.state = JobState::Running;
  j.processes.push_back(
      JobProcess::task(std::make_shared<FakeTask>(Result<ExecutionResult>(ExecutionResult::with_status(status)))));
  return j;
}

// Condenses the table into one string so that ids, order and marks are compared together: each job
// is its id, then its mark or "." for none, then a space. Three jobs added in turn read "1. 2- 3+
// ".
std::string marks(const JobTable& t) {
  std::string s;
  for (auto& j : t.jobs()) s += std::to_string(j.id) + (j.annotation == JobAnnotation::None ? "." : job_annotation_text(j.annotation)) + " ";
  return s;
}

// The process state letter from /proc ('T' stopped, 'S'/'R' running).
char proc_state(pid_t pid) {
  // For a process that no longer exists the file can't be opened, the text stays empty and the
  // result is '?'.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  // The command name stands in parentheses and may itself hold spaces or ')', so the search is for
  // the last ')'. The state letter is two characters further on: in "12 (sleep) S" the ')' is at 9
  // and the S at 11.
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// kill() can return before the target has changed state, so the state is polled, up to 1000 times
// 5 ms or about five seconds, before giving up.
bool eventually_state(pid_t pid, char want) {
  for (int i = 0; i < 1000; ++i) {  // generous: only guards against a hang
    if (proc_state(pid) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A group of 0 makes the child the leader of a new process group whose id is its own pid; another
// value joins that existing group. Either way the tests can signal the children without hitting
// the test process.
vorn::base::Child spawn_sleep(std::optional<pid_t> group) {
  vorn::base::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"sleep", "30"};
  o.process_group = group;
  auto c = vorn::base::spawn(o);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

}  // namespace

TEST(JobTable, IdsAreNeverSharedAndOneJobIsPrevious) {
  JobTable t;
  for (const char* c : {"a", "b", "c"}) t.add_as_current(task_job(c));
  EXPECT_EQ(marks(t), "1. 2- 3+ ");
  EXPECT_EQ(t.jobs().back().format_for_display(), "[3]+  Running\tc");
  EXPECT_EQ(t.jobs().front().format_for_display(), "[1]   Running\ta");

  // Job 2 finishes; the next job must not reuse id 3.
  std::next(t.jobs().begin())->abort_tasks();
  // Only the aborted job is taken out and handed back to the caller. Job 1 then moves up to fill
  // the vacant previous mark, while job 3 stays current.
  auto removed = t.remove_finished_jobs();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, 2u);
  EXPECT_EQ(removed[0].state, JobState::Done);
  EXPECT_EQ(marks(t), "1- 3+ ");
  t.add_as_current(task_job("d"));
  // The new id is one past the highest in use, 3 + 1 = 4. Counting the two remaining jobs would
  // give 3 again and make "%3" ambiguous.
  EXPECT_EQ(marks(t), "1. 3- 4+ ");
  EXPECT_EQ(t.resolve_job_spec("%3")->command_text, "c");

  // The current job finishing hands its mark on.
  t.jobs().back().abort_tasks();
  (void)t.remove_finished_jobs();
  EXPECT_EQ(marks(t), "1- 3+ ");
}

TEST(JobTable, ResolvesJobSpecs) {
  JobTable t;
  EXPECT_EQ(t.resolve_job_spec("%%"), nullptr);
  EXPECT_EQ(t.resolve_job_spec("%-"), nullptr);
  t.add_as_current(task_job("sleep 100"));
  t.add_as_current(task_job("make all"));
  t.add_as_current(task_job("sleep 5 | grep x"));
  struct Case {
    const char* spec;
    const char* command;  // nullptr: no job
  } cases[] = {
      {"%%", "sleep 5 | grep x"}, {"%+", "sleep 5 | grep x"}, {"%-", "make all"}, {"%1", "sleep 100"},
      {"%2", "make all"},         {"%mak", "make all"},       {"%?all", "make all"}, {"%?grep", "sleep 5 | grep x"},
      {"%sleep", nullptr},  // ambiguous
      {"%?x y", nullptr},         {"%", nullptr},             {"%0", nullptr},      {"%9", nullptr},
      {"%+1", nullptr},           {"1", nullptr},             {"", nullptr},        {"%?", nullptr},
      {"%99999999999999999999999", nullptr},
  };
  // "%sleep" fails because jobs 1 and 3 both begin with it, whereas "%?grep" searches anywhere in
  // the text and finds only job 3. The long digit string doesn't fit in 64 bits and must find
  // nothing rather than wrap to some valid id.
  for (auto& c : cases) {
    Job* j = t.resolve_job_spec(c.spec);
    if (!c.command) {
      EXPECT_EQ(j, nullptr) << c.spec;
    } else {
      ASSERT_NE(j, nullptr) << c.spec;
      EXPECT_EQ(j->command_text, c.command) << c.spec;
    }
  }
}

TEST(Job, WaitsTasksAndReportsFailures) {
  Job empty;
  auto r = empty.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code.status(), 0);
  EXPECT_EQ(empty.state, JobState::Done);

  Job two = task_job("x", 3);
  // Pushed to the front, so the members stand as 7, 3. The job's status is that of the member
  // waited last.
  two.processes.push_front(JobProcess::task(std::make_shared<FakeTask>(Result<ExecutionResult>(ExecutionResult::with_status(7)))));
  r = two.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code.status(), 7);  // the front member is waited last

  // A wait that fails must leave the job as it was: the member is still listed and the state is
  // still Running.
  Job lost;
  lost.processes.push_back(JobProcess::task(std::make_shared<FakeTask>(std::nullopt)));
  lost.state = JobState::Running;
  r = lost.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ThreadingError);
  EXPECT_EQ(lost.processes.size(), 1u);
  EXPECT_EQ(lost.state, JobState::Running);
}

TEST(Job, SignalsAndNotices) {
  Job task = task_job("loop");
  task.id = 1;
  task.annotation = JobAnnotation::Current;
  EXPECT_EQ(task.format_status_line(), "[1]+\t<pid unknown>");
  // A task has no pid, and that is reported first, even though EXIT is no real signal either. For
  // the child below, which has a pid, the same call fails on the signal name instead.
  auto k = task.kill(TrapSignal::pseudo("EXIT"));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().kind(), ErrorKind::FailedToSendSignal);
  EXPECT_TRUE(task.move_to_foreground(true).ok());  // nothing to continue, no terminal

  Job child;
  child.id = 2;
  child.processes.push_back(JobProcess::child(spawn_sleep(0)));
  pid_t pid = *child.target_id();
  EXPECT_EQ(child.format_status_line(), "[2]\t" + std::to_string(pid));
  k = child.kill(TrapSignal::pseudo("EXIT"));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "EXIT: invalid signal specification");
  ASSERT_TRUE(child.kill(TrapSignal::real(SIGTERM)).ok());
  auto r = child.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code.status(), 128 + SIGTERM);
  EXPECT_EQ(child.state, JobState::Done);
}

TEST(Job, ContinuingResumesTheWholeGroupAndHandsOnlyItsOwnTerminal) {
  auto leader = spawn_sleep(0);
  pid_t group = leader.pid();
  auto member = spawn_sleep(group);
  pid_t member_pid = member.pid();
  Job job;
  job.command_text = "sleep 30 | sleep 30";
  job.processes.push_back(JobProcess::child(std::move(leader)));
  job.processes.push_back(JobProcess::child(std::move(member)));
  // The negative pid addresses the whole group. Both members must be seen stopped before the job
  // is continued, or the later check for 'S' could pass without anything having been resumed.
  ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  ASSERT_TRUE(eventually_state(group, 'T'));
  ASSERT_TRUE(eventually_state(member_pid, 'T'));
  job.state = JobState::Stopped;

  // The host's own standard input is never handed over, monitor mode or not.
  job.standard_input = std::make_shared<OpenFile>(OpenFile::stdin_());
  ASSERT_TRUE(job.move_to_foreground(true).ok());
  EXPECT_EQ(job.state, JobState::Running);
  EXPECT_TRUE(eventually_state(group, 'S'));
  EXPECT_TRUE(eventually_state(member_pid, 'S'));

  // A terminal the job reads from is handed over only in monitor mode. This
  // one is not our controlling terminal, so the attempt shows as a failure.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The UniqueFd takes over the slave end and closes it with the job's input, so only the master
  // is closed by hand below.
  job.standard_input = std::make_shared<OpenFile>(OpenFile::file(UniqueFd(slave)));
  EXPECT_TRUE(job.move_to_foreground(false).ok());
  auto handed = job.move_to_foreground(true);
  ASSERT_FALSE(handed.ok());
  EXPECT_EQ(handed.error().kind(), ErrorKind::PlatformError);
  ::close(master);

  ::kill(-group, SIGKILL);
  // Being killed by a signal is an ordinary outcome for wait(), not an error; the call also
  // collects both children.
  EXPECT_TRUE(job.wait().ok());
}
