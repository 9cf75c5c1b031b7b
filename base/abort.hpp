#pragma once
// Cancellation of long operations: an optional deadline plus an optional
// shared state that records why the operation was aborted and wakes waiters.
// Blocking code either calls check() at its safe points or polls notify_fd()
// next to its own descriptors.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vorn::base {

enum class AbortReason : uint8_t { None = 0, Unknown = 1, Timeout = 2, Signal = 3, User = 4 };

// Any stored byte of 5 or more reads as Unknown.
inline AbortReason abort_reason_from_byte(uint8_t byte) {
  if (byte == 0) return AbortReason::None;
  if (byte >= 5) return AbortReason::Unknown;
  return static_cast<AbortReason>(byte);
}
const char* abort_reason_text(AbortReason reason);

using Clock = std::chrono::steady_clock;

// Wake-all notifier. The generation changes once per wake-all; a waiter reads
// the generation first, re-checks its condition, then waits for a change, so a
// wake-up in between is never lost. The eventfd becomes readable at the first
// wake-all and stays readable, so poll() callers can add it to their set. It
// is made on the first call to fd(): most notifiers are only ever waited for
// through the generation, and a script that starts pipelines without end
// would otherwise hold one descriptor per pipeline.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  void notify_all();
  // Waits until the generation differs from `seen` or `until` passes.
  // Returns true when the generation changed.
  bool wait_changed(uint32_t seen, std::optional<Clock::time_point> until) const;
  // The eventfd (made now if not yet), or -1 when none can be made.
  int fd() const;

  // Registers `wake` to run (on the notifying thread) at every later
  // wake-all; returns the id to remove it with. Removal waits for a waker
  // that is running, so the waker's captures may die right after it.
  uint64_t add_waker(std::function<void()> wake) const;
  void remove_waker(uint64_t id) const;

 private:
  std::atomic<uint32_t> generation_{0};
  mutable std::atomic<int> fd_{-1};
  mutable std::mutex wakers_mutex_;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> wakers_;
  mutable uint64_t next_waker_ = 1;
};

class AbortState {
 public:
  // Stores `reason` unless one is stored already: the first reason wins and
  // wakes the waiters; later calls change nothing. Returns true for that first
  // store. None is stored as Unknown, since 0 means "not aborted".
  bool abort(AbortReason reason);
  AbortReason reason() const { return abort_reason_from_byte(reason_.load(std::memory_order_acquire)); }
  const Notifier& notifier() const { return notifier_; }

 private:
  std::atomic<uint8_t> reason_{0};
  Notifier notifier_;
};

class AbortToken {
 public:
  AbortToken() = default;
  AbortToken(std::shared_ptr<AbortState> state, std::optional<Clock::time_point> deadline)
      : state_(std::move(state)), deadline_(deadline) {}

  // deadline = now + timeout_ms when given.
  static AbortToken make(std::optional<uint32_t> timeout_ms, std::shared_ptr<AbortState> state);

  const std::shared_ptr<AbortState>& state() const { return state_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // Gives a state to a token that has none, so that it can be fired later.
  void ensure_state();

  // The stored reason (None without state); the deadline is not consulted.
  AbortReason reason() const { return state_ ? state_->reason() : AbortReason::None; }
  bool deadline_passed() const { return deadline_ && Clock::now() > *deadline_; }
  // Reason first, then the deadline as Timeout. Inline: the interpreter asks
  // before every command.
  AbortReason fired() const {
    AbortReason r = reason();
    if (r != AbortReason::None) return r;
    if (deadline_passed()) return AbortReason::Timeout;
    return AbortReason::None;
  }
  // "Aborted: <reason>" or "Aborted: Timeout"; the stored reason wins.
  Status check() const;
  std::optional<std::string> check_message() const;

  // Blocks until a reason is stored, the deadline passes or `until` passes;
  // returns what fired (None when only `until` passed).
  AbortReason wait(std::optional<Clock::time_point> until = std::nullopt) const;
  // Descriptor that becomes readable on abort (-1 without state).
  int notify_fd() const { return state_ ? state_->notifier().fd() : -1; }
  // Milliseconds left before the deadline, clamped to [0, cap]; cap without a deadline.
  int poll_timeout_ms(int cap) const;

  // A token with a state of its own that also fires, with the same reason,
  // when this one fires, and keeps this one's deadline. Firing the child
  // leaves this token alone. The two stay joined while `link` lives.
  struct Child;
  Child child() const;

 private:
  std::shared_ptr<AbortState> state_;
  std::optional<Clock::time_point> deadline_;
};

struct AbortToken::Child {
  AbortToken token;
  std::shared_ptr<void> link;
};

}  // namespace vorn::base
