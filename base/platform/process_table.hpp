#pragma once
// The system's process table, read afresh on every call, and signals that
// reach exactly the process that was recorded. A pid names a process only
// together with its start time (ProcessIdentity): before any signal the start
// time is read again through a process handle held open, so a pid that was
// reused by another program is never hit. The host itself and its process
// group are never signalled from here.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::base::platform {

struct ProcessIdentity {
  pid_t pid = 0;
  // Opaque start stamp (clock ticks after boot on Linux); equal stamps of one
  // pid mean one process.
  uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// One process as the system describes it at the moment of reading.
struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';  // 'R', 'S', 'D', 'T', 'Z', ...
  uint64_t start_time = 0;
  // A zombie (or a process being torn down) has exited: it runs nothing and
  // takes no signal, it only waits for its parent.
  bool exited() const { return state == 'Z' || state == 'X' || state == 'x'; }
  ProcessIdentity identity() const { return {pid, start_time}; }
};

// The pids of all processes (not threads), in the system's order.
std::vector<pid_t> list_pids();
// Every process that could be read, in listing order.
std::vector<ProcessStat> list_processes();
// The record of `pid`; nothing when it is gone or unreadable. `pid` is taken
// as a process: a thread id gives nothing only when `check_thread` is set (it
// costs one more read, so listings, which hold processes only, skip it).
std::optional<ProcessStat> read_process(pid_t pid, bool check_thread = false);
// The executable's path as the system resolved it (readlink of the process's
// exe link), nothing when it cannot be read.
std::optional<std::string> process_executable(pid_t pid);
// The raw argument area: arguments separated by NUL bytes. Nothing when it
// cannot be read.
std::optional<std::string> process_command_line(pid_t pid);

// The identity of the process `pid` (threads and pids <= 0 give nothing).
std::optional<ProcessIdentity> identity_of(pid_t pid);
// True while the identified process exists and has not exited.
bool identity_alive(const ProcessIdentity& id);
// The current record of `id`, when the pid still names that process.
std::optional<ProcessStat> read_identity(const ProcessIdentity& id);

// The members of a process group or session that have not exited.
std::vector<ProcessIdentity> processes_in_group(pid_t pgid);
std::vector<ProcessIdentity> processes_in_session(pid_t sid);

// The host's own pid and process group (asked anew each time).
pid_t host_pid();
pid_t host_group();

// Why `pid` must never be signalled from here, or nothing: pid 1, the host
// itself, one of its ancestors, the leader of its process group or of its
// session. Read afresh on every call.
std::optional<std::string> protected_process_reason(pid_t pid);
// Why process group `pgid` must never be signalled as a whole, or nothing:
// the host's own group, or a group that holds a protected process (its
// leader included). Read afresh on every call.
std::optional<std::string> protected_group_reason(pid_t pgid);

// Sends `sig` to the identified process through a process handle opened
// before its start time is compared again. True when the signal was
// delivered; false when the process is gone, has exited, is protected (see
// protected_process_reason), or the system refused.
bool signal_identity(const ProcessIdentity& id, int sig);
// Sends `sig` to the whole process group led by `leader`: only while the
// leader is alive under its recorded start time, still leads its own group,
// and that group holds no protected process. True when the group signal was
// sent.
bool signal_group_led_by(const ProcessIdentity& leader, int sig);
// Signals every live member of group `pgid` on its own (each verified as
// above); for groups whose leader is gone. Never the host's group, and
// never a protected member. Returns the number of processes signalled.
size_t signal_group_members(pid_t pgid, int sig);

// Signals group `pgid` while one of its live members belongs to `session`:
// for a terminal's foreground group, inside a session that the caller keeps
// from being reused (one led by its own unreaped child). Never the host's
// group. True when the group signal was sent.
bool signal_group_in_session(pid_t pgid, pid_t session, int sig);

}  // namespace vorn::base::platform
