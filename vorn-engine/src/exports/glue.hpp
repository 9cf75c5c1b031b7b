#pragma once
// What every export file uses: the conversion layer, tasks and classes, plus
// `lift`, which turns a service's Result (plain failure text) into the
// boundary's error (GenericFailure).
#include "napi/classes.hpp"
#include "exports/records.hpp"
#include "napi/registry.hpp"
#include "napi/task.hpp"

namespace vorn::exports {

using namespace vorn::napi;
namespace engine = vorn::engine;
using base::AbortToken;

template <class T>
Res<T> lift(base::Result<T> r) {
  if (r) return std::move(r).value();
  return base::err(from_failure(r.error()));
}
inline Res<std::monostate> lift(base::Status s) {
  if (s) return std::monostate{};
  return base::err(from_failure(s.error()));
}

inline base::Err<base::Failure> not_yet(const char* name) {
  return base::fail(std::string("not yet implemented: ") + name);
}

// The arguments of a call, or the failure of napi_get_cb_info.
#define VORN_ARGS(n) VORN_TRY_AS(auto args, (get_args<n>(env, info)))

}  // namespace vorn::exports
