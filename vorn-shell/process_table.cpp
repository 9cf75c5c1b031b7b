#include "vorn-shell/process_table.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace vorn::shell {

namespace platform = base::platform;

std::vector<pid_t> list_all_pids() { return platform::list_pids(); }

ParentChildMap build_parent_child_map() {
  ParentChildMap map;
  auto all = platform::list_processes();
  map.reserve(all.size() / 2 + 1);
  for (const auto& s : all) {
    if (s.ppid > 0 && !s.exited()) map[s.ppid].push_back(s);
  }
  return map;
}

namespace {

void collect_descendants(pid_t pid, const ParentChildMap& map, std::unordered_set<pid_t>& visited,
                         std::vector<ProcessIdentity>& out) {
  auto it = map.find(pid);
  if (it == map.end()) return;
  for (const auto& child : it->second) {
    // The visited set also stops a cycle in a map read while pids moved.
    if (child.pid <= 0 || !visited.insert(child.pid).second) continue;
    collect_descendants(child.pid, map, visited, out);
    out.push_back(child.identity());
  }
}

}  // namespace

std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root, const ParentChildMap& map) {
  // A pid that now names another process must not lend us its children.
  if (!identity_alive(root)) return {};
  std::unordered_set<pid_t> visited{root.pid};
  std::vector<ProcessIdentity> out;
  collect_descendants(root.pid, map, visited, out);
  return out;
}

std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root) {
  if (!identity_alive(root)) return {};
  return descendants_of(root, build_parent_child_map());
}

std::vector<ProcessIdentity> process_children(const ProcessIdentity& parent) {
  if (!identity_alive(parent)) return {};
  auto map = build_parent_child_map();
  auto it = map.find(parent.pid);
  if (it == map.end()) return {};
  std::vector<ProcessIdentity> out;
  out.reserve(it->second.size());
  for (const auto& s : it->second) out.push_back(s.identity());
  return out;
}

std::vector<ProcessIdentity> collect_process_identities(const std::vector<pid_t>& pids) {
  std::vector<ProcessIdentity> out;
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    if (auto s = platform::read_process(pid, true); s && !s->exited()) out.push_back(s->identity());
  }
  return out;
}

std::vector<std::string> process_args(const ProcessIdentity& id) {
  if (!identity_alive(id)) return {};
  auto area = platform::process_command_line(id.pid);
  // The start time again: the pid may have been reused while we read.
  if (!area || !identity_alive(id)) return {};
  std::vector<std::string> out;
  std::string_view rest(*area);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view arg = rest.substr(0, end);
    if (arg.empty()) break;
    out.push_back(base::utf8::decode_lossy(arg));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::vector<ProcessIdentity> find_processes_by_path(std::string_view path) {
  std::vector<ProcessIdentity> out;
  if (path.empty()) return out;
  for (pid_t pid : platform::list_pids()) {
    // Byte for byte: the caller's text is not resolved or trimmed.
    auto exe = platform::process_executable(pid);
    if (!exe || *exe != path) continue;
    if (auto s = platform::read_process(pid); s && !s->exited()) out.push_back(s->identity());
  }
  return out;
}

uint32_t kill_tree(const ProcessIdentity& root, int sig) {
  // A tree that holds the host (rooted at pid 1, the host or one of its
  // ancestors) is everyone else's too: it is refused as a whole rather than
  // pruned, which would still signal every other process on the machine.
  if (platform::protected_process_reason(root.pid)) return 0;
  auto descendants = descendants_of(root);
  const pid_t host = platform::host_pid();
  for (const auto& d : descendants) {
    if (d.pid == host) return 0;
  }
  // Only when the root leads its own group; never counted. The protected
  // processes (pid 1, the host, its ancestors, the leaders of its group and
  // session) are left out of every signal below, and so of the count.
  (void)platform::signal_group_led_by(root, sig);
  uint32_t count = 0;
  for (const auto& d : descendants) count += platform::signal_identity(d, sig) ? 1 : 0;
  count += platform::signal_identity(root, sig) ? 1 : 0;
  return count;
}

namespace {

bool anything_running(const WaitRequest& r) {
  if (identity_alive(r.id)) return true;
  return std::any_of(r.watched.begin(), r.watched.end(), [](const ProcessIdentity& w) { return identity_alive(w); });
}

// A handle that turns readable when the process ends, so a wait on it need
// not sleep out the whole step; -1 when none could be had.
int exit_handle(const ProcessIdentity& id) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, id.pid, 0));
  if (fd >= 0 && !identity_alive(id)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<bool> wait_for_exit_until(const WaitRequest& r) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  if (auto s = r.token.check(); !s.ok()) return base::err(s.error());
  if (!anything_running(r)) return true;
  base::UniqueFd handle(exit_handle(r.id));
  auto start = base::Clock::now();
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);
    if (r.limit && elapsed >= *r.limit) return false;
    auto step = kStep;
    if (r.limit) step = std::min(step, *r.limit - elapsed);
    if (auto s = r.token.check(); !s.ok()) return base::err(s.error());
    pollfd fds[2];
    nfds_t n = 0;
    if (r.token.notify_fd() >= 0) fds[n++] = {r.token.notify_fd(), POLLIN, 0};
    if (handle) fds[n++] = {handle.get(), POLLIN, 0};
    if (::poll(fds, n, r.token.poll_timeout_ms(static_cast<int>(step.count()))) > 0 && handle &&
        (fds[n - 1].revents & POLLIN)) {
      // It stays readable once the process has ended: stop polling it, so
      // that watching descendants does not spin.
      handle.reset();
    }
    if (!anything_running(r)) return true;
  }
}

namespace {

// The group to signal besides the tree: never the host's.
void signal_group(pid_t group, const ProcessIdentity& id, int sig) {
  if (group <= 0 || group == base::platform::host_group()) return;
  if (group == id.pid) (void)base::platform::signal_group_led_by(id, sig);
  // Members one by one as well: the leader may be gone, and its group with
  // it may by now hold processes that no leader check covers.
  base::platform::signal_group_members(group, sig);
}

std::vector<ProcessIdentity> signal_tree(const ProcessIdentity& id, int sig) {
  auto descendants = descendants_of(id);
  for (const auto& d : descendants) (void)base::platform::signal_identity(d, sig);
  (void)base::platform::signal_identity(id, sig);
  return descendants;
}

}  // namespace

base::Result<bool> terminate_process(const TerminateRequest& r, const base::AbortToken& token) {
  if (auto why = base::platform::protected_process_reason(r.id.pid))
    return base::fail("Refusing to terminate process " + std::to_string(r.id.pid) + ": " + *why);
  if (!identity_alive(r.id)) return true;
  pid_t group = 0;
  if (r.group) {
    if (auto now = base::platform::read_identity(r.id); now && now->pgrp > 0) group = now->pgrp;
  }
  signal_group(group, r.id, SIGTERM);
  auto watched = signal_tree(r.id, SIGTERM);
  if (r.graceful_ms >= 0) {
    auto graceful = wait_for_exit_until({r.id, watched, std::chrono::milliseconds(r.graceful_ms), token});
    if (!graceful.ok() || graceful.value()) return graceful;
  }
  signal_group(group, r.id, SIGKILL);
  watched = signal_tree(r.id, SIGKILL);
  return wait_for_exit_until({r.id, watched, std::chrono::milliseconds(r.timeout_ms), token});
}

void push_unique_pid(std::vector<pid_t>& pids, pid_t pid) {
  if (pid <= 0 || std::find(pids.begin(), pids.end(), pid) != pids.end()) return;
  pids.push_back(pid);
}

}  // namespace vorn::shell
