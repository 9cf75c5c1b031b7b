#include "base/detached.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace vorn::base {

namespace {

// One epoll set over the process handles of the kept children and the kept
// pipes, served by one thread started on first use. The thread blocks in
// epoll_wait and holds no lock meanwhile.
class Keeper {
 public:
  static Keeper& get() {
    // Never destroyed: the thread may still wait when the process exits.
    static Keeper* keeper = new Keeper();
    return *keeper;
  }

  bool add_child(Child& child) {
    std::lock_guard lock(mu_);
    if (!start() || children_ >= kMaxDetached) return false;
    int fd = child.handle();
    auto kept = std::make_unique<Child>(std::move(child));
    if (!watch(fd)) {
      child = std::move(*kept);
      return false;
    }
    entries_.emplace(fd, std::move(kept));
    ++children_;
    return true;
  }

  bool add_pipe(int fd) {
    std::lock_guard lock(mu_);
    if (!start() || pipes_ >= kMaxDetached) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    if (!watch(fd)) return false;
    entries_.emplace(fd, fd);
    ++pipes_;
    return true;
  }

 private:
  using Entry = std::variant<std::unique_ptr<Child>, int>;

  bool start() {
    if (epoll_ >= 0) return true;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    try {
      std::thread([this] { serve(); }).detach();
    } catch (...) {
      ::close(epoll_);
      epoll_ = -1;
      return false;
    }
    return true;
  }

  bool watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // Reaps an ended child, or drains a pipe; true when the entry is done.
  static bool serve_entry(Entry& entry) {
    if (auto* child = std::get_if<std::unique_ptr<Child>>(&entry)) {
      auto ended = (*child)->try_wait();
      return !ended.ok() || ended->has_value();
    }
    int fd = std::get<int>(entry);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      return true;  // end of file: no writer is left
    }
  }

  void serve() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        auto it = entries_.find(fd);
        if (it == entries_.end()) continue;
        if (!serve_entry(it->second)) continue;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (std::holds_alternative<int>(it->second)) {
          ::close(fd);
          --pipes_;
        } else {
          --children_;  // the Child closes its handle
        }
        entries_.erase(it);
      }
    }
  }

  std::mutex mu_;
  int epoll_ = -1;
  std::map<int, Entry> entries_;
  size_t children_ = 0, pipes_ = 0;
};

}  // namespace

void keep_running_detached(Child child) {
  if (!child.valid() || child.status() || child.handle() < 0) return;
  auto ended = child.try_wait();
  if (!ended.ok() || ended->has_value()) return;
  // Not taken: the child ends here, as a dropped Child does.
  (void)Keeper::get().add_child(child);
}

void discard_until_closed(int read_fd) {
  if (read_fd < 0) return;
  if (!Keeper::get().add_pipe(read_fd)) ::close(read_fd);
}

}  // namespace vorn::base
