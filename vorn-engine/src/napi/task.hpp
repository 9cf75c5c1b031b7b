#pragma once
// Work off the JavaScript thread, settled back on it:
//  - queue_blocking: a BlockingTask on the host's work queue (napi_async_work)
//    under a work-profile label;
//  - spawn_future: work on the engine's pool, settled through a threadsafe
//    function (the deferred resolver);
//  - Stream<T>: a callback stream any thread may feed; the JavaScript callback
//    is called error-first, (null, value) or (error).
// Faults that escape the work (C++ exceptions) reject with GenericFailure: a
// fault thrown with a fixed text (a string literal) keeps that text, any other
// reads "Panic in async function".
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "base/abort.hpp"
#include "base/pool.hpp"
#include "napi/convert.hpp"
#include "napi/env.hpp"

namespace vorn::napi {

std::string panic_text(std::exception_ptr e);

// One JavaScript call into the layer: names the call for error texts and
// removes, when the call returns, the listeners it added and did not hand
// to a promise. Calls may nest (a getter that calls another export).
class CallScope {
 public:
  CallScope(napi_env env, const char* name);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  napi_env env_;
  size_t saved_mark_;
  size_t saved_stream_mark_;
  const char* saved_name_;
};

// The callback streams made by the call running now, handed to the promise
// it returns.
std::vector<std::shared_ptr<StreamBase>> take_call_streams(napi_env env);

// ---- Blocking tasks -------------------------------------------------------

struct TaskSlotBase {
  virtual ~TaskSlotBase() = default;
  const char* label = "";
  base::AbortToken token;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  SignalLinks links;
  std::vector<std::shared_ptr<StreamBase>> streams;
  std::optional<JsError> error;
  // Runs the work (host work-queue thread): sets `error` or stores the value.
  virtual void run() = 0;
  // Converts the stored value (JavaScript thread).
  virtual Res<napi_value> convert(napi_env env) = 0;
};

Res<napi_value> queue_task(napi_env env, std::unique_ptr<TaskSlotBase> slot);

template <class R>
using Convert = Res<napi_value> (*)(napi_env, const R&);

template <class R>
Res<napi_value> write_any(napi_env env, const R& v) {
  if constexpr (std::is_same_v<R, std::monostate>) return js_undefined(env);
  else return write_value<R>(env, v);
}

// A result type that declares `using FreedOffThread = void;` (a large list)
// is handed to a pool thread to be freed once converted, so the JavaScript
// thread does not spend its time releasing it.
template <class R>
inline constexpr bool kFreedOffThread = requires { typename R::FreedOffThread; };

template <class R>
Res<napi_value> queue_blocking(napi_env env, const char* label, base::AbortToken token,
                               std::function<Res<R>(const base::AbortToken&)> work, Convert<R> convert = &write_any<R>) {
  struct Slot final : TaskSlotBase {
    std::function<Res<R>(const base::AbortToken&)> fn;
    std::optional<R> value;
    Convert<R> conv = nullptr;
    void run() override {
      if (!fn) {
        error = JsError{napi_generic_failure, "BlockingTask: work already consumed", nullptr};
        return;
      }
      auto w = std::move(fn);
      fn = nullptr;
      try {
        Res<R> r = w(token);
        if (r) value.emplace(std::move(r).value());
        else error = std::move(r).error();
      } catch (...) {
        error = JsError{napi_generic_failure, panic_text(std::current_exception()), nullptr};
      }
    }
    Res<napi_value> convert(napi_env e) override {
      Res<napi_value> out = conv(e, *value);
      if constexpr (kFreedOffThread<R>) {
        base::submit_worker([done = std::move(value)]() mutable { done.reset(); });
        value.reset();
      }
      return out;
    }
  };
  auto slot = std::make_unique<Slot>();
  slot->label = label;
  slot->token = std::move(token);
  slot->fn = std::move(work);
  slot->conv = convert;
  return queue_task(env, std::move(slot));
}

// ---- Futures ---------------------------------------------------------------

struct FutureSlotBase {
  virtual ~FutureSlotBase() = default;
  const char* label = nullptr;  // work-profile region, when the future has one
  napi_deferred deferred = nullptr;
  SafeTsfn resolver;
  SignalLinks links;
  std::vector<std::shared_ptr<StreamBase>> streams;
  std::optional<JsError> error;
  virtual void run() = 0;
  virtual Res<napi_value> convert(napi_env env) = 0;
};

Res<napi_value> spawn_slot(napi_env env, std::unique_ptr<FutureSlotBase> slot);

template <class R>
Res<napi_value> spawn_future(napi_env env, const char* label, std::function<Res<R>()> work,
                             Convert<R> convert = &write_any<R>) {
  struct Slot final : FutureSlotBase {
    std::function<Res<R>()> fn;
    std::optional<R> value;
    Convert<R> conv = nullptr;
    void run() override {
      try {
        Res<R> r = fn();
        if (r) value.emplace(std::move(r).value());
        else error = std::move(r).error();
      } catch (...) {
        error = JsError{napi_generic_failure, panic_text(std::current_exception()), nullptr};
      }
      fn = nullptr;
    }
    Res<napi_value> convert(napi_env e) override { return conv(e, *value); }
  };
  auto slot = std::make_unique<Slot>();
  slot->label = label;
  slot->fn = std::move(work);
  slot->conv = convert;
  return spawn_slot(env, std::move(slot));
}

// ---- Callback streams ------------------------------------------------------

struct StreamItem {
  virtual ~StreamItem() = default;
  std::optional<JsError> error;
  virtual Res<napi_value> convert(napi_env env) = 0;
  // An item that is no callback call but a step run in its place, in queue
  // order (a null environment: the stream is being torn down); true when
  // the item was such a step.
  virtual bool step(napi_env) { return false; }
};

// Every stream is also kept by the call that made it, which hands it to the
// promise it returns: that promise settles after the last item queued on the
// stream before the work ended has been delivered.
class StreamBase {
 public:
  static Res<std::shared_ptr<StreamBase>> create(napi_env env, napi_value fn);
  ~StreamBase();
  // Closing when the stream was released or closed; the item is then dropped.
  napi_status push(std::unique_ptr<StreamItem> item, napi_threadsafe_function_call_mode mode);

 private:
  SafeTsfn tsfn_;
};

template <class T>
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<StreamBase> base, Convert<T> convert) : base_(std::move(base)), convert_(convert) {}
  explicit operator bool() const { return base_ != nullptr; }
  napi_status call(T value, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking) const {
    if (!base_) return napi_closing;
    return base_->push(std::make_unique<Item>(std::move(value), convert_), mode);
  }
  napi_status call_error(JsError error, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking) const {
    if (!base_) return napi_closing;
    auto item = std::make_unique<Item>(std::nullopt, convert_);
    item->error = std::move(error);
    return base_->push(std::move(item), mode);
  }
  // A plain callable for services (engine::Sink<T>).
  engine::Sink<T> sink() const {
    if (!base_) return nullptr;
    return [s = *this](T v) { s.call(std::move(v)); };
  }

 private:
  struct Item final : StreamItem {
    Item(std::optional<T> v, Convert<T> c) : value(std::move(v)), conv(c) {}
    std::optional<T> value;
    Convert<T> conv;
    Res<napi_value> convert(napi_env env) override { return conv(env, *value); }
  };
  std::shared_ptr<StreamBase> base_;
  Convert<T> convert_ = nullptr;
};

// A required callback: any value is taken as the function (a non-function
// fails to become a threadsafe function).
template <class T>
Res<Stream<T>> make_stream(napi_env env, napi_value fn, Convert<T> convert = &write_any<T>) {
  VORN_TRY_AS(auto base, StreamBase::create(env, fn));
  return Stream<T>(std::move(base), convert);
}

// An optional callback: `undefined` and `null` mean no stream.
template <class T>
Res<Stream<T>> make_optional_stream(napi_env env, napi_value fn, Convert<T> convert = &write_any<T>) {
  VORN_TRY_AS(bool absent, is_absent_argument(env, fn));
  if (absent) return Stream<T>();
  return make_stream<T>(env, fn, convert);
}

// ---- Abort tokens ----------------------------------------------------------

// deadline = now + timeout_ms when given; a signal adds an abort state that the
// signal's 'abort' event fires with reason Signal. A signal that has already
// fired aborts the token at once.
base::AbortToken make_abort_token(napi_env env, std::optional<uint32_t> timeout_ms,
                                  const std::optional<engine::JsSignal>& signal);

}  // namespace vorn::napi
