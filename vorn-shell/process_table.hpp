#pragma once
// Questions about processes and signals to whole process trees, never to a
// process whose pid has been reused: every operation reads the system afresh
// and compares start times before acting. Nothing here fails; what cannot be
// read counts as absent.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/abort.hpp"
#include "base/platform/process_table.hpp"

namespace vorn::shell {

using ProcessIdentity = base::platform::ProcessIdentity;
using base::platform::identity_alive;
using base::platform::identity_of;

// Parent pid to its children's records, each list in listing order. Exited
// processes (zombies) are left out: they run nothing and parent nothing.
using ParentChildMap = std::unordered_map<pid_t, std::vector<base::platform::ProcessStat>>;

std::vector<pid_t> list_all_pids();
ParentChildMap build_parent_child_map();

// All descendants of `root`, deepest first (every process after its own
// descendants, siblings in listing order); empty when the root is gone.
std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root);
std::vector<ProcessIdentity> descendants_of(const ProcessIdentity& root, const ParentChildMap& map);
// The direct children of `parent`, in listing order.
std::vector<ProcessIdentity> process_children(const ProcessIdentity& parent);
// The identities of those `pids` that name live processes, in order.
std::vector<ProcessIdentity> collect_process_identities(const std::vector<pid_t>& pids);
// The argument vector; it ends at the first empty argument. Empty when the
// process is gone.
std::vector<std::string> process_args(const ProcessIdentity& id);
// Processes whose executable path is exactly `path` (no resolution of links,
// no trailing-slash trimming), in listing order.
std::vector<ProcessIdentity> find_processes_by_path(std::string_view path);
// Sends `sig` to the tree of `root`: its group when it leads one that is not
// the host's (not counted), then each live descendant deepest first, then
// the root. A root that is protected (base::platform::protected_process_reason)
// or whose tree holds the host is refused: nothing is signalled and 0 is
// returned. Protected processes further down are left out. Returns how many
// single-process signals were delivered.
uint32_t kill_tree(const ProcessIdentity& root, int sig);
// Appends `pid` unless it is not positive or already listed.
void push_unique_pid(std::vector<pid_t>& pids, pid_t pid);

// Waiting for processes that need not be our children: the identity and
// every watched one are looked at every 50 ms at most (sooner when the
// process ends or the token fires).
struct WaitRequest {
  ProcessIdentity id;
  std::vector<ProcessIdentity> watched;
  std::optional<std::chrono::milliseconds> limit;  // none: no limit
  base::AbortToken token;
};
// True once everything watched is gone (a zombie counts as gone), false
// when the limit ran out first, "Aborted: <reason>" when the token fired.
base::Result<bool> wait_for_exit_until(const WaitRequest& request);

struct TerminateRequest {
  ProcessIdentity id;
  bool group = false;        // also signal the process's group (never the host's)
  int32_t graceful_ms = 1000;  // negative: SIGKILL right after SIGTERM
  uint32_t timeout_ms = 5000;  // the wait after SIGKILL
};
// SIGTERM to the group, the descendants and the process; a grace wait;
// then SIGKILL the same way and a final wait. True when everything watched
// is gone; an abort during a wait ends it with that error. A protected
// target is refused with an error naming why; protected processes in its
// tree are left out.
base::Result<bool> terminate_process(const TerminateRequest& request, const base::AbortToken& token);

}  // namespace vorn::shell
