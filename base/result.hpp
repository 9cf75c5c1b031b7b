#pragma once
// Result<T, E>: a value or an error, carried down to the JavaScript boundary
// instead of exceptions.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::base {

// The plain error most layers use: a fixed message text.
struct Failure {
  std::string message;
};

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

inline Err<Failure> fail(std::string message) { return Err<Failure>{Failure{std::move(message)}}; }

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Err<E2> e) : e_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_{};
  bool failed_ = false;
};

using Status = Result<void, Failure>;

}  // namespace vorn::base

// Early return of a failure, for functions that return a Result themselves:
// - VORN_TRY(expr): when the Result or Status `expr` failed, returns its
//   error from the calling function;
// - VORN_TRY_AS(target, expr): the same, and otherwise moves the value into
//   `target`, a declaration (`auto name`) or an existing variable.
// The error converts to the caller's own error type.
#define VORN_TRY(expr)                                                        \
  do {                                                                        \
    auto vorn_try_ = (expr);                                                  \
    if (!vorn_try_.ok()) return ::vorn::base::err(std::move(vorn_try_).error()); \
  } while (0)
#define VORN_TRY_CAT2(a, b) a##b
#define VORN_TRY_CAT(a, b) VORN_TRY_CAT2(a, b)
#define VORN_TRY_AS(target, expr)                                                    \
  auto VORN_TRY_CAT(vorn_try_, __LINE__) = (expr);                                   \
  if (!VORN_TRY_CAT(vorn_try_, __LINE__).ok())                                       \
    return ::vorn::base::err(std::move(VORN_TRY_CAT(vorn_try_, __LINE__)).error()); \
  target = std::move(VORN_TRY_CAT(vorn_try_, __LINE__)).value()
