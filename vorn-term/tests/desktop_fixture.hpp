#pragma once
// Helpers of the desktop tests: a child program driven line by line, and a
// collector that waits for values arriving from another thread.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"

namespace vorn::test {

// Conditions are waited for this long at most: generous, since the machine
// may be busy; a passing run never waits it out.
constexpr auto kPatience = std::chrono::seconds(60);

class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0) return;
    if (::pipe2(out, O_CLOEXEC) < 0) return;
    base::SpawnOptions o;
    o.program = argv[0];
    o.args = std::move(argv);
    o.fds = {{0, in[0]}, {1, out[1]}};
    auto c = base::spawn(o);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (c) child_ = std::move(*c);
  }
  ~LineChild() { finish(); }

  bool started() const { return child_.valid(); }

  // Ends its input and waits for it to wind down by itself.
  void finish() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (child_.valid()) (void)child_.wait();
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

  std::optional<std::string> read_line() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }

  std::optional<std::string> ask(const std::string& command) {
    std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != ssize_t(line.size())) return std::nullopt;
    return read_line();
  }

 private:
  base::Child child_;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

template <class T>
class Collector {
 public:
  void push(T v) {
    std::lock_guard g(lock_);
    values_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The values once there are at least `n` (or all there are at the deadline).
  std::vector<T> wait_for(size_t n) {
    std::unique_lock g(lock_);
    cv_.wait_for(g, kPatience, [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

// Polls `probe` until it returns true; false at the deadline.
template <class F>
bool eventually(F probe) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vorn::test
