#pragma once
// Process handles: a descriptor per child that becomes readable when the
// child ends, so waits can sit in poll() beside other descriptors, and that
// signals exactly that process even after its pid is reused. Never a SIGCHLD
// handler and never a wait for "any child": the host owns both.
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/result.hpp"

namespace vorn::base::platform {

struct ChildExit {
  int code = 0;    // exit code when `signal` is 0
  int signal = 0;  // terminating signal, or 0
  bool core_dumped = false;
};

// A close-on-exec handle for the child `pid` (which must not be reaped yet).
// On failure `error_number`, when given, receives the system's error code.
Result<int> open_process_handle(pid_t pid, int* error_number = nullptr);
// Sends `sig` to the process behind `handle`; ESRCH-like "already gone" is
// success.
Status signal_process_handle(int handle, int sig);
// Reaps the child behind `handle`; with `block` false, nothing when it still
// runs. Where the system cannot wait on a handle the wait goes by `pid`; a
// `pid` <= 0 makes that a failure instead.
Result<std::optional<ChildExit>> reap_process_handle(int handle, pid_t pid, bool block);
// The signal that stopped the child behind `handle` since the last call
// (consuming that report), nothing while it runs or after it ended. The child
// is never reaped here.
Result<std::optional<int>> poll_process_stop(int handle, pid_t pid);
// How many times, in this process, a child was seen to end (reaped above) or
// to stop. A process that has heard from no child since it last looked can
// have been sent no signal by one that it waited for.
uint64_t child_state_changes();

}  // namespace vorn::base::platform
