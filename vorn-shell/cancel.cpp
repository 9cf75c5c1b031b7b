#include "vorn-shell/cancel.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/platform/host_watch.hpp"
#include "base/pool.hpp"
#include "tolv-core/interpreter.hpp"

namespace vorn::shell {

using base::platform::ProcessStat;

namespace {

// Members of the recorded sessions and groups, then their descendants. A
// member must have started no earlier than the program that created its
// session or group, so a number that was handed out again later is not
// mistaken for ours.
std::vector<ProcessStat> members_of(const std::vector<ProcessIdentity>& roots) {
  std::vector<ProcessStat> out;
  if (roots.empty()) return out;
  std::unordered_map<pid_t, uint64_t> root_start;
  for (const auto& r : roots) root_start[r.pid] = r.start_time;
  auto all = base::platform::list_processes();
  pid_t self = ::getpid();
  std::unordered_set<pid_t> taken;
  auto belongs = [&](const ProcessStat& p, pid_t id) {
    auto it = root_start.find(id);
    return it != root_start.end() && p.start_time >= it->second;
  };
  for (const auto& p : all) {
    if (p.pid == self || p.pid <= 1 || p.exited()) continue;
    if (belongs(p, p.session) || belongs(p, p.pgrp)) {
      out.push_back(p);
      taken.insert(p.pid);
    }
  }
  // Descendants that moved to sessions of their own.
  std::unordered_multimap<pid_t, const ProcessStat*> children;
  for (const auto& p : all) children.emplace(p.ppid, &p);
  for (size_t i = 0; i < out.size(); ++i) {
    auto [b, e] = children.equal_range(out[i].pid);
    for (auto it = b; it != e; ++it) {
      const ProcessStat& c = *it->second;
      if (c.pid == self || c.pid <= 1 || c.exited() || taken.count(c.pid) || c.start_time < out[i].start_time) continue;
      taken.insert(c.pid);
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<base::platform::ProcessContainer> RunProcesses::container() {
  std::lock_guard lock(mutex_);
  if (contain_ && !container_tried_) {
    container_tried_ = true;
    container_ = base::platform::ProcessContainer::create();
  }
  return container_;
}

void RunProcesses::contain() {
  std::lock_guard lock(mutex_);
  contain_ = true;
}

void RunProcesses::end_container(std::chrono::milliseconds wait) const {
  std::shared_ptr<base::platform::ProcessContainer> c;
  {
    std::lock_guard lock(mutex_);
    c = container_;
  }
  if (c) c->kill(wait);
}

void RunProcesses::release_container() const {
  std::shared_ptr<base::platform::ProcessContainer> c;
  {
    std::lock_guard lock(mutex_);
    c = container_;
  }
  if (c) c->release();
}

void RunProcesses::started(pid_t pid) {
  // The caller has not waited for the program yet, so its record is there.
  if (auto id = base::platform::identity_of(pid)) add(*id);
}

RunProcesses::~RunProcesses() { stop_host_watch(); }

void RunProcesses::add(ProcessIdentity identity) {
  std::lock_guard lock(mutex_);
  roots_.push_back(identity);
  if (host_watch_) base::platform::watch_with_host(identity);
  if (roots_.size() >= prune_at_) prune_locked();
}

void RunProcesses::start_host_watch() {
  std::lock_guard lock(mutex_);
  if (host_watch_) return;
  host_watch_ = true;
  for (const auto& r : roots_) base::platform::watch_with_host(r);
}

void RunProcesses::stop_host_watch() {
  std::lock_guard lock(mutex_);
  if (!host_watch_) return;
  host_watch_ = false;
  for (const auto& r : roots_) base::platform::unwatch_with_host(r);
}

void RunProcesses::prune_locked() {
  // A recorded program whose session and group are empty cannot gain
  // members again: drop it, so a long run's list stays small.
  auto all = base::platform::list_processes();
  std::unordered_set<pid_t> in_use;
  for (const auto& p : all) {
    in_use.insert(p.session);
    in_use.insert(p.pgrp);
    in_use.insert(p.pid);
  }
  auto gone = std::partition(roots_.begin(), roots_.end(), [&](const ProcessIdentity& r) { return in_use.count(r.pid) > 0; });
  if (host_watch_) {
    for (auto it = gone; it != roots_.end(); ++it) base::platform::unwatch_with_host(*it);
  }
  roots_.erase(gone, roots_.end());
  prune_at_ = std::max<size_t>(64, roots_.size() * 2);
}

std::vector<ProcessStat> RunProcesses::members() const {
  std::vector<ProcessIdentity> roots;
  std::shared_ptr<base::platform::ProcessContainer> c;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
    c = container_;
  }
  auto out = members_of(roots);
  if (c) {
    // Those that left the run's sessions and groups (and so its tree) too.
    std::unordered_set<pid_t> taken;
    for (const auto& p : out) taken.insert(p.pid);
    for (pid_t pid : c->pids()) {
      if (taken.count(pid)) continue;
      if (auto s = base::platform::read_process(pid); s && !s->exited()) out.push_back(*s);
    }
  }
  return out;
}

size_t RunProcesses::signal_all(int sig) const {
  size_t n = 0;
  for (const auto& p : members()) n += base::platform::signal_identity(p.identity(), sig) ? 1 : 0;
  return n;
}

size_t RunProcesses::recorded() const {
  std::lock_guard lock(mutex_);
  return roots_.size();
}

namespace {

// Waits up to `limit` for the members to go; true when none is left.
bool wait_gone(const RunProcesses& processes, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (processes.members().empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void kill_in_passes(const RunProcesses& processes) {
  using namespace std::chrono_literals;
  if (processes.signal_all(SIGTERM) && !wait_gone(processes, 75ms) && processes.signal_all(SIGKILL) &&
      !wait_gone(processes, 150ms))
    processes.signal_all(SIGKILL);
  // Whatever the passes could not reach, and any program still starting.
  processes.end_container(1s);
}

base::AbortReason wait_ready_or_cancelled(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                          const base::AbortToken& token, const std::function<bool()>& ready) {
  if (ready()) return base::AbortReason::None;
  uint64_t waker = 0;
  const base::AbortState* state = token.state().get();
  std::mutex* m = lock.mutex();
  if (state) {
    lock.unlock();
    waker = state->notifier().add_waker([m, &cv] {
      std::lock_guard wake(*m);
      cv.notify_all();
    });
    lock.lock();
  }
  base::AbortReason why = base::AbortReason::None;
  for (;;) {
    if (ready()) break;
    why = token.fired();
    if (why != base::AbortReason::None) break;
    if (token.deadline()) cv.wait_until(lock, *token.deadline());
    else cv.wait(lock);
  }
  if (state) {
    lock.unlock();
    state->notifier().remove_waker(waker);
    lock.lock();
  }
  return why;
}

void kill_command_process_group(tolv::Interpreter& shell) {
  auto programs = std::make_shared<RunProcesses>();
  for (auto& job : shell.jobs.jobs()) {
    job.abort_tasks();
    for (const auto& member : job.processes) {
      if (member.is_task()) continue;
      auto pid = member.pid();
      if (!pid || *pid <= 0) continue;
      if (auto id = base::platform::identity_of(*pid)) programs->add(*id);
      break;  // the first program of each job; the rest are reached through it
    }
  }
  if (!programs->recorded()) return;
  if (!programs->signal_all(SIGTERM)) return;
  base::submit_blocking([programs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    programs->signal_all(SIGKILL);
  });
}

}  // namespace vorn::shell
