#include "base/child.hpp"
#include "base/detached.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace vorn::base;
using namespace std::chrono_literals;

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  std::string read_all() {
    close_write();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", script};
  return o;
}

// The output of `script`, with standard output and error on one pipe.
std::string run_capture(SpawnOptions o) {
  Pipe p;
  o.fds.push_back({1, p.w});
  o.fds.push_back({2, p.w});
  auto child = spawn(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  if (!child.ok()) return {};
  std::string out = p.read_all();
  EXPECT_TRUE(child->wait().ok());
  return out;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// 'Z' for a zombie, 0 once gone.
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return 0;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

TEST(Child, ExitStatusAndSignalDeath) {
  struct Case {
    const char* script;
    int code, signal, shell_code;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, 0},
      {"exit 3", 3, 0, 3},
      {"kill -TERM $$", 0, SIGTERM, 128 + SIGTERM},
      {"kill -KILL $$", 0, SIGKILL, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto child = spawn(sh(c.script));
    ASSERT_TRUE(child.ok()) << child.error().message;
    pid_t pid = child->pid();
    auto r = child->wait();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.shell_code(), c.shell_code) << c.script;
    EXPECT_EQ(r->aborted, AbortReason::None);
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(Child, StartFailuresAreErrors) {
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto r = spawn(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to start /nonexistent/program: No such file or directory");
  auto bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/dir";
  EXPECT_FALSE(spawn(bad_cwd).ok());
}

TEST(Child, StartFailureWithDescriptorsExhaustedGivesTheRealCause) {
  // With every descriptor taken, the program may start but its handle cannot
  // be opened: the start fails, reports why, and leaves no child behind.
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  int start_errno = 0;
  auto r = spawn(sh("true"), &start_errno);
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(start_errno, EMFILE) << r.error().message;
  EXPECT_LT(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(Child, DescriptorsCwdAndEnvironment) {
  auto o = sh("pwd; echo \"$FOO\"; echo err >&2; ls /proc/self/fd | wc -l");
  o.cwd = "/tmp";
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  // A stray inheritable descriptor of ours must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto out = run_capture(o);
  ::close(stray);
  // Only 0, 1, 2 and the descriptor ls itself opens.
  EXPECT_EQ(out, "/tmp\nbar\nerr\n4\n");
}

TEST(Child, StartsInADirectoryHeldOpenThatHasNoNameLeft) {
  // Both ways of starting: the plain one, and the child's own steps a umask asks for.
  for (bool own_steps : {false, true}) {
    char dir_template[] = "/tmp/child_cwd_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    int held = ::open(dir_template, O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::rmdir(dir_template), 0);
    SpawnOptions o;
    o.program = "/usr/bin/stat";
    o.args = {"stat", "-c", "%h", "."};
    o.cwd_fd = held;
    if (own_steps) o.umask = 022;
    // A removed directory has no links left.
    EXPECT_EQ(run_capture(o), "0\n") << own_steps;
    ::close(held);
  }
}

TEST(Child, SwappedDescriptorMappings) {
  Pipe a, b;
  auto o = sh("echo to-one; echo to-two >&2");
  o.fds = {{1, b.w}, {2, a.w}};
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  a.close_write();
  b.close_write();
  EXPECT_EQ(b.read_all(), "to-one\n");
  EXPECT_EQ(a.read_all(), "to-two\n");
  EXPECT_TRUE(child->wait().ok());
}

TEST(Child, DescriptorKeptAtItsOwnNumberSurvivesTheExec) {
  // Passed through without a copy, though close-on-exec here; both ways of
  // starting (the plain one, and the child's own steps a umask asks for).
  for (bool own_steps : {false, true}) {
    Pipe p;
    const int fd = ::fcntl(p.w, F_DUPFD_CLOEXEC, 20);
    ASSERT_GE(fd, 20);
    // (A shell that reads descriptor numbers of one digit only is not asked to write to it.)
    auto o = sh("echo kept > /proc/self/fd/" + std::to_string(fd) + " && echo closed > /proc/self/fd/" +
                std::to_string(p.w));
    o.fds = {{fd, fd}};
    if (own_steps) o.umask = 022;
    auto child = spawn(o);
    ::close(fd);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(p.read_all(), "kept\n") << own_steps;
    EXPECT_FALSE(child->wait()->status.success()) << own_steps;
  }
}

TEST(Child, SignalStateIsResetForTheChild) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previous);
  auto out = run_capture(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  sigaction(SIGUSR2, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Only the standard signals: the C library's own real-time ones are not ours.
  auto pos = out.find("SigBlk:\t");
  auto ign = out.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  ASSERT_NE(ign, std::string::npos);
  EXPECT_EQ(std::stoull(out.substr(pos + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << out;
  EXPECT_EQ(std::stoull(out.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << out;
}

TEST(Child, CancelKillsTheWholeGroupAndReaps) {
  Pipe p;
  auto o = sh("sleep 30 & echo $!; sleep 30");
  o.setsid = true;
  o.fds = {{1, p.w}};
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  p.close_write();
  std::string line;
  char c;
  while (::read(p.r, &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);

  auto state = std::make_shared<AbortState>();
  AbortToken token(state, std::nullopt);
  std::thread firer([&] {
    std::this_thread::sleep_for(30ms);
    state->abort(AbortReason::Signal);
  });
  pid_t pid = child->pid();
  auto r = child->wait(token);
  firer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->aborted, AbortReason::Signal);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_TRUE(reaped(pid));
  // The background sleep shared the group and died with it.
  char st = 'R';
  for (int i = 0; i < 400 && st != 0 && st != 'Z'; ++i) {
    std::this_thread::sleep_for(5ms);
    st = proc_state(grandchild);
  }
  EXPECT_TRUE(st == 0 || st == 'Z') << st;
}

TEST(Child, DeadlineKillsAndDroppedChildIsReaped) {
  auto child = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child.ok());
  auto r = child->wait(AbortToken::make(20, nullptr));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->aborted, AbortReason::Timeout);
  EXPECT_EQ(r->status.signal, SIGKILL);

  pid_t pid;
  {
    auto dropped = spawn(sh("exec sleep 30"));
    ASSERT_TRUE(dropped.ok());
    pid = dropped->pid();
    EXPECT_FALSE(dropped->try_wait().value().has_value());
  }
  EXPECT_TRUE(reaped(pid));
}

namespace {

// Whether the child behind the handle is gone from our children (reaped by
// someone) rather than running or a zombie.
bool reaped_by_handle(const Child& c) {
  siginfo_t info{};
  return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.handle()), &info,
                  WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

// Polls `check` until it holds; the bound only keeps a failing test from hanging.
template <class Check>
bool holds_within_30s(Check check) {
  for (auto end = std::chrono::steady_clock::now() + 30s; !check();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(Child, WatchedChildrenAreReapedAsTheyEndAndKeepTheirStatus) {
  auto exits = spawn(sh("exit 7"));
  auto killed = spawn(sh("exec sleep 30"));
  auto group = spawn([] {
    auto o = sh("exec sleep 30");
    o.process_group = 0;
    return o;
  }());
  ASSERT_TRUE(exits.ok() && killed.ok() && group.ok());
  for (Child* c : {&*exits, &*killed, &*group}) reap_when_ended(*c);
  ASSERT_TRUE(killed->signal(SIGTERM).ok());
  ASSERT_TRUE(group->signal_group(SIGKILL).ok());
  // Nobody looks at them, yet they leave no zombie behind.
  ASSERT_TRUE(holds_within_30s([&] { return reaped_by_handle(*exits) && reaped_by_handle(*killed) && reaped_by_handle(*group); }));
  for (Child* c : {&*exits, &*killed, &*group}) EXPECT_EQ(proc_state(c->pid()), 0);
  // Each status is still the owner's, whichever way it asks.
  auto exit_status = exits->try_wait();
  ASSERT_TRUE(exit_status.ok() && exit_status->has_value());
  EXPECT_EQ((*exit_status)->code, 7);
  auto killed_status = killed->wait();
  ASSERT_TRUE(killed_status.ok());
  EXPECT_EQ(killed_status->status.signal, SIGTERM);
  // A group whose leader is gone is not signalled again (its id may be reused).
  EXPECT_TRUE(group->signal_group(SIGTERM).ok());
  EXPECT_EQ(group->status()->signal, SIGKILL);

  // The owner may still wait for a watched child itself.
  auto waited = spawn(sh("exit 3"));
  ASSERT_TRUE(waited.ok());
  reap_when_ended(*waited);
  auto w = waited->wait();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->status.code, 3);

  // A watched child dropped while it runs is killed and reaped; its handle's
  // number, free again, serves the next watched child correctly.
  pid_t dropped_pid;
  int dropped_handle;
  {
    auto dropped = spawn(sh("exec sleep 30"));
    ASSERT_TRUE(dropped.ok());
    reap_when_ended(*dropped);
    dropped_pid = dropped->pid();
    dropped_handle = dropped->handle();
  }
  EXPECT_TRUE(reaped(dropped_pid));
  auto next = spawn(sh("exit 4"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->handle(), dropped_handle);
  reap_when_ended(*next);
  ASSERT_TRUE(holds_within_30s([&] { return reaped_by_handle(*next); }));
  EXPECT_EQ(next->try_wait().value()->code, 4);
}

TEST(Child, WatchedChildHandedToTheKeeperRunsOnAndIsReaped) {
  Pipe in, out;
  auto o = sh("read x; echo finished");
  o.fds.push_back({0, in.r});
  o.fds.push_back({1, out.w});
  auto child = spawn(o);
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  reap_when_ended(*child);
  keep_running_detached(std::move(*child));
  // Still running: the keeper took it rather than ending it.
  EXPECT_EQ(::write(in.w, "go\n", 3), 3);
  in.close_write();
  EXPECT_EQ(out.read_all(), "finished\n");
  EXPECT_TRUE(holds_within_30s([&] { return proc_state(pid) == 0; }));
}

TEST(Child, StopsAreSeenAndTheHandleOutlivesThem) {
  // Both ways of starting (the plain one, and the child's own steps a umask
  // asks for, which get the handle with the start): a child that stops
  // itself is reported stopped, and once continued is waited for to its end
  // through the same handle.
  for (bool own_steps : {false, true}) {
    auto o = sh("kill -STOP $$; exit 7");
    if (own_steps) o.umask = 022;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << own_steps;
    EXPECT_GE(child->handle(), 0) << own_steps;
    EXPECT_EQ(::fcntl(child->handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << own_steps;
    auto stopped = child->wait_or_stop({}, 5);
    ASSERT_TRUE(stopped.ok()) << own_steps;
    EXPECT_EQ(stopped->stop_signal, SIGSTOP) << own_steps;
    ASSERT_TRUE(child->signal(SIGCONT).ok());
    auto ended = child->wait_or_stop({}, 5);
    ASSERT_TRUE(ended.ok()) << own_steps;
    EXPECT_FALSE(ended->stopped()) << own_steps;
    EXPECT_EQ(ended->status.code, 7) << own_steps;
  }
}
