// The shell-control builtins run inside the test process, which stands in
// for the host: whatever a script does with exec, kill, suspend, fg, umask,
// ulimit or trap, the host keeps its pid, group, session, mask, limits,
// signal dispositions and terminal, and receives no signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"

namespace tolv {
namespace {

using builtins::testing::Capture;

struct HostState {
  pid_t pid, pgrp, sid, terminal_group;
  mode_t mask;
  rlimit files, core, size;
  void (*int_handler)(int), (*term_handler)(int);
  sigset_t pending;

  static HostState now() {
    HostState s{};
    s.pid = ::getpid();
    s.pgrp = ::getpgrp();
    s.sid = ::getsid(0);
    s.terminal_group = ::tcgetpgrp(0);
    s.mask = read_process_umask();
    ::getrlimit(RLIMIT_NOFILE, &s.files);
    ::getrlimit(RLIMIT_CORE, &s.core);
    ::getrlimit(RLIMIT_FSIZE, &s.size);
    struct sigaction sa {};
    ::sigaction(SIGINT, nullptr, &sa);
    s.int_handler = sa.sa_handler;
    ::sigaction(SIGTERM, nullptr, &sa);
    s.term_handler = sa.sa_handler;
    ::sigpending(&s.pending);
    return s;
  }
};

void expect_same(const HostState& a, const HostState& b, const std::string& script) {
  EXPECT_EQ(a.pid, b.pid) << script;
  EXPECT_EQ(a.pgrp, b.pgrp) << script;
  EXPECT_EQ(a.sid, b.sid) << script;
  EXPECT_EQ(a.terminal_group, b.terminal_group) << script;
  EXPECT_EQ(a.mask, b.mask) << script;
  EXPECT_EQ(a.files.rlim_cur, b.files.rlim_cur) << script;
  EXPECT_EQ(a.files.rlim_max, b.files.rlim_max) << script;
  EXPECT_EQ(a.core.rlim_cur, b.core.rlim_cur) << script;
  EXPECT_EQ(a.size.rlim_cur, b.size.rlim_cur) << script;
  EXPECT_EQ(a.int_handler, b.int_handler) << script;
  EXPECT_EQ(a.term_handler, b.term_handler) << script;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGSTOP, SIGUSR1})
    EXPECT_EQ(sigismember(&a.pending, sig), sigismember(&b.pending, sig)) << script << " signal " << sig;
}

struct HostRun {
  uint8_t status;
  std::string out;
};

HostRun run(const std::string& script, bool monitor = false) {
  Capture out, err;
  InterpreterCreateOptions o;
  if (monitor) o.set_options_on = {"monitor"};
  o.builtins = builtins::default_builtins(true);
  o.skip_environment_import = true;
  o.open_files.set(1, out.file());
  o.open_files.set(2, err.file());
  auto created = Interpreter::create(o);
  EXPECT_TRUE(created.ok());
  (void)(*created)->env.add("PATH", ShellVariable(std::string("/usr/bin:/bin")), ScopeType::Global);
  auto params = (*created)->default_execution_parameters();
  uint8_t status = run_script_text(**created, script, "test", params);
  created->reset();
  return {status, out.text()};
}

TEST(HostSafety, ShellControlBuiltinsLeaveTheHostAlone) {
  const std::string group = std::to_string(::getpgrp());
  struct Case {
    std::string script;
    uint8_t status;
    std::string out;
    bool monitor = false;
  } cases[] = {
      // The shell's own mask and limits reach its programs only.
      {"umask 077; umask; sh -c umask", 0, "0077\n0077\n"},
      {"ulimit -n 64; ulimit -n; sh -c 'ulimit -n'; ulimit -c 0; sh -c 'ulimit -c'", 0, "64\n64\n0\n"},
      // exec runs a child, then ends the shell with its status.
      {"exec sh -c 'exit 3'; echo not reached", 3, ""},
      {"exec ls / >/dev/null", 0, ""},
      {"exec 3>/dev/null; echo kept >&3; echo ok", 0, "ok\n"},
      // Signals aimed at the shell's own pid or group go to the shell.
      {"kill $$; echo not reached", 143, ""},
      {"kill 0; echo not reached", 143, ""},
      {"kill -s HUP -- -" + group + "; echo not reached", 129, ""},
      {"trap 'echo caught' USR1; kill -USR1 $$; trap '' INT; kill -INT $$; echo after", 0, "caught\nafter\n"},
      {"trap 'echo bye' TERM INT; trap -p INT", 0, "trap -- 'echo bye' SIGINT\n"},
      // Nothing stops the host or hands its terminal away.
      {"suspend; echo $?; suspend -f; echo $?", 0, "1\n1\n"},
      // (The job must still run when fg takes it, on a loaded machine and
      // under the sanitizers too.)
      {"sleep 3 & fg %1 >/dev/null; echo $?", 0, "0\n", true},
      {"sh -c 'kill -STOP $$'; bg %1 >/dev/null; wait %1; echo $?", 0, "0\n", true},
      {"sh -c 'kill -STOP $$'; echo $?; jobs | wc -l; kill -9 %1", 0, "147\n1\n"},
  };
  for (const auto& c : cases) {
    HostState before = HostState::now();
    HostRun r = run(c.script, c.monitor);
    HostState after = HostState::now();
    expect_same(before, after, c.script);
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
  }
}

}  // namespace
}  // namespace tolv
