#include "base/platform/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/platform/process_handle.hpp"

namespace vorn::base::platform {

namespace {

// Reads /proc/<pid>/stat in one read; the command name in parentheses may
// hold any byte, so fields are counted from the last ')'.
std::optional<ProcessStat> parse_stat_file(const char* path, pid_t pid) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return std::nullopt;
  // Fields after the name: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
  char* p = close_paren + 1;
  ProcessStat st;
  st.pid = pid;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    char* end = p;
    while (*end && *end != ' ') ++end;
    switch (field) {
      case 3: st.state = *p; break;
      case 4: st.ppid = static_cast<pid_t>(std::strtol(p, nullptr, 10)); break;
      case 5: st.group = static_cast<pid_t>(std::strtol(p, nullptr, 10)); break;
      case 6: st.session = static_cast<pid_t>(std::strtol(p, nullptr, 10)); break;
      case 22: st.start = std::strtoull(p, nullptr, 10); break;
      default: break;
    }
    p = end;
  }
  return st;
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return parse_stat_file(path.c_str(), pid);
}

std::vector<ProcessStat> list_processes() {
  std::vector<ProcessStat> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    if (auto st = read_process_stat(static_cast<pid_t>(pid))) out.push_back(*st);
  }
  return out;
}

bool signal_if_same(pid_t pid, uint64_t start, int sig) {
  if (pid <= 1 || pid == ::getpid()) return false;
  auto handle = open_process_handle(pid);
  if (!handle.ok()) return false;
  // The handle pins the process: when its start time still matches, the
  // signal below reaches the recorded process and no other.
  auto st = read_process_stat(pid);
  bool same = st && st->start == start;
  if (same) same = signal_process_handle(*handle, sig).ok();
  ::close(*handle);
  return same;
}

}  // namespace vorn::base::platform
