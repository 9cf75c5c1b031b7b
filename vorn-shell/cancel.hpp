#pragma once
// Cancellation of a run and the ending of its processes. A run records every
// program it starts (each leads a session of its own); when the run is
// cancelled, exactly those sessions and process groups, and the verified
// descendants of their members, are signalled. Other sessions, terminals and
// the host's own children are never touched, and every signal goes through a
// process handle after a start-time check, never to a bare pid or group id.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/abort.hpp"
#include "base/platform/process_container.hpp"
#include "base/platform/process_table.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {
class Interpreter;
}

namespace vorn::shell {

using base::platform::ProcessIdentity;

class RunProcesses final : public tolv::SpawnWatch {
 public:
  ~RunProcesses() override;
  void started(pid_t pid) override;
  // Once contain() was called: the run's container, made when its first
  // program starts (nothing where the machine allows none).
  std::shared_ptr<base::platform::ProcessContainer> container() override;
  // The run's programs go into a container of their own, which no program
  // leaves by starting a session or daemonizing: ending the run ends them
  // all (end_container), however they detached.
  void contain();
  // Kills everything in the container and removes it; `wait` bounds the wait
  // for the killed programs to go. From now on no program of the run starts.
  void end_container(std::chrono::milliseconds wait) const;
  // The run settled without being cancelled: its background programs leave
  // the container, to live on as they would without one, and it is removed.
  void release_container() const;
  // Adds a process that belongs to the run (a job's program, say).
  void add(ProcessIdentity identity);

  // While the run is in progress, its recorded programs (those recorded
  // from now on too) are registered with the host's watcher, so that their
  // sessions and groups end should the host die. stop_host_watch takes them
  // all back: what a finished run leaves behind (background jobs) outlives
  // the host.
  void start_host_watch();
  void stop_host_watch();

  // The live processes of the run: every recorded program's session and
  // process group members, their descendants, and the container's processes.
  std::vector<base::platform::ProcessStat> members() const;
  // Signals every member; returns how many were signalled.
  size_t signal_all(int sig) const;
  size_t recorded() const;

 private:
  void prune_locked();
  mutable std::mutex mutex_;
  std::vector<ProcessIdentity> roots_;
  size_t prune_at_ = 64;
  bool host_watch_ = false;
  bool contain_ = false;
  bool container_tried_ = false;
  std::shared_ptr<base::platform::ProcessContainer> container_;
};

// Records a start in two places: the run's own list and an outer watch.
class ChainedSpawnWatch final : public tolv::SpawnWatch {
 public:
  ChainedSpawnWatch(std::shared_ptr<tolv::SpawnWatch> first, std::shared_ptr<tolv::SpawnWatch> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void started(pid_t pid) override {
    if (first_) first_->started(pid);
    if (second_) second_->started(pid);
  }
  std::shared_ptr<base::platform::ProcessContainer> container() override {
    auto c = first_ ? first_->container() : nullptr;
    return c || !second_ ? c : second_->container();
  }

 private:
  std::shared_ptr<tolv::SpawnWatch> first_, second_;
};

// SIGTERM, 75 ms, SIGKILL, 150 ms, SIGKILL; every pass lists the members
// again, and the passes stop as soon as none is left. Then the container, if
// any, is ended.
void kill_in_passes(const RunProcesses& processes);

// Waits until `ready()` holds (it is checked with `lock` held; whoever makes
// it true notifies `cv`) or `token` fires, whichever comes first. Returns None
// when `ready()` held, else why the token fired. A wake-up without a stored
// reason before the deadline only waits again.
base::AbortReason wait_ready_or_cancelled(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                          const base::AbortToken& token, const std::function<bool()>& ready);

// After a cancelled command: aborts the in-engine tasks of every job of the
// interpreter and sends SIGTERM to each job's first program with its session
// and group, then SIGKILL 150 ms later (off this thread).
void kill_command_process_group(tolv::Interpreter& shell);

}  // namespace vorn::shell
