#pragma once
// Per-environment state of the layer (Node-API instance data): the class
// constructors kept for factories and converters, and the one threadsafe
// function through which every future of the environment settles; with the
// two handle types that state holds (threadsafe functions, abort listeners).
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "napi/error.hpp"

namespace vorn::napi {

class StreamBase;

// A threadsafe function whose calls after the host closed it are dropped
// with Closing instead of touching freed memory.
class SafeTsfn {
 public:
  struct State {
    std::shared_mutex mu;
    napi_threadsafe_function tsfn = nullptr;
    bool closed = false;
  };
  static Res<SafeTsfn> create(napi_env env, napi_value fn, const char* resource, napi_threadsafe_function_call_js call_js);
  napi_status call(void* data, napi_threadsafe_function_call_mode mode) const;
  // Releases our hold; queued items are still delivered.
  napi_status release() const;
  bool valid() const { return state_ != nullptr; }
  // Whether the handle keeps the event loop alive (JavaScript thread only).
  void ref(napi_env env) const;
  void unref(napi_env env) const;

 private:
  std::shared_ptr<State> state_;
};

// ---- Abort listeners ------------------------------------------------------

// An 'abort' listener the layer added to a caller's AbortSignal. It is removed
// when the call that added it settles, so that a signal shared by many calls
// does not collect listeners. Removal runs on the JavaScript thread; a link
// dropped elsewhere (the environment is going away) only lets go.
class SignalLink {
 public:
  static std::unique_ptr<SignalLink> make(napi_env env, napi_value signal, napi_value listener);
  void remove(napi_env env);

 private:
  napi_ref signal_ = nullptr;
  napi_ref listener_ = nullptr;
};
using SignalLinks = std::vector<std::unique_ptr<SignalLink>>;

// Removes each link (JavaScript thread), keeping any pending exception.
void remove_links(napi_env env, SignalLinks& links);
// The links added by the call running now, handed to the promise it returns.
SignalLinks take_call_links(napi_env env);

struct EnvData {
  std::map<std::string, napi_ref> constructors;
  // Helper functions compiled once (script_function), by key.
  std::map<std::string, napi_ref> scripts;
  SafeTsfn future_resolver;
  size_t pending_futures = 0;  // the resolver keeps the loop alive while > 0
  // Abort listeners added by the calls in progress; those past `call_mark`
  // belong to the innermost call.
  SignalLinks call_links;
  size_t call_mark = 0;
  // Callback streams made by the calls in progress, likewise: the promise a
  // call returns settles only after what its streams queued was delivered.
  std::vector<std::shared_ptr<StreamBase>> call_streams;
  size_t stream_mark = 0;
};

// Created on first use; freed with the environment.
EnvData* env_data(napi_env env);

}  // namespace vorn::napi
