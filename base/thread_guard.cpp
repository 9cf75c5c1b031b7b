/*
 * Puts the text of the exception being handled into a fixed buffer, and keeps the switch that
 * makes named points throw. A FailureText is written text first and flag last, with release order,
 * so a reader whose failed() returns true also sees the finished text.
 */
#include "base/thread_guard.hpp"

#include "base/pool.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace vorn::base {

std::string_view current_exception_text(char* into, size_t size) noexcept {
  const char* what = "unknown exception";
  try {
    // Rethrowing needs an exception in handling; with none, this would end the process.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const char* text) {
    if (text) what = text;
  } catch (...) {
  }
  size_t n = std::min(std::strlen(what), size);
  std::memcpy(into, what, n);
  return std::string_view(into, n);
}

void report_current_exception(const char* where) noexcept {
  char text[200];
  // One byte is held back because the copied text carries no terminator.
  size_t n = current_exception_text(text, sizeof text - 1).size();
  text[n] = '\0';
  report_task_failure(where, text);
}

void FailureText::note_current() noexcept {
  // The first failure noted stays; later ones are dropped.
  if (failed()) return;
  size_ = current_exception_text(text_, sizeof text_).size();
  failed_.store(true, std::memory_order_release);
}

void FailureText::note(std::string_view text) noexcept {
  if (failed()) return;
  size_ = std::min(text.size(), sizeof text_);
  std::memcpy(text_, text.data(), size_);
  failed_.store(true, std::memory_order_release);
}

namespace detail {

std::atomic<bool> g_fault_armed{false};
namespace {
std::atomic<const char*> g_fault_name{nullptr};
}

void throw_fault() { throw std::bad_alloc(); }

bool fault_armed_at(const char* name) noexcept {
  const char* armed = g_fault_name.load(std::memory_order_acquire);
  return armed && std::strcmp(armed, name) == 0;
}

}  // namespace detail

void arm_fault_point(const char* name) noexcept {
  detail::g_fault_name.store(name, std::memory_order_release);
  // The flag follows the name, so a pass that sees it set normally finds the name.
  detail::g_fault_armed.store(name != nullptr, std::memory_order_release);
}

}  // namespace vorn::base
