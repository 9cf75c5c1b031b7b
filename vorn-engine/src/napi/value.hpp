#pragma once
// Conversion between JavaScript values and native values: typed readers with
// fixed failure texts and statuses, property access, and value creation.
// Everything here runs on the JavaScript thread inside a Node-API callback.
#include <node_api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "napi/error.hpp"
#include "base/records.hpp"

namespace vorn::napi {

// "Undefined", "Null", "Boolean", ... as `napi_typeof` names the type.
const char* type_name(napi_valuetype t);
Res<napi_valuetype> type_of(napi_env env, napi_value v);
// The value as the string reader's failure shows it ("Number 42 ", "Null", ...).
std::string describe_value(napi_env env, napi_value v);

// Typed readers: the value is present; each failure keeps the Node-API status.
Res<std::string> read_string(napi_env env, napi_value v);
Res<uint32_t> read_u32(napi_env env, napi_value v);
Res<uint16_t> read_u16(napi_env env, napi_value v);
Res<int32_t> read_i32(napi_env env, napi_value v);
Res<double> read_f64(napi_env env, napi_value v);
Res<bool> read_bool(napi_env env, napi_value v);
Res<engine::StringList> read_string_list(napi_env env, napi_value v);
Res<engine::StringMap> read_string_map(napi_env env, napi_value v);
Res<std::u16string> read_utf16(napi_env env, napi_value v);
// An AbortSignal (a value with a boolean `aborted` and an `addEventListener`
// method); anything else fails with InvalidArg.
Res<engine::JsSignal> read_signal(napi_env env, napi_value v);
// A string's UTF-8 in a per-thread buffer, valid until the next call on this
// thread: a string of Latin-1 characters is copied as bytes and used as it is
// when ASCII, any other is copied as UTF-16; the conversions are our own. For
// large texts that are only looked at, such as the content of hasMatch.
Res<std::string_view> read_string_view(napi_env env, napi_value v);

// Text or the bytes of a Uint8Array (a Buffer qualifies). The bytes point
// into JavaScript-owned memory for the duration of the call.
struct TextOrBytes {
  bool is_text = true;
  std::string text;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};
// Anything else fails.
Res<TextOrBytes> read_text_or_bytes(napi_env env, napi_value v);

// The bytes of a Uint8Array (a Buffer qualifies), borrowed for the duration of the
// call; another typed array fails with "Expected Uint8Array, got Int8Array" and the like.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
Res<ByteView> read_uint8_array(napi_env env, napi_value v);

// A whole optional argument: `undefined` and `null` are absent.
Res<bool> is_absent_argument(napi_env env, napi_value v);
template <class T, class F>
Res<std::optional<T>> read_optional_argument(napi_env env, napi_value v, F reader) {
  VORN_TRY_AS(bool absent, is_absent_argument(env, v));
  if (absent) return std::optional<T>{};
  VORN_TRY_AS(T value, reader(env, v));
  return std::optional<T>(std::move(value));
}

// Property access: absent exactly when the value is `undefined`.
Res<std::optional<napi_value>> get_property(napi_env env, napi_value object, const char* name);
Done set_property(napi_env env, napi_value object, const char* name, napi_value value);

// Field failures: " on Record.field" suffix; missing required field.
JsError field_error_context(const char* record, const char* field, JsError inner);
JsError missing_field_error(const char* field);
// " on argument `name` of `export`" suffix for a positional argument of the
// export (or method, "Class.method") whose callback runs on this thread.
JsError argument_error_context(const char* argument, JsError inner);
template <class T>
Res<T> as_argument(const char* argument, Res<T> r) {
  if (r) return r;
  return base::err(argument_error_context(argument, std::move(r).error()));
}
// A value a record is read from: an object (or a function, whose properties
// read the same); anything else fails with ObjectExpected naming the record.
Done expect_record_object(napi_env env, napi_value v, const char* record);

// The JavaScript name of the export (or method) whose callback runs on this
// thread; "call" outside one.
const char* current_call_name();
const char* current_call_name_or_null();
void set_current_call_name(const char* name);

// A text that reaches a system call as a path must hold no NUL byte, which
// would cut it short there. `where` names it ("GrepOptions.path"); without
// it the failure names nothing (an argument's reader adds its name).
Done check_no_nul(const std::string& text, const char* where = nullptr);
Done check_no_nul(const std::optional<std::string>& text, const char* where = nullptr);

// Escapes a received enumeration text for "value `...` does not match",
// cut to its first 64 characters and "…".
std::string quote_escaped(const std::string& text);

// Value creation.
Res<napi_value> js_undefined(napi_env env);
Res<napi_value> js_null(napi_env env);
Res<napi_value> js_string(napi_env env, std::string_view s);
// A Latin-1 string of `text`, shared without a copy where the host can (the
// string then keeps `owner`, which keeps the bytes, until it is collected),
// else copied. The host is told that the string holds `counted` bytes
// (all of `text` by default): strings over parts of one block count its
// bytes once between them.
constexpr size_t kCountWholeText = SIZE_MAX;
Res<napi_value> js_latin1_shared(napi_env env, std::string_view text, std::shared_ptr<const void> owner,
                                 size_t counted = kCountWholeText);
// A string of `text`, which may be megabytes long. A large ASCII text becomes
// a string over its own bytes where the host makes such strings (it then
// keeps `text` until collected); an older host is lent the bytes of a buffer,
// which it copies into a string of its own allocation (memory it reuses from
// call to call, where a string of the engine's heap takes fresh pages each
// time). Any other text is copied as js_string does. `owner` keeps `text`;
// `known_ascii` spares the check.
Res<napi_value> js_shared_text(napi_env env, std::string_view text, std::shared_ptr<const void> owner,
                               bool known_ascii = false);
Res<napi_value> js_shared_text(napi_env env, std::shared_ptr<const std::string> text);
// UTF-16 units kept by `owner`, as a string over them where the host makes such strings
// (copied otherwise).
Res<napi_value> js_utf16_shared(napi_env env, std::u16string_view units, std::shared_ptr<const void> owner);
Res<napi_value> js_utf16(napi_env env, const std::u16string& s);
Res<napi_value> js_u32(napi_env env, uint32_t v);
Res<napi_value> js_i32(napi_env env, int32_t v);
Res<napi_value> js_f64(napi_env env, double v);
Res<napi_value> js_bool(napi_env env, bool v);
Res<napi_value> js_bytes(napi_env env, engine::Bytes bytes);
// A typed array over `count` items of `width` bytes at `data`, which `owner`
// keeps alive until the array is collected; a copy where the host does not
// allow memory from outside its heap.
Res<napi_value> lent_typed_array(napi_env env, napi_typedarray_type type, const void* data, size_t count, size_t width,
                                 std::shared_ptr<const void> owner);
Res<napi_value> create_object_with_properties(napi_env env, const napi_property_descriptor* props, size_t count);
Res<napi_value> create_array(napi_env env, size_t length);
Done set_element(napi_env env, napi_value array, uint32_t index, napi_value value);
// Text known to be ASCII, copied without a decoding pass.
Res<napi_value> js_ascii(napi_env env, std::string_view s);
// A typed array of `count` elements of `size` bytes each, with its storage
// for the caller to fill.
Res<napi_value> create_typed_array(napi_env env, napi_typedarray_type type, size_t count, size_t size, void** data);

// The function that `source` (an expression) evaluates to, compiled once per
// environment under `key`. Builds large results faster than one Node-API
// call per value: object literals in a loop are allocated by the engine's
// compiled code. The source must use no global or prototype method that a
// script could have replaced.
Res<napi_value> script_function(napi_env env, const char* key, const char* source);

}  // namespace vorn::napi
