// Programs started by the `tolv` runner: each leads a session of its own
// (read back from /proc), and nothing is left behind, neither a running
// process nor a zombie, once the runner has ended. The test process makes
// itself the reaper of orphans, so anything the runner leaves ends up here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_tree.hpp"

#ifdef TOLV_RUNNER_PATH

namespace {

namespace fs = std::filesystem;

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};

std::optional<ProcStat> read_stat(const std::string& path) {
  // A process may end while its stat file is read: that reads as no process.
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.pid = std::stoi(text);
  std::istringstream rest(text.substr(close + 2));
  rest >> s.state >> s.ppid >> s.pgrp >> s.session;
  return s;
}

// Every process whose parent is this test process.
std::vector<ProcStat> our_children() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = read_stat(e.path().string() + "/stat"); s && s->ppid == ::getpid()) out.push_back(*s);
  }
  return out;
}

// Starts the runner on `script`; its standard output is *out_fd. `env`, when given, is the
// runner's whole environment; otherwise it inherits the test's.
pid_t start_tolv(const std::string& script, int* out_fd, const std::vector<std::string>* env = nullptr) {
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::execle(TOLV_RUNNER_PATH, "tolv", "-c", script.c_str(), static_cast<char*>(nullptr),
             env ? envp.data() : environ);
    ::_exit(127);
  }
  ::close(out[1]);
  *out_fd = out[0];
  return pid;
}

pid_t start_tolv(const std::string& script, int* out_fd, const std::vector<std::string>& env) {
  return start_tolv(script, out_fd, &env);
}

// Reads the runner's standard output to its end, then reaps it (its wait status to
// *status_out when given).
std::string finish_tolv(pid_t pid, int out, int* status_out) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status_out) *status_out = status;
  return text;
}

// Runs the runner to its end and returns its standard output (and its wait status).
std::string run_tolv(const std::string& script, const std::vector<std::string>& env, int* status_out) {
  int out = -1;
  pid_t pid = start_tolv(script, &out, env);
  return finish_tolv(pid, out, status_out);
}

// Runs the runner to its end and returns its standard output.
std::string run_tolv(const std::string& script) {
  int out = -1;
  pid_t pid = start_tolv(script, &out);
  return finish_tolv(pid, out, nullptr);
}

// Waits a little for stragglers, reaps what has ended, and returns what
// still runs (killing it, so one failure does not leak into the next).
std::vector<ProcStat> leftovers() {
  std::vector<ProcStat> alive;
  for (int attempt = 0; attempt < 50; ++attempt) {
    alive.clear();
    for (const auto& c : our_children()) {
      if (c.state == 'Z') {
        ::waitpid(c.pid, nullptr, 0);
      } else {
        alive.push_back(c);
      }
    }
    if (alive.empty()) return alive;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& c : alive) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
  }
  return alive;
}

class ProcessHygiene : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ProcessHygiene, ProgramsLeadTheirOwnSessionAndGroup) {
  // Each member of a pipeline, and a program in a command substitution.
  std::string out = run_tolv(
      "/bin/cat /proc/self/stat; /bin/cat /proc/self/stat | /bin/cat; x=$(/bin/cat /proc/self/stat); echo \"$x\"");
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    auto close = line.rfind(')');
    ASSERT_NE(close, std::string::npos) << line;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    pid_t pid = std::stoi(line);
    EXPECT_EQ(pgrp, pid) << line;
    EXPECT_EQ(session, pid) << line;
    EXPECT_NE(session, ::getsid(0)) << line;
    ++seen;
  }
  EXPECT_EQ(seen, 3) << out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProcessHygiene, NothingIsLeftBehind) {
  const char* scripts[] = {
      "/bin/true; /bin/false; /usr/bin/seq 100000 | /usr/bin/head -1",
      "/bin/sleep 0.5 & echo started",
      "/bin/sh -c 'kill -STOP $$'; echo \"stopped $?\"",
      "x=$(/bin/sleep 0.1; echo done); echo $x",
      "/bin/cat <(/usr/bin/seq 3) >/dev/null; /bin/true > >(/bin/cat)",
      "/usr/bin/yes | /usr/bin/head -1",
      "f() { /bin/sleep 0.5; }; f & g() { /bin/sleep 0.5 | /bin/cat; }; g & echo both",
  };
  for (const char* script : scripts) {
    run_tolv(script);
    auto left = leftovers();
    EXPECT_TRUE(left.empty()) << script << ": " << left.size() << " process(es) left, first pid "
                              << (left.empty() ? 0 : left.front().pid);
  }
}

TEST_F(ProcessHygiene, EndingSignalsTakeTheStartedGroupsAlong) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int out = -1;
    pid_t runner = start_tolv("/bin/sleep 30 & echo started; /bin/sleep 30 | /bin/cat", &out);
    char buf[16] = {};
    ASSERT_GT(::read(out, buf, sizeof buf - 1), 0);
    ::close(out);
    // Wait until the runner has started all three programs.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int started = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto st = read_stat(e.path().string() + "/stat");
        if (st && st->ppid == runner) ++started;
      }
      if (started >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::kill(runner, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
    auto left = leftovers();
    EXPECT_TRUE(left.empty()) << "signal " << sig << ": " << left.size() << " process(es) left";
  }
}

// The runner on `script` with its standard input and output on pipes of ours.
struct PipedRunner {
  pid_t pid = -1;
  int in = -1;   // we write its standard input
  int out = -1;  // we read its standard output
  std::string text;

  explicit PipedRunner(const std::string& script) {
    int i[2], o[2];
    EXPECT_EQ(::pipe2(i, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      ::execl(TOLV_RUNNER_PATH, "tolv", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Our copy of the read end stays open: writing never fails, even once
    // the reader is gone.
    in_reader = i[0];
    in = i[1];
    ::close(o[1]);
    out = o[0];
  }
  ~PipedRunner() {
    if (in >= 0) ::close(in);
    ::close(in_reader);
    ::close(out);
  }

  // Reads until the output holds `want` or ends.
  bool read_until(const std::string& want) {
    char buf[256];
    while (text.find(want) == std::string::npos) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Like read_until, but gives up after `ms` milliseconds without output.
  bool read_until_within(const std::string& want, int ms) {
    char buf[256];
    while (text.find(want) == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return false;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void finish_input(const std::string& line) {
    EXPECT_EQ(::write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in);
    in = -1;
  }
  int wait_status() {
    read_until("\x01never");  // to the end of the output
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }

 private:
  int in_reader = -1;
};

// Waits until `parent` has started a process running `program`.
void wait_for_child_of(pid_t parent, const std::string& program) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto st = read_stat(e.path().string() + "/stat");
      if (!st || st->ppid != parent) continue;
      std::ifstream comm(e.path().string() + "/comm");
      std::string c;
      std::getline(comm, c);
      if (c == program) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no " << program << " started";
}

// Waits until the runner has taken `sig` (it is no longer pending for it).
void wait_until_taken(pid_t pid, int sig) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) != 0) continue;
      uint64_t bits = std::stoull(line.substr(7), nullptr, 16);
      if (!((bits >> (sig - 1)) & 1)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "signal " << sig << " still pending";
}

// A signal the script traps runs the trap once the foreground program has
// ended (the program is not signalled), and the script goes on or exits
// as the trap says; an ignored signal changes nothing.
TEST_F(ProcessHygiene, TrappedSignalsRunTheScriptsTrap) {
  struct Case {
    int sig;
    const char* script;
    const char* output;
    int exit_status;
  } cases[] = {
      {SIGTERM, "trap 'echo got; exit 3' TERM; echo started; /bin/cat; while :; do :; done", "started\nx\ngot\n", 3},
      {SIGHUP, "trap 'echo got; t=1' HUP; echo started; /bin/cat; until [ \"$t\" ]; do :; done; echo after",
       "started\nx\ngot\nafter\n", 0},
      {SIGINT, "trap 'echo got $?; exit' INT; echo started; /bin/cat; while :; do :; done", "started\nx\ngot 0\n", 0},
      {SIGTERM, "trap '' TERM; echo started; /bin/cat; echo after", "started\nx\nafter\n", 0},
  };
  for (const auto& c : cases) {
    PipedRunner r(c.script);
    ASSERT_TRUE(r.read_until("started\n")) << c.script;
    wait_for_child_of(r.pid, "cat");
    ASSERT_EQ(::kill(r.pid, c.sig), 0);
    wait_until_taken(r.pid, c.sig);
    r.finish_input("x\n");
    int status = r.wait_status();
    EXPECT_EQ(r.text, c.output) << c.script;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << c.script << ": status " << status;
    EXPECT_TRUE(leftovers().empty()) << c.script;
  }
}

// An untrapped ending signal that a command sends to the runner ends it before the next command
// starts, however long the watching thread is kept from taking it (held back on purpose here):
// the runner dies by the signal, as a shell does, and runs nothing more.
TEST_F(ProcessHygiene, AnUntrappedSignalEndsTheRunnerBeforeTheNextCommand) {
  struct Case {
    int sig;
    const char* script;
    const char* output;
  } cases[] = {
      {SIGUSR1,
       "trap 'echo T' USR1; /bin/sh -c 'kill -USR1 $PPID'; echo after; trap - USR1; "
       "/bin/sh -c 'kill -USR1 $PPID'; echo not reached",
       "T\nafter\n"},
      {SIGTERM, "echo a; /bin/sh -c 'kill -TERM $PPID'; echo not reached", "a\n"},
      {SIGHUP, "f() { /bin/sh -c 'kill -HUP $PPID'; echo not reached; }; f; echo nor this", ""},
      {SIGALRM, "for i in 1 2; do /bin/sh -c 'kill -ALRM $PPID'; echo \"not reached $i\"; done", ""},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string out = run_tolv(c.script, {"PATH=/usr/bin:/bin", "TOLV_TEST_WATCH_DELAY_MS=300"}, &status);
    EXPECT_EQ(out, c.output) << c.script;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.script << ": status " << status;
    EXPECT_TRUE(leftovers().empty()) << c.script;
  }
}

// The kill builtin aimed at the runner's own pid with no trap for the signal: the EXIT trap runs
// (it cannot change the ending), then the runner dies by the signal.
TEST_F(ProcessHygiene, KillOfItsOwnPidEndsTheRunnerByTheSignalAfterTheExitTrap) {
  struct Case {
    int sig;
    const char* script;
    const char* output;
  } cases[] = {
      {SIGTERM, "trap 'echo exit trap' EXIT; echo a; kill -TERM $$; echo not reached", "a\nexit trap\n"},
      {SIGUSR1, "trap 'echo \"trap $?\"; exit 3' EXIT; false; kill -USR1 $$", "trap 0\n"},
      {SIGHUP, "f() { kill -HUP $$; echo not reached; }; trap 'echo in trap' EXIT; f", "in trap\n"},
      {SIGTERM, "kill $$; echo not reached", ""},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string out = run_tolv(c.script, {"PATH=/usr/bin:/bin"}, &status);
    EXPECT_EQ(out, c.output) << c.script;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.script << ": status " << status;
  }
}

// `wait` is cut short by a trapped signal: it returns 128 + the signal, the
// trap runs, and the job keeps running. A signal that comes before `wait`
// has begun runs the trap too; it is sent again until one finds it waiting.
TEST_F(ProcessHygiene, TrappedSignalEndsWait) {
  PipedRunner r("trap 'echo got' INT; /bin/sleep 60 & echo started; wait; echo \"wait $?\"; kill $!; echo killed");
  ASSERT_TRUE(r.read_until("started\n"));
  bool ended = false;
  for (int attempt = 0; attempt < 50 && !ended; ++attempt) {
    ASSERT_EQ(::kill(r.pid, SIGINT), 0);
    ended = r.read_until_within("wait ", 200);
  }
  int status = r.wait_status();
  EXPECT_NE(r.text.find("got\nwait 130\nkilled\n"), std::string::npos) << r.text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(leftovers().empty());
}

// Opens the FIFO at `path` for writing once a reader has it open (a generous
// bound for a loaded machine) and writes `line`; false when no reader came.
bool write_to_reader(const std::string& path, const std::string& line) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      return ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The text of the file at `path` once it holds a whole line (within a
// generous bound); empty when it never did.
std::string wait_for_line(const std::string& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty() && text.str().back() == '\n') return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Background work outlives the script, as a forked shell's job does: the
// runner ends at once with the script's status while the job still waits on
// a FIFO, and the job goes on once the FIFO is written.
TEST_F(ProcessHygiene, BackgroundWorkOutlivesTheScript) {
  vorn::base::testing::TempTree dir;
  const std::string fifo = dir / "go", out = dir / "out";
  const std::string job = "read line < " + fifo + "; echo \"$line\" > " + out;
  const std::string forms[] = {
      "(" + job + ") & exit 3",
      "f() { " + job + "; }; f & exit 3",
      "{ " + job + "; } & exit 3",
      "while :; do " + job + "; break; done & exit 3",
      "echo | { " + job + "; } & exit 3",
      "/bin/sh -c '" + job + "' & exit 3",
  };
  for (const auto& script : forms) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int stdout_fd = -1;
    pid_t runner = start_tolv(script, &stdout_fd);
    ::close(stdout_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << script << ": status " << status;
    EXPECT_TRUE(write_to_reader(fifo, "go\n")) << script;
    EXPECT_EQ(wait_for_line(out), "go\n") << script;
    EXPECT_TRUE(leftovers().empty()) << script;
    ::unlink(fifo.c_str());
    ::unlink(out.c_str());
  }
}

// A background job holds the output pipe it was given: the caller reading
// the runner's output sees the job's lines after the runner has ended.
TEST_F(ProcessHygiene, BackgroundWorkHoldsTheOutputPipe) {
  vorn::base::testing::TempTree dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PipedRunner r("(read line < " + fifo + "; echo \"got $line\") & echo started");
  ASSERT_TRUE(r.read_until("started\n"));
  int status = 0;
  ASSERT_EQ(::waitpid(r.pid, &status, 0), r.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(write_to_reader(fifo, "go\n"));
  r.read_until("\x01never");  // to the end of the output
  EXPECT_EQ(r.text, "started\ngot go\n");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace

#endif  // TOLV_RUNNER_PATH
