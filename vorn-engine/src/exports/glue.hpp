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

// The arguments of a call, one name per argument as the declarations name
// it (VORN_ARGS("options", "onMatch")), or the failure of napi_get_cb_info.
// Read through `args`, a failure names the argument and the export.
#define VORN_ARGS(...) VORN_TRY_AS(auto args, (get_args(env, info __VA_OPT__(, ) __VA_ARGS__)))

}  // namespace vorn::exports
