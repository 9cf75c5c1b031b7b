#pragma once
// A container for the programs of one run that no program can leave: a
// process that starts a session of its own, daemonizes or is re-parented to
// init stays inside, so ending the container ends every program the run
// started, however it detached. On Linux a container is a cgroup (version 2)
// created under the host's own cgroup (which must be writable: root, or a
// delegated subtree), in one directory per host process; a program enters
// it between fork and exec, and the container is ended with `cgroup.kill`.
// The host process itself never moves. Where no cgroup can be made,
// `create` gives nothing and the caller keeps to sessions and process
// groups.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vorn::base::platform {

class ProcessContainer {
 public:
  // A new, empty container; nothing where the machine does not allow one
  // (or an earlier program could not be put into one).
  static std::shared_ptr<ProcessContainer> create();
  // Releases the container when it is still open (see release()).
  ~ProcessContainer();
  ProcessContainer(const ProcessContainer&) = delete;
  ProcessContainer& operator=(const ProcessContainer&) = delete;

  // Held while a program is started: `procs_fd` (when not -1) is the
  // descriptor a child writes "0" to, between fork and exec, to enter the
  // container. `refused`: the container has been ended, and nothing may
  // start for it any more. Neither set: the container was released, and the
  // program starts outside it.
  struct Entry {
    std::shared_lock<std::shared_mutex> lock;
    int procs_fd = -1;
    bool refused = false;
  };
  Entry enter();

  // The processes in the container now.
  std::vector<pid_t> pids() const;

  // SIGKILL to every process inside (and to those it forks meanwhile);
  // from now on no program enters. Waits up to `wait` for them to be gone,
  // then removes the container.
  void kill(std::chrono::milliseconds wait);
  // The run settled: programs still running inside (background programs)
  // go back to the host's own cgroup, to live on as they would without a
  // container, and the container is removed. Programs started for it later
  // start outside.
  void release();

  // The container's directory (for tests and messages).
  const std::string& path() const { return dir_; }

  // Called when a program could not enter a container: none is made from
  // now on.
  static void disable();
  // The directory that holds this host's containers, whether made yet or
  // not; empty where containers cannot be made here. The host's watcher
  // ends and removes it when the host is gone.
  static const std::string& host_directory();

 private:
  ProcessContainer() = default;
  enum class State { Open, Released, Killed };
  void remove_directory();

  mutable std::shared_mutex mutex_;  // held shared while a program enters
  State state_ = State::Open;
  std::mutex remove_mutex_;
  bool removed_ = false;
  std::string dir_;
  int procs_fd_ = -1;
};

}  // namespace vorn::base::platform
