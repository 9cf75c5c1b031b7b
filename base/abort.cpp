/*
 * Carries an abort from whoever fires it to the threads blocked on it. AbortState stores one final
 * reason and then calls its Notifier, which bumps a generation counter, makes an eventfd readable
 * if one exists, wakes futex sleepers and runs the registered wakers. AbortToken combines such a
 * state with a deadline, and its child tokens hang on the parent's wakers. Waiters must read the
 * generation before they test their condition, because the sleep ends only when that number
 * changes.
 */
#include "base/abort.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace vorn::base {

namespace {
// The kernel compares a plain 32-bit word, so the atomic must have exactly that size to be passed
// as one.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
uint32_t* futex_word(const std::atomic<uint32_t>& a) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&a));
}
}  // namespace

const char* abort_reason_text(AbortReason reason) {
  switch (reason) {
    case AbortReason::None: return "";
    case AbortReason::Unknown: return "Unknown";
    case AbortReason::Timeout: return "Timeout";
    case AbortReason::Signal: return "Signal";
    case AbortReason::User: return "User";
  }
  return "Unknown";
}

Notifier::Notifier() = default;

Notifier::~Notifier() {
  int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

namespace {
void make_readable(int fd) {
  uint64_t one = 1;
  // Adds 1 to the eventfd counter, which nothing here reads back, so it stays readable. The
  // non-blocking write can be refused when the counter is full, but then the descriptor is
  // readable already.
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}
}  // namespace

int Notifier::fd() const {
  int fd = fd_.load();
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  int expected = -1;
  // Two threads may both get here with a new descriptor. The loser closes its own and returns the
  // winner's, which the failed exchange left in `expected`.
  if (!fd_.compare_exchange_strong(expected, made)) {
    ::close(made);
    return expected;
  }
  // A wake-all that ran before the descriptor was published did not write
  // to it (both sides are sequentially consistent: either it saw the
  // descriptor or this sees its generation).
  if (generation_.load() != 0) make_readable(made);
  return made;
}

void Notifier::notify_all() {
  // Must come before the wake: a waiter about to sleep on the old number is then turned back by
  // the kernel's own comparison.
  generation_.fetch_add(1);
  int fd = fd_.load();
  if (fd >= 0) make_readable(fd);
  // Waiters sleep on the low 32 bits of the generation.
  ::syscall(SYS_futex, futex_word(generation_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  // Wakers run with this lock held, so a waker must not add or remove wakers on the same notifier.
  std::lock_guard lock(wakers_mutex_);
  for (auto& w : wakers_) {
    if (w.second) w.second();
  }
}

uint64_t Notifier::add_waker(std::function<void()> wake) const {
  std::lock_guard lock(wakers_mutex_);
  uint64_t id = next_waker_++;
  wakers_.emplace_back(id, std::move(wake));
  return id;
}

void Notifier::remove_waker(uint64_t id) const {
  std::lock_guard lock(wakers_mutex_);
  for (auto it = wakers_.begin(); it != wakers_.end(); ++it) {
    if (it->first == id) {
      wakers_.erase(it);
      return;
    }
  }
}

bool Notifier::wait_changed(uint32_t seen, std::optional<Clock::time_point> until) const {
  for (;;) {
    uint32_t now_gen = generation_.load(std::memory_order_acquire);
    if (now_gen != seen) return true;
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (until) {
      auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // FUTEX_WAIT takes a relative time, so it is worked out anew on each round. With 1.5 s left,
      // ns is 1500000000, giving tv_sec 1 and tv_nsec 500000000.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    ::syscall(SYS_futex, futex_word(generation_), FUTEX_WAIT_PRIVATE, seen, tsp, nullptr, 0);
  }
}

bool AbortState::abort(AbortReason reason) {
  uint8_t byte = static_cast<uint8_t>(reason == AbortReason::None ? AbortReason::Unknown : reason);
  uint8_t expected = 0;
  // A reason once stored is final, so every check of the operation reports
  // the same cause.
  if (!reason_.compare_exchange_strong(expected, byte, std::memory_order_acq_rel)) return false;
  // Runs after the reason is stored, so whoever wakes finds it.
  notifier_.notify_all();
  return true;
}

AbortToken AbortToken::make(std::optional<uint32_t> timeout_ms, std::shared_ptr<AbortState> state) {
  std::optional<Clock::time_point> deadline;
  if (timeout_ms) deadline = Clock::now() + std::chrono::milliseconds(*timeout_ms);
  return AbortToken(std::move(state), deadline);
}

AbortToken::Child AbortToken::child() const {
  auto own = std::make_shared<AbortState>();
  Child out{AbortToken(own, deadline_), nullptr};
  if (!state_) return out;
  auto parent = state_;
  // Registered before the check, so a firing in between is seen by one of the two.
  uint64_t id = parent->notifier().add_waker([weak = std::weak_ptr<AbortState>(own), parent_raw = parent.get()] {
    // Holds the parent by raw pointer, since a shared one stored in the parent's own notifier
    // would keep the parent alive forever. The child is held weakly and may be gone by now.
    AbortReason r = parent_raw->reason();
    if (r == AbortReason::None) return;
    if (auto o = weak.lock()) o->abort(r);
  });
  // If the waker has fired too, the second abort changes nothing.
  if (AbortReason r = parent->reason(); r != AbortReason::None) own->abort(r);
  // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy of `link`
  // unregisters the waker. The deleter also keeps the parent alive until then.
  out.link = std::shared_ptr<void>(nullptr, [parent, id](void*) { parent->notifier().remove_waker(id); });
  return out;
}

void AbortToken::ensure_state() {
  if (!state_) state_ = std::make_shared<AbortState>();
}

std::optional<std::string> AbortToken::check_message() const {
  AbortReason r = fired();
  if (r == AbortReason::None) return std::nullopt;
  return std::string("Aborted: ") + abort_reason_text(r);
}

Status AbortToken::check() const {
  if (auto m = check_message()) return fail(std::move(*m));
  return {};
}

AbortReason AbortToken::wait(std::optional<Clock::time_point> until) const {
  std::optional<Clock::time_point> limit = deadline_;
  if (until && (!limit || *until < *limit)) limit = until;
  for (;;) {
    if (!state_) {
      // Nothing can wake us but time.
      if (!limit) return AbortReason::None;  // would never fire
      auto left = *limit - Clock::now();
      if (left > Clock::duration::zero()) {
        struct timespec ts;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = ns / 1000000000;
        ts.tv_nsec = ns % 1000000000;
        // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only
        // for the rest.
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
      }
      return fired();
    }
    // Read before fired(): an abort landing between the two changes the generation, and
    // wait_changed returns at once.
    uint32_t gen = state_->notifier().generation();
    AbortReason r = fired();
    if (r != AbortReason::None) return r;
    if (limit && Clock::now() >= *limit) return fired();
    state_->notifier().wait_changed(gen, limit);
  }
}

int AbortToken::poll_timeout_ms(int cap) const {
  if (!deadline_) return cap;
  // The cast drops the fraction, so 1 is added to keep poll from waking early: 2.4 ms left gives
  // 3. At 5 ms past the deadline the sum is -4, clamped to 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, cap < 0 ? INT_MAX : cap));
}

}  // namespace vorn::base
