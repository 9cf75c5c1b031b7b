/*
 * Turns a JsError into text or into a JavaScript Error, throws it, and takes a pending exception
 * back out of the environment. Throwing builds its object through make_error_object, whose `code`
 * comes from the same name table as the text form.
 */
#include "napi/error.hpp"

namespace vorn::napi {

const char* status_name(int status) {
  static const char* const names[] = {
      "Ok",           "InvalidArg",        "ObjectExpected",   "StringExpected",
      "NameExpected", "FunctionExpected",  "NumberExpected",   "BooleanExpected",
      "ArrayExpected", "GenericFailure",   "PendingException", "Cancelled",
      "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing",      "BigintExpected",    "DateExpected",     "ArrayBufferExpected",
      "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed",
  };
  // The table has 23 names, so 22 gives "NoExternalBuffersAllowed" while 23 and -1 give "Unknown".
  if (status < 0 || status >= static_cast<int>(sizeof names / sizeof names[0])) return "Unknown";
  return names[status];
}

std::string status_and_message(const JsError& e) {
  std::string out = status_name(e.status);
  if (!e.message.empty()) {
    out += ", ";
    out += e.message;
  }
  return out;
}

napi_value make_error_object(napi_env env, const JsError& e) {
  napi_value code = nullptr, msg = nullptr, error = nullptr;
  const char* name = status_name(e.status);
  napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &code);
  napi_create_string_utf8(env, e.message.data(), e.message.size(), &msg);
  // Null tells the caller that there is nothing to throw or reject with.
  if (napi_create_error(env, code, msg, &error) != napi_ok) return nullptr;
  // Recurses down the chain of causes; a cause that cannot be built is left out and the outer
  // error still returned.
  if (e.cause) {
    if (napi_value cause = make_error_object(env, *e.cause)) napi_set_named_property(env, error, "cause", cause);
  }
  return error;
}

napi_value take_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  napi_value ex = nullptr;
  napi_get_and_clear_last_exception(env, &ex);
  return ex;
}

void throw_error(napi_env env, const JsError& e) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending || e.status == napi_pending_exception) return;
  if (napi_value error = make_error_object(env, e)) napi_throw(env, error);
}

}  // namespace vorn::napi
