#pragma once
// The system's process list as the kernel reports it, and signals that reach
// a recorded process only while it is still the same process: a pid is
// compared with its recorded start time through a process handle, so a pid
// that was reused in between is never hit.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::base::platform {

struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t start = 0;  // start time in clock ticks since boot
  char state = '?';    // 'R', 'S', 'Z' (ended, not yet reaped), ...
};

std::optional<ProcessStat> read_process_stat(pid_t pid);
// Every process that can be read now, in no particular order.
std::vector<ProcessStat> list_processes();

// Sends `sig` to `pid` when it still started at `start`; false when the
// process is gone or is another one now. Never signals the calling process.
bool signal_if_same(pid_t pid, uint64_t start, int sig);

}  // namespace vorn::base::platform
