#pragma once
// Programs that outlive the shell that started them. A command's background
// program keeps running when its interpreter goes, as a shell's does when
// the shell exits: it belongs to nobody from then on. Being our child, it is
// still reaped here once it ends (a child nobody waits for stays a zombie of
// the host), by one process-wide thread that holds nothing else of it. The
// output pipe such a program may still write to is read and thrown away
// until its last writer closes it, so that a program that logs does not die
// of a pipe closed under it.
#include "base/child.hpp"

namespace vorn::base {

// Takes over a child that still runs; it is reaped when it ends. Past the
// keeper's limit (kMaxDetached) the child is ended instead, as a Child that
// is dropped is.
void keep_running_detached(Child child);

// Takes over the read end of a pipe: its data is discarded until every
// writer has closed it, then it is closed. Past the limit it is closed now.
void discard_until_closed(int read_fd);

inline constexpr size_t kMaxDetached = 1024;

}  // namespace vorn::base
