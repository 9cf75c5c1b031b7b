#pragma once
// Programs that outlive the shell that started them. A command's background
// program keeps running when its interpreter goes, as a shell's does when
// the shell exits: it belongs to nobody from then on. Being our child, it is
// still reaped here once it ends (a child nobody waits for stays a zombie of
// the host), by one process-wide thread that holds nothing else of it. The
// output pipe such a program may still write to is read and thrown away
// until its last writer closes it, so that a program that logs does not die
// of a pipe closed under it.
//
// The same thread reaps the background programs of shells that still hold
// them (reap_when_ended) as each ends, as a shell reaps its children
// when they end: the status waits for the Child, so `wait` and `jobs` later
// give what they would have given. The host's signal dispositions and mask
// stay untouched: the thread only watches process handles.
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
// Has the keeper reap `child` as soon as it ends, while its owner keeps it:
// the status waits for the Child, whose next look (try_wait, wait, status
// queries) gives exactly what it would have given had it reaped the child
// itself. For a background program nobody may look at for a while. Once per
// child; past the limit (kMaxWatched) it is left to its owner.
void reap_when_ended(const Child& child);

inline constexpr size_t kMaxWatched = 16384;

// For a Child about to close its handle: the keeper lets go of it first, so
// that a reused descriptor number is never waited on.
void stop_reaping_when_ended(int handle);

// The keeper's reap of a watched child (defined with Child): through the
// handle only, never by a process id that may be reused; the status is
// kept for the Child that holds `handle`. False when its owner reaped it
// first, it still runs, or the system cannot wait on handles.
bool reap_for_owner(int handle, pid_t pid);

namespace detail {
// For fork_whole_process (base/child.hpp): the registry of started children
// held across the fork; the copy starts an empty one.
void hold_children_for_fork();
void release_children_after_fork(bool in_copy);
}  // namespace detail

}  // namespace vorn::base
