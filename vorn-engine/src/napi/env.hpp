#pragma once
// Per-environment state of the layer (Node-API instance data): the class
// constructors kept for factories and converters, and the one threadsafe
// function through which every future of the environment settles.
#include <map>
#include <string>

#include "napi/task.hpp"

namespace vorn::napi {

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
};

// Created on first use; freed with the environment.
EnvData* env_data(napi_env env);

}  // namespace vorn::napi
