/*
 * Checks that a container holds on to programs that have left their session, and what becomes of
 * them when it is ended or let go. Each test makes a container, has a shell in it leave a detached
 * sleep behind, then calls either kill or release and looks at the container's path, the sleep's
 * fate and a later spawn for the same container. Where no container can be made, the tests skip.
 * The sleep is no child of the test, so its end is seen by polling the process table, not by
 * waiting.
 */
#include "base/platform/process_container.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/child.hpp"
#include "base/platform/process_table.hpp"

using namespace vorn::base;
using platform::ProcessContainer;
using namespace std::chrono_literals;

namespace {

// Starts a shell in `c` that leaves a program in a session of its own
// (re-parented once the shell ends) and ends; the program's pid.
pid_t leave_detached_program(const std::shared_ptr<ProcessContainer>& c) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  SpawnOptions o;
  o.program = "/bin/sh";
  // The sleep's output goes to /dev/null so that it does not hold the pipe open; otherwise the
  // read below would last as long as the sleep.
  o.args = {"sh", "-c", "setsid /bin/sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"};
  o.fds.push_back({1, fds[1]});
  o.container = c;
  auto child = spawn(o);
  ::close(fds[1]);
  // Reading ends once no write end is left, which is why the parent's copy is closed first. A
  // failed spawn then gives end of file at once.
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (!child.ok()) return -1;
  (void)child->wait();
  return std::atoi(out.c_str());
}

std::string cgroup_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // The unified hierarchy's line has the form 0::/some/path; the three characters before the
    // path are dropped.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A process counts as gone when it has no identity, cannot be read, or reads as exited.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (platform::identity_of(pid) && platform::read_process(pid) && !platform::read_process(pid)->exited()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(ProcessContainer, EndingItEndsProgramsThatLeftTheirSession) {
  auto c = ProcessContainer::create();
  if (!c) GTEST_SKIP() << "no cgroup can be made here";
  pid_t detached = leave_detached_program(c);
  ASSERT_GT(detached, 0);
  ASSERT_NE(platform::read_process(detached), std::nullopt);
  EXPECT_EQ(c->pids(), std::vector<pid_t>{detached});
  c->kill(5s);
  EXPECT_TRUE(gone_within(detached, 10s));
  EXPECT_FALSE(exists(c->path()));
  // Nothing starts for a container that has been ended.
  SpawnOptions o;
  o.program = "/bin/true";
  o.container = c;
  int error_number = 0;
  auto refused = spawn(o, &error_number);
  EXPECT_FALSE(refused.ok());
}

TEST(ProcessContainer, ReleasingItLeavesItsProgramsRunningInTheHostsCgroup) {
  auto c = ProcessContainer::create();
  if (!c) GTEST_SKIP() << "no cgroup can be made here";
  pid_t detached = leave_detached_program(c);
  ASSERT_GT(detached, 0);
  c->release();
  EXPECT_FALSE(exists(c->path()));
  EXPECT_EQ(cgroup_of(detached), cgroup_of(::getpid()));
  // Programs started for it from now on start outside.
  SpawnOptions o;
  o.program = "/bin/true";
  o.container = c;
  auto later = spawn(o);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->wait().ok());
  // Ended through its handle: the program is ours, its pid alone is not.
  int handle = static_cast<int>(::syscall(SYS_pidfd_open, detached, 0));
  ASSERT_GE(handle, 0);
  ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
  ::close(handle);
  EXPECT_TRUE(gone_within(detached, 10s));
}
