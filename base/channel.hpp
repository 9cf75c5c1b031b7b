#pragma once
// Channel<T>: many senders, one receiver (several receivers work too, each
// item goes to one of them). Unbounded by default; with a capacity, send()
// blocks while the channel is full and try_send() refuses instead.
//
// close() ends the channel for senders at once; the receiver still gets every
// item sent before it, then sees Closed. Receives can also stop when an
// AbortToken fires (its reason or its deadline) or when a time limit passes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace vorn::base {

enum class SendStatus { Sent, Full, Closed, Aborted };
enum class RecvError { Empty, Closed, Aborted, TimedOut };

template <class T>
class Channel {
 public:
  Channel() = default;
  // capacity 0 means unbounded.
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Unbounded: always Sent unless closed. Bounded: waits for room.
  SendStatus send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || has_room(); });
    if (closed_) return SendStatus::Closed;
    push(lock, std::move(value));
    return SendStatus::Sent;
  }

  // Bounded send that gives up when `token` fires. `value` is moved from only
  // when the result is Sent.
  SendStatus send(T&& value, const AbortToken& token) {
    std::unique_lock lock(mutex_);
    if (!wait_on(lock, not_full_, token, std::nullopt, [&] { return closed_ || has_room(); }))
      return SendStatus::Aborted;
    if (closed_) return SendStatus::Closed;
    push(lock, std::move(value));
    return SendStatus::Sent;
  }

  // Never blocks. `value` is moved from only when the result is Sent.
  SendStatus try_send(T&& value) {
    std::unique_lock lock(mutex_);
    if (closed_) return SendStatus::Closed;
    if (!has_room()) return SendStatus::Full;
    push(lock, std::move(value));
    return SendStatus::Sent;
  }

  // Waits for an item; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // Waits for an item until `token` fires or `until` passes. Items already
  // queued are delivered even when the token has fired.
  Result<T, RecvError> recv(const AbortToken& token, std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mutex_);
    bool ready = wait_on(lock, not_empty_, token, until, [&] { return closed_ || !items_.empty(); });
    if (auto item = pop(lock)) return std::move(*item);
    if (closed_) return err(RecvError::Closed);
    if (!ready && (token.fired() != AbortReason::None || (token.deadline() && Clock::now() >= *token.deadline())))
      return err(RecvError::Aborted);
    return err(RecvError::TimedOut);
  }

  Result<T, RecvError> try_recv() {
    std::unique_lock lock(mutex_);
    if (auto item = pop(lock)) return std::move(*item);
    return err(closed_ ? RecvError::Closed : RecvError::Empty);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }

  void push(std::unique_lock<std::mutex>&, T&& value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (capacity_) not_full_.notify_one();
    return item;
  }

  // Waits on `cv` until `ready`, the token fires or the earlier of its
  // deadline and `until` passes. Returns whether `ready` holds. The token's
  // waker takes our lock before notifying, so an abort between the check and
  // the sleep is not missed.
  template <class Ready>
  bool wait_on(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const AbortToken& token,
               std::optional<Clock::time_point> until, Ready ready) {
    if (ready()) return true;
    auto limit = until;
    if (token.deadline() && (!limit || *token.deadline() < *limit)) limit = token.deadline();
    uint64_t waker = 0;
    const AbortState* state = token.state().get();
    if (state) {
      lock.unlock();
      waker = state->notifier().add_waker([this] {
        std::lock_guard wake_lock(mutex_);
        not_empty_.notify_all();
        not_full_.notify_all();
      });
      lock.lock();
    }
    bool ok = false;
    for (;;) {
      if (ready()) {
        ok = true;
        break;
      }
      if (token.fired() != AbortReason::None) break;
      if (limit) {
        if (cv.wait_until(lock, *limit) == std::cv_status::timeout && !ready()) break;
      } else {
        cv.wait(lock);
      }
    }
    if (state) {
      lock.unlock();
      state->notifier().remove_waker(waker);
      lock.lock();
      ok = ok || ready();
    }
    return ok;
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t capacity_ = 0;
  bool closed_ = false;
};

}  // namespace vorn::base
