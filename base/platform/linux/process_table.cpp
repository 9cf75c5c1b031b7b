#include "base/platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vorn::base::platform {

namespace {

// "/proc/<pid>/<leaf>" without allocating.
struct ProcPath {
  char buf[64];
  ProcPath(pid_t pid, const char* leaf) {
    std::memcpy(buf, "/proc/", 6);
    char* p = buf + 6;
    p = std::to_chars(p, buf + 32, pid).ptr;
    *p++ = '/';
    size_t n = std::strlen(leaf);
    std::memcpy(p, leaf, n + 1);
  }
  const char* c_str() const { return buf; }
};

// Reads a small proc file whole into `buf`; the byte count, or -1.
ssize_t read_small(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

// A file of any length, read to its end.
std::optional<std::string> read_whole(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool parse_number(std::string_view& rest, T& out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (r.ec != std::errc()) return false;
  rest.remove_prefix(static_cast<size_t>(r.ptr - rest.data()));
  return true;
}

bool skip_fields(std::string_view& rest, int count) {
  for (int i = 0; i < count; ++i) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  return true;
}

// The fields after the command name, which may itself hold blanks and
// parentheses: everything is read after the last ')'.
std::optional<ProcessStat> parse_stat(pid_t pid, std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  ProcessStat s;
  s.pid = pid;
  s.state = rest.front();
  rest.remove_prefix(1);
  long long ppid = 0, pgrp = 0, session = 0;
  if (!parse_number(rest, ppid) || !parse_number(rest, pgrp) || !parse_number(rest, session)) return std::nullopt;
  // tty_nr .. itrealvalue (fields 7 to 21), then starttime (22).
  if (!skip_fields(rest, 15)) return std::nullopt;
  if (!parse_number(rest, s.start_time)) return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  s.pgrp = static_cast<pid_t>(pgrp);
  s.session = static_cast<pid_t>(session);
  return s;
}

// Thread ids have proc entries of their own (unlisted); only a thread-group
// leader is a process.
bool is_thread_group_leader(pid_t pid) {
  char buf[2048];
  ssize_t n = read_small(ProcPath(pid, "status").c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t at = text.find("\nTgid:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + 6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  long long tgid = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), tgid);
  return r.ec == std::errc() && tgid == pid;
}

int open_handle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_through_handle(int handle, int sig) {
  return ::syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) == 0;
}

// Runs `act` with a handle on `id`'s process and its current record, once
// that record proves the handle names the recorded process.
template <class Act>
bool with_verified_handle(const ProcessIdentity& id, Act act) {
  if (id.pid <= 0) return false;
  int handle = open_handle(id.pid);
  if (handle < 0) return false;
  // The handle was opened first: a record read afterwards that still shows
  // the recorded start time means the handle holds that very process.
  auto now = read_process(id.pid);
  bool done = now && now->start_time == id.start_time && !now->exited() && act(handle, *now);
  ::close(handle);
  return done;
}

std::vector<ProcessIdentity> members_where(bool (*keep)(const ProcessStat&, pid_t), pid_t key) {
  std::vector<ProcessIdentity> out;
  for (const auto& s : list_processes()) {
    if (!s.exited() && keep(s, key)) out.push_back(s.identity());
  }
  return out;
}

}  // namespace

std::vector<pid_t> list_pids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  out.reserve(1024);
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    long long pid = 0;
    auto r = std::from_chars(name, name + std::strlen(name), pid);
    if (r.ec != std::errc() || *r.ptr != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcessStat> list_processes() {
  std::vector<ProcessStat> out;
  auto pids = list_pids();
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    if (auto s = read_process(pid)) out.push_back(*s);
  }
  return out;
}

// Allocates nothing and takes no lock (without check_thread): the host's
// watcher calls it in a forked copy of the host.
std::optional<ProcessStat> read_process(pid_t pid, bool check_thread) {
  if (pid <= 0) return std::nullopt;
  char buf[1024];
  ssize_t n = read_small(ProcPath(pid, "stat").c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  auto s = parse_stat(pid, std::string_view(buf, static_cast<size_t>(n)));
  if (s && check_thread && !is_thread_group_leader(pid)) return std::nullopt;
  return s;
}

std::optional<std::string> process_executable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> process_command_line(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_whole(ProcPath(pid, "cmdline").c_str());
}

std::optional<ProcessIdentity> identity_of(pid_t pid) {
  auto s = read_process(pid, true);
  if (!s) return std::nullopt;
  return s->identity();
}

std::optional<ProcessStat> read_identity(const ProcessIdentity& id) {
  auto s = read_process(id.pid);
  if (!s || s->start_time != id.start_time) return std::nullopt;
  return s;
}

bool identity_alive(const ProcessIdentity& id) {
  auto s = read_identity(id);
  return s && !s->exited();
}

std::vector<ProcessIdentity> processes_in_group(pid_t pgid) {
  if (pgid <= 0) return {};
  return members_where([](const ProcessStat& s, pid_t key) { return s.pgrp == key; }, pgid);
}

std::vector<ProcessIdentity> processes_in_session(pid_t sid) {
  if (sid <= 0) return {};
  return members_where([](const ProcessStat& s, pid_t key) { return s.session == key; }, sid);
}

pid_t host_pid() { return ::getpid(); }
pid_t host_group() { return ::getpgid(0); }

namespace {

bool is_host_ancestor(pid_t pid) {
  // The parent chain ends at pid 1 (or 0 above a namespace's init); the
  // bound only guards against a chain read while pids moved.
  pid_t at = ::getppid();
  for (int step = 0; at > 0 && step < 4096; ++step) {
    if (at == pid) return true;
    auto s = read_process(at);
    if (!s || s->ppid == at) break;
    at = s->ppid;
  }
  return false;
}

bool is_protected(pid_t pid) { return protected_process_reason(pid).has_value(); }

bool group_holds_protected(pid_t pgid) { return protected_group_reason(pgid).has_value(); }

}  // namespace

std::optional<std::string> protected_process_reason(pid_t pid) {
  if (pid == 1) return std::string("it is the system's first process (pid 1)");
  if (pid == host_pid()) return std::string("it is the host process itself");
  if (pid == host_group()) return std::string("it leads the host's process group");
  if (pid == ::getsid(0)) return std::string("it leads the host's session");
  if (is_host_ancestor(pid)) return std::string("it is an ancestor of the host process");
  return std::nullopt;
}

std::optional<std::string> protected_group_reason(pid_t pgid) {
  if (pgid <= 0) return std::string("it names no single process group");
  if (pgid == host_group()) return std::string("it is the host's process group");
  if (auto why = protected_process_reason(pgid)) return why;
  for (const auto& id : processes_in_group(pgid)) {
    if (is_protected(id.pid)) return std::string("it holds a process that must not be signalled");
  }
  return std::nullopt;
}

bool signal_identity(const ProcessIdentity& id, int sig) {
  if (is_protected(id.pid)) return false;
  return with_verified_handle(id, [&](int handle, const ProcessStat&) { return send_through_handle(handle, sig); });
}

bool signal_group_led_by(const ProcessIdentity& leader, int sig) {
  if (leader.pid <= 0 || group_holds_protected(leader.pid)) return false;
  return with_verified_handle(leader, [&](int, const ProcessStat& now) {
    // A live leader keeps its pid, so no other group can carry that number.
    return now.pgrp == leader.pid && ::kill(-leader.pid, sig) == 0;
  });
}

size_t signal_group_members(pid_t pgid, int sig) {
  if (pgid <= 0 || pgid == host_group()) return 0;
  size_t count = 0;
  for (const auto& id : processes_in_group(pgid)) {
    // Re-checked under the handle: the member may have moved on since.
    bool sent = !is_protected(id.pid) && with_verified_handle(id, [&](int handle, const ProcessStat& now) {
                  return now.pgrp == pgid && send_through_handle(handle, sig);
                });
    if (sent) ++count;
  }
  return count;
}

bool signal_group_in_session(pid_t pgid, pid_t session, int sig) {
  if (pgid <= 0 || session <= 0 || group_holds_protected(pgid)) return false;
  // Each member through its own handle, re-checked there: a group number
  // whose members have all gone may already name someone else's group.
  bool sent = false;
  for (const auto& id : processes_in_group(pgid)) {
    if (is_protected(id.pid)) continue;
    sent |= with_verified_handle(id, [&](int handle, const ProcessStat& now) {
      return now.pgrp == pgid && now.session == session && send_through_handle(handle, sig);
    });
  }
  return sent;
}

}  // namespace vorn::base::platform
