// Attaching an AbortToken to a JavaScript AbortSignal.
//
// The listener is added with addEventListener('abort', ...), so the caller's
// own `onabort` is neither replaced nor able to detach us. It holds only a
// weak reference to the token's state, and it is removed again when the call
// settles (SignalLink).
#include "napi/env.hpp"
#include "napi/task.hpp"

namespace vorn::napi {

namespace {

using WeakState = std::weak_ptr<base::AbortState>;

// The listener's data is a heap-held weak pointer, so a signal that outlives the call does not
// keep the abort state alive. Once the state is gone, lock() yields null and a late event does
// nothing. Returning null gives JavaScript undefined.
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
  // A missing or non-boolean `aborted` leaves `fired` false, so such an object is still tried as
  // an event target.
  if (napi_typeof(env, aborted, &at) == napi_ok && at == napi_boolean) napi_get_value_bool(env, aborted, &fired);
  // A signal that has already aborted will not dispatch the event again, so the state is fired
  // here and no listener or link is made.
  if (fired) {
    state->abort(base::AbortReason::Signal);
    return true;
  }
  napi_value add, listener, type, options, once_true;
  if (napi_get_named_property(env, signal, "addEventListener", &add) != napi_ok) return false;
  napi_valuetype ft;
  if (napi_typeof(env, add, &ft) != napi_ok || ft != napi_function) return false;
  // Until the finalizer is attached this function owns the allocation and must delete it on
  // failure. Afterwards the listener's collection frees it, so the later failure paths return
  // without a delete; one there would free it twice.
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
  if (napi_call_function(env, signal, add, 3, argv, nullptr) != napi_ok) return false;
  // The link is recorded only after the listener was added. It lands above the current call mark,
  // where take_call_links finds it. If no link can be made, attaching still succeeds: the listener
  // simply stays on the signal until `once` drops it.
  if (auto link = SignalLink::make(env, signal, listener)) env_data(env)->call_links.push_back(std::move(link));
  return true;
}

napi_value get_ref(napi_env env, napi_ref ref) {
  napi_value v = nullptr;
  if (ref && napi_get_reference_value(env, ref, &v) != napi_ok) return nullptr;
  return v;
}

}  // namespace

std::unique_ptr<SignalLink> SignalLink::make(napi_env env, napi_value signal, napi_value listener) {
  auto link = std::make_unique<SignalLink>();
  if (napi_create_reference(env, signal, 1, &link->signal_) != napi_ok) return nullptr;
  // Both references are strong, so signal and listener stay alive until remove() deletes them. If
  // the second cannot be made, the first is released here, since dropping the link alone would not
  // do it.
  if (napi_create_reference(env, listener, 1, &link->listener_) != napi_ok) {
    napi_delete_reference(env, link->signal_);
    return nullptr;
  }
  return link;
}

// Needs the same listener function that was added, because removeEventListener matches by
// identity. The references are deleted even when the removal could not be made, and nulling them
// turns a second call into a no-op.
void SignalLink::remove(napi_env env) {
  napi_value signal = get_ref(env, signal_), listener = get_ref(env, listener_);
  napi_value remove_fn, type;
  napi_valuetype ft = napi_undefined;
  if (signal && listener && napi_get_named_property(env, signal, "removeEventListener", &remove_fn) == napi_ok &&
      napi_typeof(env, remove_fn, &ft) == napi_ok && ft == napi_function &&
      napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type) == napi_ok) {
    napi_value argv[2] = {type, listener};
    napi_call_function(env, signal, remove_fn, 2, argv, nullptr);
  }
  take_pending_exception(env);  // a signal whose removal throws keeps its listener
  if (signal_) napi_delete_reference(env, signal_);
  if (listener_) napi_delete_reference(env, listener_);
  signal_ = listener_ = nullptr;
}

void remove_links(napi_env env, SignalLinks& links) {
  if (links.empty()) return;
  // Node-API refuses to call into JavaScript while an exception is pending, so the call's own
  // exception is set aside during the removals and thrown again afterwards.
  napi_value pending = take_pending_exception(env);
  for (auto& link : links) link->remove(env);
  links.clear();
  if (pending) napi_throw(env, pending);
}

// Moves out only the links added since the current scope began. With a mark of 2 and five links,
// the last three are returned and the first two stay for the enclosing call.
SignalLinks take_call_links(napi_env env) {
  EnvData* d = env_data(env);
  SignalLinks out;
  if (d->call_links.size() <= d->call_mark) return out;
  auto first = d->call_links.begin() + static_cast<std::ptrdiff_t>(d->call_mark);
  out.assign(std::make_move_iterator(first), std::make_move_iterator(d->call_links.end()));
  d->call_links.erase(first, d->call_links.end());
  return out;
}

// The old marks and name are saved before the body overwrites them, so scopes can nest: each one
// starts its share at the present end of both lists.
CallScope::CallScope(napi_env env, const char* name)
    : env_(env),
      saved_mark_(env_data(env)->call_mark),
      saved_stream_mark_(env_data(env)->stream_mark),
      saved_name_(current_call_name_or_null()) {
  EnvData* d = env_data(env);
  d->call_mark = d->call_links.size();
  d->stream_mark = d->call_streams.size();
  set_current_call_name(name);
}

// The marks are restored last, because both take functions read the current ones; restoring
// earlier would also sweep up the enclosing call's links and streams.
CallScope::~CallScope() {
  SignalLinks left = take_call_links(env_);
  remove_links(env_, left);
  // Streams no promise took (a call that returns no promise, or failed
  // before it made one) are let go with the call.
  std::vector<std::shared_ptr<StreamBase>> streams = take_call_streams(env_);
  streams.clear();
  EnvData* d = env_data(env_);
  d->call_mark = saved_mark_;
  d->stream_mark = saved_stream_mark_;
  set_current_call_name(saved_name_);
}

std::vector<std::shared_ptr<StreamBase>> take_call_streams(napi_env env) {
  EnvData* d = env_data(env);
  std::vector<std::shared_ptr<StreamBase>> out;
  if (d->call_streams.size() <= d->stream_mark) return out;
  auto first = d->call_streams.begin() + static_cast<std::ptrdiff_t>(d->stream_mark);
  out.assign(std::make_move_iterator(first), std::make_move_iterator(d->call_streams.end()));
  d->call_streams.erase(first, d->call_streams.end());
  return out;
}

base::AbortToken make_abort_token(napi_env env, std::optional<uint32_t> timeout_ms,
                                  const std::optional<engine::JsSignal>& signal) {
  std::shared_ptr<base::AbortState> state;
  if (signal) {
    state = std::make_shared<base::AbortState>();
    // The signal is held as a bare handle, not a reference, so this must run during the JavaScript
    // call that supplied it.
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
