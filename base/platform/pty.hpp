#pragma once
// Pseudo-terminal pairs: the controlling side that the engine reads and
// writes, and the follower side that becomes a child's terminal (started
// with base::spawn, setsid and controlling_terminal). Both descriptors are
// close-on-exec and owned by the caller.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vorn::base::platform {

struct PtyPair {
  int controller = -1;
  int follower = -1;
};

// A new pair whose window is `cols` x `rows` (pixel sizes zero).
Result<PtyPair> open_pty(uint16_t cols, uint16_t rows);
Status resize_pty(int controller, uint16_t cols, uint16_t rows);
// The terminal's foreground process group, when it has one.
std::optional<pid_t> pty_foreground_group(int controller);

}  // namespace vorn::base::platform
