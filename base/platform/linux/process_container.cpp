#include "base/platform/process_container.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/platform/host_watch.hpp"
#include "base/platform/process_table.hpp"

namespace vorn::base::platform {

namespace {

std::atomic<bool> g_disabled{false};
std::atomic<uint64_t> g_next{1};

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_text(int fd, std::string_view text) {
  for (;;) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(text.size());
  }
}

bool write_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_text(fd, text);
  ::close(fd);
  return ok;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') octal = false;
        else v = v * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The inode of this process's pid namespace (0 where it cannot be read).
uint64_t pid_namespace() {
  struct stat st{};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

struct Places {
  std::string host_cgroup;  // the host's own cgroup directory
  std::string containers;   // the directory of this host's containers
};

// Where the host's cgroup (version 2) is in the file system: its path from
// /proc/self/cgroup under the cgroup2 mount that holds it.
Places find_places() {
  Places p;
  auto own = read_file("/proc/self/cgroup");
  if (!own) return p;
  std::string relative;
  bool found = false;
  for (size_t at = 0; at < own->size();) {
    size_t end = own->find('\n', at);
    if (end == std::string::npos) end = own->size();
    std::string_view line(own->data() + at, end - at);
    if (line.substr(0, 3) == "0::") {
      relative = std::string(line.substr(3));
      found = true;
    }
    at = end + 1;
  }
  // Outside our cgroup namespace's view, or gone: not ours to use.
  if (!found || relative.empty() || relative[0] != '/' || relative.find("/..") != std::string::npos ||
      relative.find(" (deleted)") != std::string::npos)
    return p;
  auto mounts = read_file("/proc/self/mountinfo");
  if (!mounts) return p;
  for (size_t at = 0; at < mounts->size();) {
    size_t end = mounts->find('\n', at);
    if (end == std::string::npos) end = mounts->size();
    std::string_view line(mounts->data() + at, end - at);
    at = end + 1;
    // id parent major:minor root mount-point options [tags] - type source options
    auto fields = split_blanks(line);
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    std::string root = unescape_mount_field(fields[3]);
    std::string point = unescape_mount_field(fields[4]);
    if (root != "/" && relative != root && relative.compare(0, root.size() + 1, root + "/") != 0) continue;
    std::string rest = root == "/" ? relative : relative.substr(root.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    p.host_cgroup = rest.empty() ? point : point + "/" + rest;
    break;
  }
  if (p.host_cgroup.empty()) return p;
  auto self = read_process(::getpid());
  if (!self) {
    p.host_cgroup.clear();
    return p;
  }
  // Named by the host's pid, start time and pid namespace: never a leftover
  // of another host, even of one whose pids are counted in another namespace.
  p.containers = p.host_cgroup + "/vorn-" + std::to_string(::getpid()) + "-" + std::to_string(self->start_time) +
                 "-" + std::to_string(pid_namespace());
  return p;
}

const Places& places() {
  static const Places* p = new Places(find_places());
  return *p;
}

// Removes the empty directories that hosts which are gone left behind
// (their watcher could not remove them); one that still holds programs stays.
void remove_abandoned_directories() {
  const std::string& parent = places().host_cgroup;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (e->d_type != DT_DIR || name.substr(0, 5) != "vorn-") continue;
    size_t dash = name.find('-', 5);
    if (dash == std::string_view::npos) continue;
    int pid = 0;
    uint64_t start = 0;
    uint64_t space = 0;
    const char* end = name.data() + name.size();
    auto a = std::from_chars(name.data() + 5, name.data() + dash, pid);
    auto b = std::from_chars(name.data() + dash + 1, end, start);
    if (a.ec != std::errc() || b.ec != std::errc() || b.ptr == end || *b.ptr != '-') continue;
    auto c = std::from_chars(b.ptr + 1, end, space);
    if (c.ec != std::errc() || c.ptr != end) continue;
    // A host in another pid namespace cannot be looked up by its pid from
    // here: its directory is left to its own watcher.
    if (space == 0 || space != pid_namespace()) continue;
    if (auto id = identity_of(pid); id && id->start_time == start) continue;  // its host lives
    std::string path = parent + "/" + std::string(name);
    if (DIR* runs = ::opendir(path.c_str())) {
      while (dirent* r = ::readdir(runs)) {
        if (r->d_type == DT_DIR && r->d_name[0] != '.') ::rmdir((path + "/" + r->d_name).c_str());
      }
      ::closedir(runs);
    }
    ::rmdir(path.c_str());
  }
  ::closedir(dir);
}

// Makes this host's directory once; false when it cannot be had.
bool ensure_host_directory() {
  static const bool made = [] {
    const std::string& dir = places().containers;
    if (dir.empty()) return false;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // A kernel without cgroup.kill could not end a container at once.
    if (::access((dir + "/cgroup.kill").c_str(), W_OK) != 0) {
      ::rmdir(dir.c_str());
      return false;
    }
    remove_abandoned_directories();
    // The watcher removes the directory when the host is gone.
    watch_containers_with_host();
    return true;
  }();
  return made;
}

bool populated(const std::string& dir) {
  auto events = read_file(dir + "/cgroup.events");
  if (!events) return false;
  size_t at = events->find("populated ");
  return at != std::string::npos && at + 10 < events->size() && (*events)[at + 10] == '1';
}

}  // namespace

const std::string& ProcessContainer::host_directory() { return places().containers; }

void ProcessContainer::disable() { g_disabled.store(true, std::memory_order_relaxed); }

std::shared_ptr<ProcessContainer> ProcessContainer::create() {
  if (g_disabled.load(std::memory_order_relaxed) || !ensure_host_directory()) return nullptr;
  std::string dir = places().containers + "/run-" + std::to_string(g_next.fetch_add(1));
  if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return nullptr;
  }
  std::shared_ptr<ProcessContainer> c(new ProcessContainer());
  c->dir_ = std::move(dir);
  c->procs_fd_ = fd;
  return c;
}

ProcessContainer::~ProcessContainer() {
  release();
  remove_directory();
  if (procs_fd_ >= 0) ::close(procs_fd_);
}

ProcessContainer::Entry ProcessContainer::enter() {
  Entry e{std::shared_lock(mutex_)};
  if (state_ == State::Killed) e.refused = true;
  else if (state_ == State::Open && !g_disabled.load(std::memory_order_relaxed)) e.procs_fd = procs_fd_;
  return e;
}

std::vector<pid_t> ProcessContainer::pids() const {
  std::vector<pid_t> out;
  auto text = read_file(dir_ + "/cgroup.procs");
  if (!text) return out;
  const char* p = text->data();
  const char* end = p + text->size();
  while (p < end) {
    int v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec == std::errc() && v > 0) out.push_back(v);
    p = r.ptr;
    while (p < end && (*p < '0' || *p > '9')) ++p;
  }
  return out;
}

void ProcessContainer::kill(std::chrono::milliseconds wait) {
  {
    // Taken exclusively: a program in the middle of entering has entered
    // when this returns, and none enters after.
    std::unique_lock lock(mutex_);
    // Released: its programs were handed back and live on outside.
    if (state_ == State::Released) return;
    state_ = State::Killed;
  }
  {
    std::lock_guard lock(remove_mutex_);
    if (removed_) return;
  }
  write_file(dir_ + "/cgroup.kill", "1");
  auto end = std::chrono::steady_clock::now() + wait;
  while (populated(dir_) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  remove_directory();
}

void ProcessContainer::release() {
  {
    std::unique_lock lock(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Released;
  }
  if (!populated(dir_)) {
    remove_directory();
    return;
  }
  int host = ::open((places().host_cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (host >= 0) {
    // A program may fork while its siblings move: list again until none is
    // left (bounded, for one that forks without end).
    for (int round = 0; round < 64; ++round) {
      auto left = pids();
      if (left.empty()) break;
      for (pid_t pid : left) (void)write_text(host, std::to_string(pid));
    }
    ::close(host);
  }
  remove_directory();
}

void ProcessContainer::remove_directory() {
  std::lock_guard lock(remove_mutex_);
  if (removed_ || dir_.empty()) return;
  // A program that has just ended may hold the directory a moment longer.
  for (int tries = 0; tries < 50; ++tries) {
    if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) {
      removed_ = true;
      return;
    }
    if (errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vorn::base::platform
