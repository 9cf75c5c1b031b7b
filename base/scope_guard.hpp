#pragma once
// Undoes a change to some state when the scope that made it ends, however it
// ends: a normal return, an early error return or an exception.
#include <utility>

namespace vorn::base {

template <class Undo>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Undo undo) : undo_(std::move(undo)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { undo_(); }

 private:
  Undo undo_;
};

// Gives `slot` the value `value` for the rest of the scope; the value it had
// comes back when the scope ends.
template <class T, class V>
[[nodiscard]] auto set_for_scope(T& slot, V&& value) {
  T saved = std::exchange(slot, std::forward<V>(value));
  return ScopeGuard([&slot, saved = std::move(saved)]() mutable { slot = std::move(saved); });
}

// Puts the current value of `slot` back when the scope ends.
template <class T>
[[nodiscard]] auto restore_at_scope_end(T& slot) {
  return ScopeGuard([&slot, saved = slot]() mutable { slot = std::move(saved); });
}

}  // namespace vorn::base
