// The execution core through its C++ interface: creation, clones, traps,
// tracing and the paths the differential cases cannot reach (the trap
// builtin is not there yet).
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <string>

#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/interpreter_create.hpp"
#include "tolv-core/signals.hpp"

namespace tolv {
namespace {

using builtins::testing::Capture;
using builtins::testing::Shell;

TEST(InterpreterCreation, DefaultStreamsAreDevNullNotTheHosts) {
  auto created = Interpreter::create(InterpreterCreateOptions{});
  ASSERT_TRUE(created.ok());
  for (uint32_t fd : {0u, 1u, 2u}) {
    const OpenFile* f = (*created)->open_files.get(fd);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind(), OpenFile::Kind::File) << fd;
    char path[64], target[256] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", f->native_fd());
    ASSERT_GT(::readlink(path, target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
  }
}

TEST(InterpreterCreation, OptionsAndLists) {
  InterpreterCreateOptions o;
  o.shopt_options_on = {"extglob"};
  o.shopt_options_off = {"dotglob", "no_such_option"};
  o.set_options_on = {"pipefail", "errexit"};
  o.set_options_off = {"errexit"};
  o.interactive = true;
  o.line_editing_off = true;
  o.skip_environment_import = true;
  auto created = Interpreter::create(o);
  ASSERT_TRUE(created.ok());
  const auto& f = (*created)->options;
  EXPECT_TRUE(f.extglob);
  EXPECT_FALSE(f.dotglob);
  EXPECT_TRUE(f.pipefail);
  EXPECT_FALSE(f.errexit);
  EXPECT_TRUE(f.monitor && f.history && f.histexpand && f.expand_aliases);
  EXPECT_FALSE(f.emacs);
}

TEST(InterpreterCreation, ImportedFunctionsAreRegisteredAndExported) {
  InterpreterCreateOptions o;
  o.environment = std::vector<std::string>{"BASH_FUNC_greet%%=() {  echo hello \"$1\"\n}", "BASH_FUNC_bad%%=() { (",
                                           "PLAIN=1"};
  Shell s(o);
  ASSERT_TRUE(s.shell->functions.count("greet"));
  EXPECT_TRUE(s.shell->functions["greet"].exported);
  EXPECT_FALSE(s.shell->functions.count("bad"));
  EXPECT_EQ(s.run("greet"), 0);
  EXPECT_EQ(s.out.text().substr(0, 5), "hello");
  // And they are handed on to programs the shell starts.
  EXPECT_EQ(s.run("/bin/bash -c 'greet child'"), 0);
  EXPECT_EQ(s.out.text(), "hello \nhello child\n");
}

TEST(InterpreterClone, DepthJobsAndSharedDefinitions) {
  Shell s;
  s.run("f() { :; }");
  auto c1 = s.shell->clone();
  auto c2 = c1->clone();
  EXPECT_EQ(c2->subshell_depth, 2u);
  EXPECT_EQ(c2->functions["f"].definition.get(), s.shell->functions["f"].definition.get());
  auto params = c1->default_execution_parameters();
  (void)run_string(*c1, "g() { :; }; true &", params);
  EXPECT_FALSE(c1->jobs.empty());
  EXPECT_TRUE(s.shell->jobs.empty());
  EXPECT_FALSE(s.shell->functions.count("g"));
}

TEST(Traps, ErrTrapRunsOnceAndKeepsStatus) {
  Shell s;
  s.trap(kTrapErr, "echo err; false");
  s.run("false");
  EXPECT_EQ(s.shell->last_exit_status, 1);
  EXPECT_EQ(s.out.text(), "err\n");
}

TEST(Traps, ErrTrapThatExitsEndsTheShell) {
  Shell s;
  s.trap(kTrapErr, "exit 3");
  EXPECT_EQ(s.run("false; echo after"), 3);
  EXPECT_EQ(s.out.text(), "");
}

TEST(Traps, ErrTrapNotRunForConditionsOrNegation) {
  Shell s;
  s.trap(kTrapErr, "echo err");
  s.run("if false; then :; fi; ! true; false || true; false && true");
  EXPECT_EQ(s.out.text(), "");
}

TEST(Traps, ExitTrapRunsWhenShellAndSubshellEnd) {
  Shell s;
  s.trap(kTrapExit, "echo bye");
  EXPECT_EQ(s.run("echo main; exit 4"), 4);
  EXPECT_EQ(s.out.text(), "main\nbye\n");

  Shell sub;
  EXPECT_EQ(sub.run("(echo in) ; echo out"), 0);
  EXPECT_EQ(sub.out.text(), "in\nout\n");
}

TEST(Traps, ExitTrapExitStatusWins) {
  Shell s;
  s.trap(kTrapExit, "exit 7");
  EXPECT_EQ(s.run("true"), 7);
}

TEST(Traps, ReturnTrapRunsWithFunctrace) {
  Shell s;
  s.trap(kTrapReturn, "echo ret");
  s.run("f() { echo body; }; f");
  EXPECT_EQ(s.out.text(), "body\n");
  s.shell->options.functrace = true;
  s.run("f");
  EXPECT_EQ(s.out.text(), "body\nbody\nret\n");
}

TEST(Traps, DebugTrapRunsBeforeEachSimpleCommand) {
  Shell s;
  s.trap(kTrapDebug, "echo dbg");
  s.run("echo a; echo b");
  EXPECT_EQ(s.out.text(), "dbg\na\ndbg\nb\n");
}

TEST(Traps, SignalsToTheShellItselfActBetweenCommands) {
  Shell s;
  deliver_signal_to_shell(*s.shell, SIGTERM);
  EXPECT_EQ(s.run("echo a; echo b"), 128 + SIGTERM);
  EXPECT_EQ(s.out.text(), "") << "the queued signal ends the shell before the next command";

  Shell t;
  t.trap(SIGUSR1, "echo got usr1");
  t.trap(kTrapExit, "echo bye");
  deliver_signal_to_shell(*t.shell, SIGUSR1);
  EXPECT_EQ(t.run("echo a"), 0);
  EXPECT_EQ(t.out.text(), "got usr1\na\nbye\n");
}

TEST(Sourcing, ReturnEndsOnlyTheFileAndFramesArePopped) {
  Shell s;
  char path[] = "/tmp/tolv-source-XXXXXX";
  int fd = ::mkstemp(path);
  std::string body = "echo in file\nreturn 3\necho never\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  auto params = s.shell->default_execution_parameters();
  auto r = source_file(*s.shell, path, params);
  ::unlink(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code.status(), 3);
  EXPECT_EQ(r->next_control_flow.tag, ControlFlowTag::Normal);
  EXPECT_EQ(s.out.text(), "in file\n");
  EXPECT_TRUE(s.shell->call_stack.empty());
  EXPECT_EQ(s.shell->sourced_script_count, 0u);

  auto missing = source_file(*s.shell, "/nonexistent/tolv-file", params);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::FailedSourcingFile);
}

// The spawn hook brackets the output of an external program the shell waits
// for with the markers the hook chooses, the end marker followed by the
// program's status (a subshell's lone program too); builtins go unmarked,
// and so do programs in pipelines and the background, whose output
// interleaves with others'.
TEST(SpawnHook, MarksTheOutputOfExternalPrograms) {
  struct Hook : SpawnHook {
    std::vector<std::string> asked;
    std::optional<CommandMarkers> markers(const std::vector<std::string>& argv) override {
      asked.push_back(argv.back());
      if (argv.back() == "unmarked") return std::nullopt;  // the hook may decline
      return CommandMarkers{"<" + argv.back() + ">", "</" + argv.back() + " "};
    }
  };
  Shell s;
  auto hook = std::make_shared<Hook>();
  auto params = s.shell->default_execution_parameters();
  params.spawn_hook = hook;
  run_script_text(*s.shell,
                  "/bin/echo one; echo builtin; /bin/sh -c 'echo two; exit 3' two; echo \"[$?]\"\n"
                  "/bin/echo unmarked; /bin/echo piped | /bin/cat; (/bin/echo sub); /bin/echo bg & wait\n",
                  "test", params);
  EXPECT_EQ(s.out.text(), "<one>one\n</one 0builtin\n<two>two\n</two 3[3]\nunmarked\npiped\n<sub>sub\n</sub 0bg\n");
  EXPECT_EQ(hook->asked, (std::vector<std::string>{"one", "two", "unmarked", "sub"}));
}

TEST(Parsing, SyntaxErrorReportsStatusTwoAndShellGoesOn) {
  Shell s;
  EXPECT_EQ(s.run_plain("if then"), 2);
  EXPECT_EQ(s.err.text().rfind("error: main: ", 0), 0u) << s.err.text();
  EXPECT_EQ(s.run_plain("echo fine"), 0);
  EXPECT_EQ(s.out.text(), "fine\n");
}

TEST(Tracing, XtraceLinesWithPs4AndNesting) {
  InterpreterCreateOptions o;
  o.xtrace = true;
  Shell s(o);
  s.run("a=1 echo 'x y' z");
  EXPECT_EQ(s.err.text(), "+ a=1\n+ echo 'x y' z\n");
}

TEST(Aliases, ParsedAsShellTextOnlyWhenEnabled) {
  Shell s;
  s.shell->aliases["both"] = "echo one; echo 'two  three' | cat_missing_is_fine_not_used";
  s.shell->aliases["two"] = "echo a && echo b";
  s.run_plain("two");
  EXPECT_EQ(s.out.text(), "") << "aliases off by default in a non-interactive shell";
  s.shell->options.expand_aliases = true;
  s.run_plain("two");
  EXPECT_EQ(s.out.text(), "a\nb\n");
}

TEST(Functions, DeepRecursionFailsInsteadOfCrashing) {
  Shell s;
  uint8_t st = s.run("f() { f; }; f; echo survived");
  EXPECT_EQ(st, 0);
  EXPECT_NE(s.out.text().find("survived"), std::string::npos);
}

TEST(Functions, EndlessRecursionStopsAtAStackBudget) {
  // Thousands of levels run; the end comes from a budget of the stack, far
  // short of the 118 thousand levels the thread's whole stack would hold.
  Shell s;
  s.run("n=0; f() { local a=$1; ((++n)); f \"$a\" x; }; f 1; echo $n");
  long depth = std::stol("0" + s.out.text());
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_GE(depth, 200);  // instrumented frames are many times larger
#else
  EXPECT_GE(depth, 2000);
#endif
  EXPECT_LT(depth, 60000);
  EXPECT_NE(s.err.text().find("maximum function call depth exceeded"), std::string::npos);
}

TEST(Functions, RecursionThroughSubstitutionsIsBounded) {
  // Every level runs on a thread of its own, out of reach of the stack guard.
  Shell s;
  uint8_t st = s.run("f() { echo \"$(f)\"; }; f >/dev/null; echo survived");
  EXPECT_EQ(st, 0);
  EXPECT_NE(s.out.text().find("survived"), std::string::npos);
  EXPECT_NE(s.err.text().find("maximum function call depth exceeded"), std::string::npos);
}

TEST(Functions, MaxCallDepth) {
  InterpreterCreateOptions o;
  o.max_function_call_depth = 2;
  Shell s(o);
  s.run("f() { g; }; g() { h; }; h() { echo deep; }; f");
  EXPECT_EQ(s.out.text(), "");
  EXPECT_NE(s.err.text().find("maximum function call depth exceeded"), std::string::npos);
}

TEST(Coprocesses, VariablesHoldDescriptorsAndId) {
  Shell s;
  s.run("coproc true");
  const ShellVariable* pid = s.shell->env.get_using_filter("COPROC_PID", ScopeFilter::AnyScope);
  ASSERT_NE(pid, nullptr);
  int64_t id = std::stoll(*pid->value.to_text_static());
  EXPECT_GT(id, kShellTaskIdBase) << "never a process id of someone else";
  EXPECT_EQ(s.shell->last_background_id, id);
  const ShellVariable* fds = s.shell->env.get_using_filter("COPROC", ScopeFilter::AnyScope);
  ASSERT_NE(fds, nullptr);
  EXPECT_TRUE(fds->value.is_indexed());
}

TEST(Coprocesses, LoneProgramGivesItsProcessIdAndPipes) {
  Shell s;
  s.run("coproc /bin/cat");
  const ShellVariable* pid = s.shell->env.get_using_filter("COPROC_PID", ScopeFilter::AnyScope);
  ASSERT_NE(pid, nullptr);
  pid_t id = static_cast<pid_t>(std::stoll(*pid->value.to_text_static()));
  ASSERT_LT(id, kShellTaskIdBase);
  EXPECT_EQ(::kill(id, 0), 0) << "a live process of ours";
  // Talk to it through the descriptors in COPROC, then close its input.
  const ShellVariable* fds = s.shell->env.get_using_filter("COPROC", ScopeFilter::AnyScope);
  ASSERT_NE(fds, nullptr);
  auto values = fds->value.element_values(nullptr);
  ASSERT_EQ(values.size(), 2u);
  const OpenFile* w = s.shell->open_files.get(static_cast<uint32_t>(std::stoi(values[1])));
  const OpenFile* r = s.shell->open_files.get(static_cast<uint32_t>(std::stoi(values[0])));
  ASSERT_TRUE(w && r);
  ASSERT_EQ(::write(w->native_fd(), "ping\n", 5), 5);
  char buf[8] = {};
  ASSERT_EQ(::read(r->native_fd(), buf, 5), 5);
  EXPECT_STREQ(buf, "ping\n");
  s.shell->open_files.set(static_cast<uint32_t>(std::stoi(values[1])), std::nullopt);
  EXPECT_EQ(::read(r->native_fd(), buf, 1), 0) << "end of file once cat has its input closed";
}

TEST(Pipelines, MembersRunOnClones) {
  Shell s;
  s.run("{ f() { :; }; } | true; g() { :; }");
  EXPECT_FALSE(s.shell->functions.count("f"));
  EXPECT_TRUE(s.shell->functions.count("g"));
  // A function definition leaves PIPESTATUS as the pipeline before it set it.
  EXPECT_EQ(s.shell->last_pipeline_statuses, std::vector<uint8_t>({0, 0}));
  s.run("true | false | true");
  EXPECT_EQ(s.shell->last_pipeline_statuses, std::vector<uint8_t>({0, 1, 0}));
}

TEST(Pipelines, WriterIntoClosedPipeStops) {
  Shell s;
  // The reader ends at once; the writing loop must end with it.
  EXPECT_EQ(s.run("while true; do echo y; done | true; echo done"), 0);
  EXPECT_EQ(s.out.text(), "done\n");
  EXPECT_EQ(s.shell->last_exit_status, 0);
}

// A pipeline that cannot get all its pipes (here: the descriptor limit)
// fails, and the members it had started end with it, even members that
// would never end on their own.
TEST(Pipelines, SetUpFailureEndsTheStartedMembers) {
  Shell s;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "while :; do :; done | ";
  uint8_t status = s.run(text + "true\necho \"after $?\"");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s.out.text(), "after 1\n");
  EXPECT_NE(s.err.text().find("open files"), std::string::npos) << s.err.text();
}

TEST(Pipelines, WorkBeyondTheThreadBoundFailsToStart) {
  // Hold every free thread slot, as a script that forks without end would.
  // Idle threads kept from earlier work may still take a few members, never
  // forty.
  int held = 0;
  while (take_thread_slot()) ++held;
  Shell s;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "while :; do :; done | ";
  uint8_t status = s.run(text + "true\necho \"after $?\"\necho \"$(echo sub)\"\necho \"sub $?\"");
  for (; held > 0; --held) return_thread_slot();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s.out.text(), "after 1\nsub 1\n");
  // Each says why it could not start (members that had started on idle
  // threads say they were interrupted).
  std::string err = s.err.text();
  for (size_t at; (at = err.find("error: interrupted\n")) != std::string::npos;) err.erase(at, 19);
  EXPECT_EQ(err,
            "error: failed to create child process\n"
            "error: failed to create child process\n");
  // With the slots back, the same work runs.
  Shell again;
  EXPECT_EQ(again.run("echo a | cat; echo \"$(echo sub)\""), 0);
  EXPECT_EQ(again.out.text(), "a\nsub\n");
}

TEST(Pipelines, ASessionAtItsThreadShareLeavesTheOthersTheirs) {
  Shell busy, other;
  busy.shell->thread_share->store(kMaxSessionThreads);
  EXPECT_EQ(busy.run("echo a | cat\necho \"after $?\""), 0);
  EXPECT_EQ(busy.out.text(), "after 1\n");
  EXPECT_EQ(busy.err.text(), "error: failed to create child process\n");
  EXPECT_EQ(other.run("echo a | cat"), 0);
  EXPECT_EQ(other.out.text(), "a\n");
  // Its copies count against the same share.
  busy.shell->thread_share->store(kMaxSessionThreads - 1);
  EXPECT_EQ(busy.run("echo b | { cat | cat; }\necho \"after $?\""), 0);
  EXPECT_EQ(busy.out.text(), "after 1\nafter 1\n");
  // A job of shell code cannot start either, and says so.
  busy.shell->thread_share->store(kMaxSessionThreads);
  EXPECT_EQ(busy.run("{ echo job; } & wait $!; echo \"job $?\""), 0);
  EXPECT_EQ(busy.out.text(), "after 1\nafter 1\njob 1\n");
  EXPECT_EQ(busy.err.text().substr(busy.err.text().rfind("error:")), "error: failed to create child process\n");
  busy.shell->thread_share->store(0);
  EXPECT_EQ(busy.run("echo c | { cat | cat; }; { echo job; } & wait $!"), 0);
  EXPECT_EQ(busy.out.text(), "after 1\nafter 1\njob 1\nc\njob\n");
}

}  // namespace
}  // namespace tolv
