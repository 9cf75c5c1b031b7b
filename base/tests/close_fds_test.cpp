#include "base/platform/close_fds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

using vorn::base::platform::close_descriptors_from;

namespace {

// Makes the kernel answer close_range with ENOSYS, as an older kernel or a
// container's system-call filter does.
bool refuse_close_range() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// In a child: opens descriptors here and there (one far up), closes from
// `first` keeping one, and reports by its status which are still open.
int run_child(bool filtered, bool no_proc) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (filtered && !refuse_close_range()) ::_exit(90);
    if (filtered && ::syscall(SYS_close_range, 1000U, 1000U, 0U) == 0) ::_exit(91);
    int fds[40];
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
    const int far = ::fcntl(fds[0], F_DUPFD, 900);
    const int first = fds[10], keep = fds[20];
    if (no_proc) {
      // Without /proc to list, every number up to the limit is tried.
      struct rlimit r{1000, 1000};
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        ::_exit(92);
    }
    close_descriptors_from(first, keep);
    auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    bool ok = open(0) && open(fds[9]) && open(keep) && !open(first) && !open(fds[21]) && !open(fds[39]) &&
              !open(far);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(CloseDescriptors, ClosesAllButTheKeptOneWithOrWithoutRangeClose) {
  EXPECT_EQ(run_child(false, false), 0);
  int filtered = run_child(true, false);
  if (filtered == 90) GTEST_SKIP() << "no system-call filter here";
  EXPECT_EQ(filtered, 0);
  int bare = run_child(true, true);
  if (bare != 92) {
    EXPECT_EQ(bare, 0);
  }
}
