/*
 * Hides a callable behind a heap-allocated Model, reached through the virtual call of Concept.
 * Moving the wrapper hands over only that pointer, so the stored callable stays in place and need
 * not be copyable.
 */
#pragma once
// UniqueFunction<R(Args...)>: a move-only type-erased callable, so that jobs
// may own move-only state (promises, descriptors, unique_ptr) that
// std::function cannot hold.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn::base {

template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}
  // The first condition leaves moves of a UniqueFunction to the move constructor. The callable is
  // tested as an lvalue because Model invokes its stored f that way.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }
  // Call only while operator bool is true: a default-built or moved-from object has no impl_, and
  // nothing checks for that here.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace vorn::base
