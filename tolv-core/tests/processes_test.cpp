// Programs the interpreter starts: statuses, environment, descriptors,
// sessions (read back from /proc), stops, cancellation and the signals
// that address the shell itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tolv-core/external.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/signals.hpp"
#include "tolv-core/tests/shell_fixture.hpp"
#include "tolv-parser/parser.hpp"

using namespace tolv;
using tolv::testing::TempTree;
using tolv::testing::read_file;

namespace {

OpenFile open_for_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return OpenFile::file(UniqueFd(fd));
}

// A shell whose commands write their stdout and stderr to files of a
// temporary directory, which is also its working directory.
struct ProcessShell {
  // Declared first, so it exists before the constructor body opens files in it and is destroyed
  // after shell and params.
  TempTree tree;
  Interpreter shell;
  ExecutionParameters params;

  // Descriptor 0 goes into the shell's own table, while 1 and 2 go into the overlay in params, so
  // a plain run draws on both.
  ProcessShell() {
    shell.working_dir = tree.root();
    // A program that reads its input meets end of file at once instead of waiting on whatever the
    // test runner has as stdin.
    shell.open_files.set(0, OpenFile::file(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
    (void)shell.env.update_or_add("PATH", AssignedValue::make_scalar("/usr/bin:/bin"),
                                  UpdateAdjustment::ExportRequest, ScopeFilter::AnyScope, ScopeType::Global);
    params = shell.default_execution_parameters();
    params.open_files.set(1, open_for_write(tree.path("out")));
    params.open_files.set(2, open_for_write(tree.path("err")));
  }
  // Successive runs share the open files in params, so their output accumulates until a test
  // installs a newly truncated file. An interpreter error is recorded as a test failure and gives
  // 255, which a program could also return; the recorded failure is what tells the two apart.
  uint8_t run(std::vector<std::string> argv) {
    auto r = execute_external_command(shell, params, std::move(argv));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->exit_code.status() : 255;
  }
  uint8_t sh(const std::string& script) { return run({"sh", "-c", script}); }
  std::string out() { return read_file(tree.path("out")); }
  std::string err() { return read_file(tree.path("err")); }
};

// Signal 0 checks the target without sending anything, and an error other than ESRCH, such as
// EPERM, still means that it exists. A zombie counts as existing too, so a false result shows that
// the process was reaped, not merely that it ended.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

TEST(ExternalCommand, StatusesOfEndedPrograms) {
  ProcessShell f;
  EXPECT_EQ(f.sh("exit 3"), 3);
  // Death by a signal is reported as 128 plus its number: SIGTERM is 15, hence 143, and SIGPIPE is
  // 13, hence 141. The SIGPIPE case also needs the default action in the child, since an ignored
  // signal stays ignored across exec and sh would then survive its own kill.
  EXPECT_EQ(f.sh("kill -TERM $$"), 143);
  EXPECT_EQ(f.sh("kill -PIPE $$"), 141);
  EXPECT_EQ(f.run({"true"}), 0) << f.err();
}

// Status 127 means that nothing was found under the name, 126 that something was found but could
// not be run. The names with a slash are taken as paths relative to the shell's directory, so
// "plain" and "adir" are reached without PATH.
TEST(ExternalCommand, StartFailuresReportTheirStatusAndMessage) {
  ProcessShell f;
  f.tree.file("plain", 0644);
  f.tree.dir("adir");
  struct Case {
    std::string name;
    uint8_t status;
    std::string message;
  } cases[] = {
      {"no-such-program-anywhere", 127, "error: command not found: no-such-program-anywhere\n"},
      {"./missing", 127, "error: command not found: ./missing\n"},
      {"./plain", 126, "error: failed to execute command './plain': Permission denied\n"},
      {"./adir", 126, "error: failed to execute command './adir': Is a directory\n"},
  };
  for (const auto& c : cases) {
    // Reopening truncates the file, so the comparison below sees the message of this case alone.
    f.params.open_files.set(2, open_for_write(f.tree.path("err")));
    EXPECT_EQ(f.run({c.name}), c.status) << c.name;
    EXPECT_EQ(f.err(), c.message) << c.name;
  }
}

TEST(ExternalCommand, MissingWorkingDirectoryIsReportedForUnknownPrograms) {
  ProcessShell f;
  f.tree.dir("gone");
  // The shell keeps its directory as a plain path, so it can go on naming one that is removed
  // right after. The missing directory then decides the outcome: status 1 and its own message, not
  // the 127 of an unknown command.
  f.shell.working_dir = f.tree.path("gone");
  ::rmdir(f.tree.path("gone").c_str());
  EXPECT_EQ(f.run({"no-such-program-anywhere"}), 1);
  EXPECT_EQ(f.err(), "error: working directory does not exist: " + f.tree.path("gone") + "\n");
}

TEST(ExternalCommand, RunsInTheShellsDirectoryNotTheProcesses) {
  ProcessShell f;
  f.tree.dir("sub");
  // Only the interpreter's field changes here; the test process stays in its own directory, so pwd
  // can print "sub" only if the child is started there.
  f.shell.working_dir = f.tree.path("sub");
  EXPECT_EQ(f.run({"pwd"}), 0);
  EXPECT_EQ(f.out(), f.tree.path("sub") + "\n");
}

TEST(ExternalCommand, EnvironmentHoldsExportedVariablesWithValuesOnly) {
  ProcessShell f;
  // With no value the variable is added as declared but unset, which update_or_add with a scalar
  // could not express.
  auto set = [&](const char* name, std::optional<std::string> value, bool exported) {
    if (value) {
      (void)f.shell.env.update_or_add(name, AssignedValue::make_scalar(*value),
                                      exported ? UpdateAdjustment::ExportRequest : UpdateAdjustment::Standard,
                                      ScopeFilter::AnyScope, ScopeType::Global);
    } else {
      ShellVariable v;
      v.exported = exported;
      (void)f.shell.env.add(name, std::move(v), ScopeType::Global);
    }
  };
  set("SHOWN", "yes", true);
  set("HIDDEN", "no", false);
  set("DECLARED_ONLY", std::nullopt, true);
  EXPECT_EQ(f.run({"env"}), 0);
  // The added newline lets the searches below begin with "\n" and so match whole lines, even when
  // the variable is the first one printed.
  const std::string env = "\n" + f.out();
  EXPECT_NE(env.find("\nSHOWN=yes\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HIDDEN"), std::string::npos);
  EXPECT_EQ(env.find("DECLARED_ONLY"), std::string::npos);
  // The variable _ carries the resolved path of the program; /usr/bin comes first in PATH, so
  // "env" gives /usr/bin/env.
  EXPECT_NE(env.find("\n_=/usr/bin/env\n"), std::string::npos) << env;
}

TEST(ExternalCommand, ExportedFunctionsReachTheChild) {
  ProcessShell f;
  auto program = parser::parse_program("greet() { echo \"hi $1\"; }\nquiet() { :; }");
  ASSERT_TRUE(program.ok());
  for (const auto& list : program->complete_commands) {
    // Each definition is a complete command of its own, so the function is found as the body of
    // the first command in its first pipeline.
    auto def = std::get<parser::FunctionRef>(list->items.front().and_or.first.commands.front()->body);
    // The last field marks the function as exported, which holds for greet and not for quiet.
    f.shell.functions[def->name] = RegisteredFunction{def, "main", def->name == "greet"};
  }
  EXPECT_EQ(f.run({"env"}), 0);
  EXPECT_NE(f.out().find("\nBASH_FUNC_greet%%=() { echo \"hi $1\"; }\n"), std::string::npos) << f.out();
  EXPECT_EQ(f.out().find("quiet"), std::string::npos);
  // A child shell of the reference kind picks it up as a function.
  f.params.open_files.set(1, open_for_write(f.tree.path("out")));
  // Bash imports functions from variables named BASH_FUNC_name%%, so the call works only if both
  // the name and the printed body are in the form it parses.
  EXPECT_EQ(f.run({"/bin/bash", "-c", "greet there"}), 0);
  EXPECT_EQ(f.out(), "hi there\n");
}

TEST(ExternalCommand, DescriptorsComeFromTheOverlayThenTheShell) {
  ProcessShell f;
  f.shell.open_files.set(5, open_for_write(f.tree.path("five")));
  f.shell.open_files.set(6, open_for_write(f.tree.path("six-shell")));
  f.params.open_files.set(6, open_for_write(f.tree.path("six-overlay")));
  // An empty entry in the overlay means closed, which differs from having no entry, where the
  // shell's table would be consulted.
  f.params.open_files.set(7, std::nullopt);
  // Descriptor 5 is known only to the shell, 6 to both and 7 is closed. Duplicating 7 fails, so
  // the group returns nonzero and "closed" is printed; the braces let 2>/dev/null swallow the
  // complaint about that redirection as well.
  EXPECT_EQ(f.sh("echo a >&5; echo b >&6; { echo c >&7; } 2>/dev/null || echo closed"), 0);
  EXPECT_EQ(read_file(f.tree.path("five")), "a\n");
  EXPECT_EQ(read_file(f.tree.path("six-overlay")), "b\n");
  // Opening the file created it empty, so an empty result shows that the overlay's entry hid this
  // one completely.
  EXPECT_EQ(read_file(f.tree.path("six-shell")), "");
  EXPECT_EQ(f.out(), "closed\n");
}

TEST(ExternalCommand, ClosedStandardOutputStaysClosedInTheChild) {
  ProcessShell f;
  f.params.open_files.set(1, std::nullopt);
  // The child's descriptor 1 is closed: never the host's own stdout.
  EXPECT_NE(f.run({"echo", "x"}), 0);
  EXPECT_NE(f.err().find("Bad file descriptor"), std::string::npos) << f.err();
}

TEST(ExternalCommand, ProgramsWithoutATerminalLeadTheirOwnSession) {
  ProcessShell f;
  EXPECT_EQ(f.sh("cat /proc/$$/stat"), 0);
  // pid (comm) state ppid pgrp session ...
  std::istringstream stat(f.out());
  std::string pid, comm, state, ppid, pgrp, session;
  // Splitting at blanks works because the name in parentheses is a single word here.
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  // A session leader has its own pid as both process group and session, which is what setsid
  // produces. The parent check adds that the program is a direct child of the test process, with
  // no helper in between.
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(ppid, std::to_string(::getpid()));
  EXPECT_NE(std::stoi(session), ::getsid(0));
}

TEST(ExternalCommand, ShellUmaskAndLimitsApplyToTheChild) {
  ProcessShell f;
  f.shell.umask_value = 077;
  f.shell.resource_limits[RLIMIT_NOFILE] = {100, 100};
  // The three commands show the mask, the soft descriptor limit and the mask's effect: a file is
  // requested with mode 0666, and 0666 without the bits of 077 leaves 0600.
  EXPECT_EQ(f.sh("umask; ulimit -n; echo x >made"), 0);
  EXPECT_EQ(f.out(), "0077\n100\n");
  struct stat st;
  ASSERT_EQ(::stat(f.tree.path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ExternalCommand, AStoppedProgramBecomesAStoppedJobAndIsReapedWithTheTable) {
  ProcessShell f;
  pid_t pid = 0;
  {
    // SIGTSTP would be discarded: a program in a session of its own is an
    // orphaned process group. SIGSTOP is not.
    EXPECT_EQ(f.sh("echo $$; kill -STOP $$; echo resumed"), 147);
    // Status 147 is 128 plus 19, SIGSTOP. The file holds just the pid so far, because the program
    // stopped before its second echo.
    pid = std::stoi(f.out());
    ASSERT_EQ(f.shell.jobs.jobs().size(), 1u);
    // A reference into the table, so it must not be used after the table is replaced at the end of
    // this block.
    auto& job = f.shell.jobs.jobs().front();
    EXPECT_EQ(job.state, JobState::Stopped);
    EXPECT_EQ(job.process_group_id, std::optional<pid_t>(pid));
    // Continued, it runs to its end.
    ASSERT_TRUE(job.move_to_foreground(false).ok());
    auto waited = job.wait();
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(waited->exit_code.status(), 0);
    // The resumed program still writes through the same open file, so its line follows the pid.
    EXPECT_EQ(f.out(), std::to_string(pid) + "\nresumed\n");
    f.shell.jobs = JobTable();
  }
  EXPECT_FALSE(process_exists(pid));
  // A stopped job that is never continued is killed and reaped with its table.
  f.params.open_files.set(1, open_for_write(f.tree.path("out")));
  EXPECT_EQ(f.sh("echo $$; kill -STOP $$"), 147);
  pid = std::stoi(f.out());
  // While stopped, the process is alive and waiting for a signal that will not come, so replacing
  // the table has to end it.
  EXPECT_TRUE(process_exists(pid));
  f.shell.jobs = JobTable();
  EXPECT_FALSE(process_exists(pid));
}

TEST(ExternalCommand, CancellationKillsTheProgramWithStatus130) {
  ProcessShell f;
  // The state is shared between the token in params and the cancelling thread, which holds its own
  // reference to it.
  auto state = std::make_shared<vorn::base::AbortState>();
  f.params.cancel_token = vorn::base::AbortToken(state, std::nullopt);
  // Cancelled once the program has shown its pid, however slowly it starts.
  std::thread canceller([state, &f] {
    // Reads the file by its path, apart from the descriptor the program writes to. The bound of
    // 60000 one-millisecond sleeps keeps the thread from spinning forever if no pid appears.
    for (int i = 0; i < 60000 && f.out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state->abort(vorn::base::AbortReason::Signal);
  });
  auto start = std::chrono::steady_clock::now();
  // With exec, sleep takes over the pid that sh printed, so the check at the end looks at the
  // program that was really killed. Status 130 is 128 plus 2, SIGINT.
  EXPECT_EQ(f.sh("echo $$; exec sleep 30"), 130);
  // The thread uses f by reference, so it has to finish before f goes away.
  canceller.join();
  // Well below the 30 seconds of sleep, so a run that merely waited for the program to end would
  // fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(process_exists(std::stoi(f.out())));
}

// Names match in either case and with or without SIG, but pseudo-signals take no SIG, so "SIGEXIT"
// fails. Real-time signals run from 34 to 64 and are named from the nearer end: SIGRTMIN+16 is 50,
// which is 64 minus 14 and so prints as SIGRTMAX-14, while RTMIN+31 would be 65 and is refused.
// Number 32 has no name and prints as itself.
TEST(Signals, NamesAndNumbers) {
  struct Case {
    const char* text;
    std::optional<std::string> name;  // none: InvalidSignal with `text`
  } cases[] = {
      {"0", "EXIT"},       {"EXIT", "EXIT"},     {"exit", "EXIT"},        {"Err", "ERR"},
      {"debug", "DEBUG"},  {"RETURN", "RETURN"}, {"int", "SIGINT"},       {"INT", "SIGINT"},
      {"sigint", "SIGINT"}, {"SIGTERM", "SIGTERM"}, {"+15", "SIGTERM"},   {"9", "SIGKILL"},
      {"17", "SIGCHLD"},   {"20", "SIGTSTP"},    {"31", "SIGSYS"},        {"34", "SIGRTMIN"},
      {"32", "32"},        {"50", "SIGRTMAX-14"}, {"64", "SIGRTMAX"},     {"65", std::nullopt},
      {"rtmin+1", "SIGRTMIN+1"}, {"SIGRTMIN+16", "SIGRTMAX-14"}, {"RTMIN+ +2", "SIGRTMIN+2"},
      {"RTMIN+31", std::nullopt}, {"RTMAX-0", std::nullopt}, {"RTMIN+-1", std::nullopt},
      {"-9", std::nullopt}, {"2x", std::nullopt}, {"SIGEXIT", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_trap_signal(c.text);
    if (c.name) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(trap_signal_name(*r), *c.name) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), std::string(c.text) + ": invalid signal specification");
    }
  }
  EXPECT_EQ(signal_name(SIGUSR1), std::string("SIGUSR1"));
}

TEST(Signals, SendingAPseudoSignalFails) {
  Interpreter shell;
  // The error concerns the signal and not the target, so no process 12345 has to exist.
  auto r = send_signal(shell, 12345, TrapSignal::pseudo("RETURN"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "RETURN: invalid signal specification");
}

TEST(Signals, SignalsForTheShellItselfNeverReachTheHost) {
  Interpreter shell;
  // Were any of these to reach this process, the test binary would die.
  for (pid_t target : {::getpid(), pid_t{0}, -::getpgrp(), pid_t{-1}}) {
    // Each target would include this very process if handed to kill: its pid, its group as 0 or as
    // a negative number, and -1 for everything. The signal becomes pending in the interpreter
    // instead, and taking it removes it.
    ASSERT_TRUE(send_signal(shell, target, TrapSignal::real(SIGTERM)).ok()) << target;
    EXPECT_EQ(take_pending_signal(shell), std::optional<int>(SIGTERM));
    EXPECT_EQ(take_pending_signal(shell), std::nullopt);
  }
  // A copy answers to the same $$: what it sends waits for the main shell,
  // even a pipeline member that keeps the shell's subshell level.
  Interpreter copy = shell;
  // The copy finds nothing pending for itself, while the main shell receives both signals. SIGUSR1
  // (10) was sent first yet SIGHUP (1) is taken first, so the order of taking is not the order of
  // sending.
  copy.is_copy = true;
  ASSERT_TRUE(send_signal(copy, ::getpid(), TrapSignal::real(SIGUSR1)).ok());
  ASSERT_TRUE(send_signal(copy, ::getpid(), TrapSignal::real(SIGHUP)).ok());
  EXPECT_EQ(take_pending_signal(copy), std::nullopt);
  EXPECT_EQ(take_pending_signal(shell), std::optional<int>(SIGHUP));
  EXPECT_EQ(take_pending_signal(shell), std::optional<int>(SIGUSR1));
  EXPECT_EQ(default_signal_effect(SIGTERM), SignalEffect::Terminate);
  EXPECT_EQ(default_signal_effect(SIGCHLD), SignalEffect::Ignore);
  EXPECT_EQ(default_signal_effect(SIGTSTP), SignalEffect::Ignore);
}

TEST(Signals, OtherProcessesAreSignalled) {
  ProcessShell f;
  // Returns without waiting for the program, unlike run, so there is a live child to signal before
  // wait_for_child collects its status.
  auto started = start_external_command(f.shell, f.params, {"sleep", "30"});
  ASSERT_TRUE(started.ok() && started->child);
  ASSERT_TRUE(send_signal(f.shell, started->child->pid(), TrapSignal::real(SIGTERM)).ok());
  auto waited = wait_for_child(*started->child, f.params);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->status, 143);
  // The number is above the largest pid Linux can assign, so the failure does not depend on what
  // happens to be running.
  EXPECT_FALSE(send_signal(f.shell, 999999999, TrapSignal::real(SIGTERM)).ok());
}
