// Attaching an AbortToken to a JavaScript AbortSignal.
//
// The listener is added with addEventListener('abort', ...), so the caller's
// own `onabort` is neither replaced nor able to detach us. It holds only a
// weak reference to the token's state: once the operation is over the signal
// can still fire, and nothing happens.
#include "napi/task.hpp"

namespace vorn::napi {

namespace {

using WeakState = std::weak_ptr<base::AbortState>;

napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data) == napi_ok && data) {
    if (auto state = static_cast<WeakState*>(data)->lock()) state->abort(base::AbortReason::Signal);
  }
  return nullptr;
}

// Fails (and leaves the token without state) when the value is not usable as
// an event target.
bool attach(napi_env env, napi_value signal, const std::shared_ptr<base::AbortState>& state) {
  napi_valuetype t;
  if (napi_typeof(env, signal, &t) != napi_ok || (t != napi_object && t != napi_function)) return false;
  napi_value aborted;
  bool fired = false;
  if (napi_get_named_property(env, signal, "aborted", &aborted) != napi_ok) return false;
  napi_valuetype at;
  if (napi_typeof(env, aborted, &at) == napi_ok && at == napi_boolean) napi_get_value_bool(env, aborted, &fired);
  if (fired) {
    state->abort(base::AbortReason::Signal);
    return true;
  }
  napi_value add, listener, type, options, once_true;
  if (napi_get_named_property(env, signal, "addEventListener", &add) != napi_ok) return false;
  napi_valuetype ft;
  if (napi_typeof(env, add, &ft) != napi_ok || ft != napi_function) return false;
  auto* weak = new WeakState(state);
  if (napi_create_function(env, "onabort", NAPI_AUTO_LENGTH, on_abort, weak, &listener) != napi_ok) {
    delete weak;
    return false;
  }
  if (napi_add_finalizer(
          env, listener, weak, [](napi_env, void* d, void*) { delete static_cast<WeakState*>(d); }, nullptr,
          nullptr) != napi_ok) {
    delete weak;
    return false;
  }
  if (napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type) != napi_ok ||
      napi_create_object(env, &options) != napi_ok || napi_get_boolean(env, true, &once_true) != napi_ok ||
      napi_set_named_property(env, options, "once", once_true) != napi_ok) {
    return false;
  }
  napi_value argv[3] = {type, listener, options};
  return napi_call_function(env, signal, add, 3, argv, nullptr) == napi_ok;
}

}  // namespace

base::AbortToken make_abort_token(napi_env env, std::optional<uint32_t> timeout_ms,
                                  const std::optional<engine::JsSignal>& signal) {
  std::shared_ptr<base::AbortState> state;
  if (signal) {
    state = std::make_shared<base::AbortState>();
    napi_value value = static_cast<napi_value>(const_cast<void*>(signal->value));
    if (!attach(env, value, state)) {
      // An unusable signal is dropped, whatever it threw along the way.
      take_pending_exception(env);
      state.reset();
    }
  }
  return base::AbortToken::make(timeout_ms, std::move(state));
}

}  // namespace vorn::napi
