/*
 * Opens, signals and waits on processes through pidfds, which keep naming the same process even if
 * its pid is reused. The exit wait and the stop wait each try waitid on the pidfd first; where
 * that fails with EINVAL, they use the pid from then on, each by its own static flag. Both add to
 * one shared counter when they collect a change, so a reader can notice that some child changed
 * state without waiting itself.
 */
#include "base/platform/process_handle.hpp"

#include "base/errno_text.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace vorn::base::platform {

namespace {

// waitid's id type for a pidfd (P_PIDFD, which older C libraries do not name).
constexpr int kPidfdIdType = 3;

std::atomic<uint64_t> g_child_state_changes{0};

}  // namespace

uint64_t child_state_changes() { return g_child_state_changes.load(std::memory_order_acquire); }

// On success the caller must close the descriptor; error_number is written only on failure.
Result<int> open_process_handle(pid_t pid, int* error_number) {
  // pidfd descriptors are always close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    int e = errno;
    if (error_number) *error_number = e;
    return fail(errno_text("pidfd_open", e));
  }
  return static_cast<int>(fd);
}

Status signal_process_handle(int handle, int sig) {
  if (::syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) == 0) return {};
  // A process that has already ended counts as signalled, so signal_if_same can return true though
  // nothing was delivered.
  if (errno == ESRCH) return {};
  return fail(errno_text("pidfd_send_signal", errno));
}

Result<std::optional<ChildExit>> reap_process_handle(int handle, pid_t pid, bool block) {
  // P_PIDFD needs a newer kernel than pidfd_open.
  static std::atomic<bool> pidfd_wait{true};
  for (;;) {
    if (!pidfd_wait && pid <= 0) return fail("waitid: process handles cannot be waited for here");
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int options = WEXITED | (block ? 0 : WNOHANG);
    int rc = pidfd_wait ? ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(handle), &info, options)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    if (rc != 0) {
      if (errno == EINTR) continue;
      // The flag is cleared before the retry, so a second EINVAL is returned as an error instead
      // of looping.
      if (errno == EINVAL && pidfd_wait) {
        pidfd_wait = false;
        continue;
      }
      return fail(errno_text("waitid", errno));
    }
    if (info.si_pid == 0) return std::optional<ChildExit>{};
    ChildExit e;
    // si_status holds an exit code or a signal number depending on si_code: exit(3) gives code 3,
    // while a SIGSEGV with a core dump gives signal 11 and core_dumped.
    switch (info.si_code) {
      case CLD_EXITED: e.code = info.si_status; break;
      case CLD_DUMPED: e.core_dumped = true; [[fallthrough]];
      case CLD_KILLED: e.signal = info.si_status; break;
      default: e.code = info.si_status; break;
    }
    g_child_state_changes.fetch_add(1, std::memory_order_acq_rel);
    return std::optional<ChildExit>{e};
  }
}

// Without WEXITED an exit stays for reap_process_handle to collect; a stop is consumed, so a
// repeated poll does not report it again.
Result<std::optional<int>> poll_process_stop(int handle, pid_t pid) {
  static std::atomic<bool> pidfd_wait{true};
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int options = WSTOPPED | WNOHANG;
    int rc = pidfd_wait ? ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(handle), &info, options)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    if (rc != 0) {
      if (errno == EINTR) continue;
      // An ended child no longer counts for a wait on stops alone.
      if (errno == ECHILD) return std::optional<int>{};
      if (errno == EINVAL && pidfd_wait) {
        pidfd_wait = false;
        continue;
      }
      return fail(errno_text("waitid", errno));
    }
    if (info.si_pid == 0) return std::optional<int>{};
    if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
      g_child_state_changes.fetch_add(1, std::memory_order_acq_rel);
      return std::optional<int>{info.si_status};
    }
    return std::optional<int>{};
  }
}

}  // namespace vorn::base::platform
