#pragma once
// A watcher that ends the programs of runs in progress when the host dies in
// a way that runs no clean-up of ours (a signal without a handler, SIGKILL).
// A program started by a run gets a parent-death signal, but the programs it
// starts in turn do not; they would be left to init. The watcher is a small
// process that is not the host's child (it is started by a double fork, in a
// session of its own): it holds the read end of a pipe whose only writer is
// the host, so end of file on it means the host is gone, however it ended.
// It then kills every process in the session or process group of each root
// still registered (started no earlier than that root) and their
// descendants, through process handles after a start-time check, never pid 1,
// the host, its group or session leader, or the host's ancestors.
//
// It also ends the host's process containers (process_container.hpp) that
// are still there, the containers of runs in progress, and removes them.
//
// Only roots of runs in progress are registered, and a run that ends removes
// its own, so programs meant to outlive a run (background jobs) are never
// touched. When the watcher cannot be started, nothing is registered and
// nothing fails.
#include "base/platform/process_table.hpp"

namespace vorn::base::platform {

// Registers a root; the watcher starts on the first call.
void watch_with_host(const ProcessIdentity& root);
// Starts the watcher (when it has not started yet) for the host's process
// containers alone: their directory goes when the host goes.
void watch_containers_with_host();
// Takes back a registration (nothing when the watcher never started).
void unwatch_with_host(const ProcessIdentity& root);

}  // namespace vorn::base::platform
