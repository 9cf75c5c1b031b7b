#pragma once
// Errors at the JavaScript boundary: a Node-API status plus a message, with an
// optional cause. Thrown as `Error` objects whose `code` is the status name.
#include <node_api.h>

#include <memory>
#include <string>

#include "base/result.hpp"

namespace vorn::napi {

struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
  std::shared_ptr<JsError> cause;
};

template <class T>
using Res = base::Result<T, JsError>;
using Done = base::Result<void, JsError>;

inline base::Err<JsError> js_fail(napi_status status, std::string message) {
  return base::Err<JsError>{JsError{status, std::move(message), nullptr}};
}
// The system's own failures carry GenericFailure.
inline JsError from_failure(const base::Failure& f) { return JsError{napi_generic_failure, f.message, nullptr}; }
inline base::Err<JsError> not_yet_implemented(const char* name) {
  return js_fail(napi_generic_failure, std::string("not yet implemented: ") + name);
}

// Status names in numeric order; anything beyond the table is "Unknown".
const char* status_name(int status);

// "{status}, {message}", or the status name alone for an empty message.
std::string status_and_message(const JsError& e);

// Builds the `Error` object: message, `code` = status name, `cause` when set.
napi_value make_error_object(napi_env env, const JsError& e);

// Throws `e` unless a JavaScript exception is already pending, which wins;
// an error whose status is PendingException is never thrown again.
void throw_error(napi_env env, const JsError& e);

// Takes the pending exception, if any, clearing it.
napi_value take_pending_exception(napi_env env);

}  // namespace vorn::napi

// VORN_TRY and VORN_TRY_AS (base/result.hpp) pass a failed Res<T> on; this
// turns a failed Node-API call into one.
#define VORN_NAPI(call, message)                                           \
  do {                                                                     \
    napi_status vorn_st_ = (call);                                         \
    if (vorn_st_ != napi_ok) return ::vorn::napi::js_fail(vorn_st_, (message)); \
  } while (0)
