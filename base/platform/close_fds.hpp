#pragma once

namespace vorn::base::platform {

// Closes every descriptor numbered `first` or above except `keep` (-1 keeps
// none). Safe between fork (or a child sharing memory) and exec: system
// calls only, no allocation, a few kilobytes of stack. Where the kernel
// refuses a range close (an older kernel, a system-call filter), the open
// descriptors are listed from /proc, and failing that every number up to the
// descriptor limit is closed.
void close_descriptors_from(int first, int keep) noexcept;

}  // namespace vorn::base::platform
