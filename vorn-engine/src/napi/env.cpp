/*
 * Lets native threads call into JavaScript through a host threadsafe function, and keeps one
 * lazily made EnvData per environment. The SafeTsfn and the host's finalizer share a State, whose
 * closed flag is set by release or by finalization, whichever comes first. From then on call and
 * release return napi_closing without touching the function.
 */
#include "napi/env.hpp"

#include <mutex>

namespace vorn::napi {

// ---- SafeTsfn --------------------------------------------------------------

namespace {
void mark_closed(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<SafeTsfn::State>*>(data);
  {
    // This lock must end before the delete below, which may drop the last owner of the State and
    // so destroy the mutex.
    std::unique_lock lock((*holder)->mu);
    (*holder)->closed = true;
  }
  delete holder;
}
}  // namespace

Res<SafeTsfn> SafeTsfn::create(napi_env env, napi_value fn, const char* resource,
                               napi_threadsafe_function_call_js call_js) {
  napi_value name;
  VORN_NAPI(napi_create_string_utf8(env, resource, NAPI_AUTO_LENGTH, &name), "Failed to create threadsafe function name");
  auto state = std::make_shared<State>();
  auto* holder = new std::shared_ptr<State>(state);
  // Queue size 0 means no limit; the initial thread count of 1 is what release gives back.
  napi_status st = napi_create_threadsafe_function(env, fn, nullptr, name, 0, 1, holder, mark_closed, nullptr, call_js,
                                                   &state->tsfn);
  if (st != napi_ok) {
    delete holder;
    return js_fail(st, "Failed to create threadsafe function");
  }
  SafeTsfn out;
  out.state_ = std::move(state);
  return out;
}

napi_status SafeTsfn::call(void* data, napi_threadsafe_function_call_mode mode) const {
  if (!state_) return napi_closing;
  // Shared, so callers do not block one another, yet held across the host call so that closed
  // cannot be set between check and use.
  std::shared_lock lock(state_->mu);
  if (state_->closed) return napi_closing;
  return napi_call_threadsafe_function(state_->tsfn, data, mode);
}

napi_status SafeTsfn::release() const {
  if (!state_) return napi_closing;
  {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return napi_closing;
    state_->closed = true;
  }
  // Released outside the lock: the host may finalize (and take the lock) at once.
  return napi_release_threadsafe_function(state_->tsfn, napi_tsfn_release);
}

// ---- Per-environment state ----------------------------------------------------

EnvData* env_data(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  if (data) return static_cast<EnvData*>(data);
  // First use in this environment: later calls find this same object through the instance data.
  auto* d = new EnvData;
  napi_set_instance_data(
      env, d,
      [](napi_env e, void* p, void*) {
        auto* d = static_cast<EnvData*>(p);
        for (auto& [_, ref] : d->constructors) napi_delete_reference(e, ref);
        for (auto& [_, ref] : d->scripts) napi_delete_reference(e, ref);
        delete d;
      },
      nullptr);
  return d;
}

void SafeTsfn::ref(napi_env env) const {
  if (state_ && !state_->closed) napi_ref_threadsafe_function(env, state_->tsfn);
}
void SafeTsfn::unref(napi_env env) const {
  if (state_ && !state_->closed) napi_unref_threadsafe_function(env, state_->tsfn);
}

}  // namespace vorn::napi
