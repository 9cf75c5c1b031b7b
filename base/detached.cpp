#include "base/detached.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/thread_guard.hpp"

namespace vorn::base {

namespace {

// How many handles are watched: a Child that closes its handle asks the
// keeper only while some are.
std::atomic<size_t> g_watched{0};

// One epoll set over the process handles of the kept and the watched
// children and the kept pipes, served by one thread started on first use.
// The thread blocks in epoll_wait and holds no lock meanwhile.
class Keeper;
// Replaced in a copy of the process: the original's kept children and
// pipes are not the copy's to reap or drain, and its thread is not there.
std::atomic<Keeper*> g_keeper_in_copy{nullptr};

class Keeper {
 public:
  static Keeper& get() {
    // Never destroyed: the thread may still wait when the process exits.
    static Keeper* keeper = new Keeper();
    Keeper* copy = g_keeper_in_copy.load(std::memory_order_acquire);
    return copy ? *copy : *keeper;
  }

  // For fork_whole_process: held still across the fork; the number of
  // threads it runs (its thread starts with its set).
  int hold_for_fork() {
    mu_.lock();
    return epoll_ >= 0 ? 1 : 0;
  }
  void release_after_fork(bool in_copy) {
    if (in_copy) {
      // The copy's descriptor of the set is the original's set itself:
      // closing it leaves the original's watches alone.
      if (epoll_ >= 0) ::close(epoll_);
      g_watched.store(0, std::memory_order_relaxed);
      g_keeper_in_copy.store(new Keeper(), std::memory_order_release);
    }
    mu_.unlock();
  }

  bool add_child(Child& child) {
    std::lock_guard lock(mu_);
    int fd = child.handle();
    // Kept, the child is served as a kept one: a watch on its handle goes (a
    // status the watch took already waits for the Child's next look).
    forget_watch(fd);
    if (!start() || children_ >= kMaxDetached) return false;
    auto kept = std::make_unique<Child>(std::move(child));
    if (!watch(fd, static_cast<uint64_t>(fd))) {
      child = std::move(*kept);
      return false;
    }
    entries_.emplace(static_cast<uint64_t>(fd), std::move(kept));
    ++children_;
    return true;
  }

  // Watches the handle of a child its owner keeps, to reap the child when it
  // ends. The handle stays the owner's, who has the watch forgotten before
  // closing it.
  void add_watch(int handle, pid_t pid) {
    std::lock_guard lock(mu_);
    if (watch_keys_.contains(handle) || !start() || watch_keys_.size() >= kMaxWatched) return;
    // A report read before a watch was forgotten never reaches the watch
    // that takes the same number next: each has a key of its own.
    uint64_t key = (++watch_generation_ << 32) | static_cast<uint32_t>(handle);
    // One report only: the handle stays readable after the reap.
    if (!watch(handle, key, EPOLLONESHOT)) return;
    entries_.emplace(key, Watched{handle, pid});
    watch_keys_.emplace(handle, key);
    g_watched.fetch_add(1, std::memory_order_relaxed);
  }

  void remove_watch(int handle) {
    std::lock_guard lock(mu_);
    forget_watch(handle);
  }

  bool add_pipe(int fd) {
    std::lock_guard lock(mu_);
    if (!start() || pipes_ >= kMaxDetached) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    if (!watch(fd, static_cast<uint64_t>(fd))) return false;
    entries_.emplace(static_cast<uint64_t>(fd), fd);
    ++pipes_;
    return true;
  }

 private:
  // A child its owner still holds, watched for its end.
  struct Watched {
    int handle;
    pid_t pid;
  };
  using Entry = std::variant<std::unique_ptr<Child>, int, Watched>;

  void forget_watch(int handle) {
    auto key = watch_keys_.find(handle);
    if (key == watch_keys_.end()) return;  // not watched, or it reported already
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, nullptr);
    entries_.erase(key->second);
    watch_keys_.erase(key);
    g_watched.fetch_sub(1, std::memory_order_relaxed);
  }

  bool start() {
    if (epoll_ >= 0) return true;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    try {
      std::thread([this] { serve_guarded(); }).detach();
    } catch (...) {
      ::close(epoll_);
      epoll_ = -1;
      return false;
    }
    return true;
  }

  // Kept children and pipes have their descriptor as key; watches have a
  // generation above it.
  bool watch(int fd, uint64_t key, uint32_t extra = 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | extra;
    ev.data.u64 = key;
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

  // The server outlives a failed round (memory that ran out for a moment):
  // the children and pipes it holds are still served.
  void serve_guarded() noexcept {
    for (;;) {
      try {
        serve();
        return;
      } catch (...) {
        report_current_exception("the detached-process server");
      }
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
      // Children that are done go after the lock: closing its handle, a
      // Child asks us to forget any watch on it.
      std::vector<std::unique_ptr<Child>> done;
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;  // forgotten since the report
        if (auto* w = std::get_if<Watched>(&it->second)) {
          // Its owner cannot close the handle meanwhile: the watch is
          // forgotten under our lock first. A child its owner reaped first,
          // or one the system cannot reap by handle, is left to the owner.
          (void)reap_for_owner(w->handle, w->pid);
          forget_watch(w->handle);
          continue;
        }
        int fd = static_cast<int>(key);
        if (!serve_entry(it->second)) continue;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (auto* child = std::get_if<std::unique_ptr<Child>>(&it->second)) {
          done.push_back(std::move(*child));
          --children_;  // the Child closes its handle
        } else {
          ::close(fd);
          --pipes_;
        }
        entries_.erase(it);
      }
    }
  }

  std::mutex mu_;
  int epoll_ = -1;
  std::map<uint64_t, Entry> entries_;
  std::map<int, uint64_t> watch_keys_;  // watched handle -> its entry
  uint64_t watch_generation_ = 0;
  size_t children_ = 0, pipes_ = 0;
};

}  // namespace

void reap_when_ended(const Child& child) {
  if (!child.valid() || child.status() || child.handle() < 0) return;
  Keeper::get().add_watch(child.handle(), child.pid());
}

void stop_reaping_when_ended(int handle) {
  if (g_watched.load(std::memory_order_relaxed) == 0) return;
  Keeper::get().remove_watch(handle);
}

void keep_running_detached(Child child) {
  if (!child.valid() || child.status() || child.handle() < 0) return;
  auto ended = child.try_wait();
  if (!ended.ok() || ended->has_value()) return;
  // Not taken: the child ends here, as a dropped Child does.
  (void)Keeper::get().add_child(child);
}

pid_t fork_whole_process(const std::function<bool(int library_threads)>& may_fork) {
  // The keeper's lock before the registry's, as the keeper takes them.
  Keeper& keeper = Keeper::get();
  const int keeper_threads = keeper.hold_for_fork();
  detail::hold_children_for_fork();
  if (!may_fork(keeper_threads)) {
    detail::release_children_after_fork(false);
    keeper.release_after_fork(false);
    return -2;
  }
  pid_t pid = ::fork();
  int saved = errno;
  detail::release_children_after_fork(pid == 0);
  keeper.release_after_fork(pid == 0);
  errno = saved;
  return pid;
}

void discard_until_closed(int read_fd) {
  if (read_fd < 0) return;
  if (!Keeper::get().add_pipe(read_fd)) ::close(read_fd);
}

}  // namespace vorn::base
