#pragma once
// Owners of native descriptors: the descriptor is closed when its owner goes,
// however the scope that opened it ends.
#include <unistd.h>

#include <mutex>
#include <utility>

namespace vorn::base {

// One descriptor, owned alone (-1: none). Moves hand it on; copies do not exist.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A descriptor that one thread may close while another may still take it
// (both under one lock), for a holder shared between them.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  void close() {
    std::lock_guard lock(mutex_);
    fd_.reset();
  }
  // The descriptor, if it has not been closed yet; the caller owns it now.
  UniqueFd take() {
    std::lock_guard lock(mutex_);
    return std::move(fd_);
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

}  // namespace vorn::base
