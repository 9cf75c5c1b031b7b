#pragma once
// The entries of the threads the engine starts never let an exception end
// the process: a body runs under guarded(), which turns an exception that
// escapes it into a failure text for whoever waits on the thread. The text
// is kept in place, so noting it works even when memory has run out.
//
// Fault points let tests make a thread entry throw at a named place: unarmed
// (always, outside tests), a pass through one is a single relaxed load.
#include <atomic>
#include <cstddef>
#include <string_view>

namespace vorn::base {

class FailureText {
 public:
  // Notes the exception being handled (call inside a catch block only).
  void note_current() noexcept;
  void note(std::string_view text) noexcept;
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Empty until a failure was noted.
  std::string_view text() const noexcept { return failed() ? std::string_view(text_, size_) : std::string_view(); }

 private:
  char text_[200] = {};
  size_t size_ = 0;
  std::atomic<bool> failed_{false};
};

// Runs `body`; false, with the failure noted in `failure`, when an exception
// escaped it.
template <class F>
bool guarded(F&& body, FailureText& failure) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    failure.note_current();
    return false;
  }
}

// What the exception being handled says, in `into` (cut to its size).
std::string_view current_exception_text(char* into, size_t size) noexcept;
// For a thread nobody waits on: one line about the exception being handled
// (see report_task_failure).
void report_current_exception(const char* where) noexcept;

namespace detail {
extern std::atomic<bool> g_fault_armed;
[[noreturn]] void throw_fault();
bool fault_armed_at(const char* name) noexcept;
}  // namespace detail

// Throws std::bad_alloc when a test armed the point `name`.
inline void fault_point(const char* name) {
  if (detail::g_fault_armed.load(std::memory_order_relaxed)) [[unlikely]] {
    if (detail::fault_armed_at(name)) detail::throw_fault();
  }
}

// Tests: from now on every pass through the fault point `name` (a string
// that outlives the arming) throws std::bad_alloc, on any thread; nullptr
// disarms.
void arm_fault_point(const char* name) noexcept;

}  // namespace vorn::base
