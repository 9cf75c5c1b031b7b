/*
 * Converts values between JavaScript and native types over Node-API, in both directions, and words
 * the errors for conversions that fail. The readers check the type or range before giving out a
 * native value, and many of their errors quote the offending value through describe_value, which
 * bounds its length. The writers copy native data into the host or lend it memory whose owner sits
 * in a heap record until the host's finalizer drops it. Small JavaScript helpers are cached by key
 * in the environment's data. Per-thread state is the current call name, quoted by argument errors,
 * and the scratch buffers behind read_string_view.
 */
#include "napi/value.hpp"

#include <dlfcn.h>

#include "napi/env.hpp"

#include "base/utf8.hpp"
#include "base/utf8_convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace vorn::napi {

// These spellings go straight into error messages, such as "of type `Null`", and describe_value
// returns them unchanged for the types it does not elaborate on.
const char* type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  // Reached only by a value that matches none of the enumerators above.
  return "Unknown";
}

Res<napi_valuetype> type_of(napi_env env, napi_value v) {
  napi_valuetype t;
  VORN_NAPI(napi_typeof(env, v, &t), "");
  return t;
}

namespace {

// Reads a string without the failure texts (used while describing values).
std::optional<std::string> plain_string(napi_env env, napi_value v) {
  size_t len = 0;
  // With a null buffer the host reports the length in UTF-8 bytes, without the terminator. A value
  // that is not a string fails here and gives nullopt.
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) return std::nullopt;
  std::string s(len, '\0');
  // The host writes a terminating NUL, so it is told of len + 1 bytes; the extra one lands on the
  // terminator that std::string itself keeps after its last character.
  if (napi_get_value_string_utf8(env, v, s.data(), len + 1, &len) != napi_ok) return std::nullopt;
  s.resize(len);
  return s;
}

// The text of a value under JavaScript's own string conversion. describe_value calls it for
// booleans, numbers and BigInts alone, so no user-written toString runs. A failure clears the
// pending exception and yields an empty text, because a description must not replace the error
// being described.
std::string coerced(napi_env env, napi_value v) {
  napi_value s;
  if (napi_coerce_to_string(env, v, &s) != napi_ok) {
    take_pending_exception(env);
    return "";
  }
  return plain_string(env, s).value_or("");
}

// Calls the global JSON.stringify, so a toJSON method or a getter on the value may run here. When
// the result is not a string, as when toJSON returns undefined, plain_string gives nullopt and the
// text is empty.
std::string json_text(napi_env env, napi_value v) {
  napi_value global, json, stringify, out;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &v, &out) != napi_ok) {
    // A value JSON cannot write (a cycle, a BigInt) must not leave its
    // exception behind: the conversion error is what the caller gets.
    take_pending_exception(env);
    return "";
  }
  return plain_string(env, out).value_or("");
}

// A value quoted in a message is cut to its first characters: a message
// that embeds a whole hundred-megabyte text is itself the fault.
constexpr size_t kQuotedChars = 64;

// The first kQuotedChars characters of `text`, with "…" when there were more.
std::string cut_for_message(std::string text) {
  size_t at = 0;
  // Counts characters rather than bytes, so the cut never lands inside a multi-byte sequence. A
  // text of 64 characters comes back whole; one of 65 ASCII characters stops at byte 64 and gets
  // the ellipsis.
  for (size_t chars = 0; at < text.size() && chars < kQuotedChars; ++chars) {
    // At least one byte is consumed on every turn, so the loop ends even if the decoder reports a
    // length of zero.
    at += std::max<size_t>(1, vorn::base::utf8::decode_at(text, at).len);
  }
  if (at < text.size()) {
    text.resize(at);
    text += "\u2026";
  }
  return text;
}

}  // namespace

// Describes a value for an error message and cannot fail itself. The number 5 gives "Number 5 "
// with its trailing blank, a function f gives "function f(..) ", and a string gives just "String",
// so its contents are not quoted. Describing an object or a function can run JavaScript, through
// JSON.stringify or a getter on the name.
std::string describe_value(napi_env env, napi_value v) {
  napi_valuetype t;
  if (napi_typeof(env, v, &t) != napi_ok) return "Unknown";
  switch (t) {
    case napi_boolean:
    case napi_number:
    case napi_bigint: return std::string(type_name(t)) + " " + cut_for_message(coerced(env, v)) + " ";
    case napi_object: return "Object " + cut_for_message(json_text(env, v));
    case napi_function: {
      std::string name;
      napi_value n;
      if (napi_get_named_property(env, v, "name", &n) == napi_ok) name = plain_string(env, n).value_or("");
      else take_pending_exception(env);
      // Covers an empty name, a name property that is not a string and one whose read failed.
      if (name.empty()) name = "anonymous";
      return "function " + cut_for_message(std::move(name)) + "(..) ";
    }
    default: return type_name(t);
  }
}

// Takes strings only and coerces nothing: a number fails with the host's status and a description
// of the value. It measures first and copies second, and the result owns its bytes, unlike that of
// read_string_view.
Res<std::string> read_string(napi_env env, napi_value v) {
  size_t len = 0;
  napi_status st = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  if (st != napi_ok) {
    return js_fail(st, "Failed to convert JavaScript value `" + describe_value(env, v) + "` into native type `String`");
  }
  std::string s(len, '\0');
  st = napi_get_value_string_utf8(env, v, s.data(), len + 1, &len);
  if (st != napi_ok) return js_fail(st, "Failed to copy a JavaScript string into native text");
  // The second call overwrites len with the bytes actually written, and the string is cut to that
  // count.
  s.resize(len);
  return s;
}

namespace {

// A number within [lo, hi], fractions dropped toward zero. NaN, the
// infinities and values outside the range fail instead of wrapping or
// saturating silently.
Res<double> read_number(napi_env env, napi_value v, const char* target, double lo, double hi) {
  double d = 0;
  napi_status st = napi_get_value_double(env, v, &d);
  // The host does not coerce here, so the string "5" is a type error rather than the number 5.
  if (st != napi_ok) {
    napi_valuetype t = napi_undefined;
    const char* tn = napi_typeof(env, v, &t) == napi_ok ? type_name(t) : "Unknown";
    return js_fail(st, std::string("Failed to convert JavaScript value of type `") + tn + "` into native type `" +
                           target + "`");
  }
  // Truncation comes before the range check, so a fraction just past a bound still passes: for
  // u32, 4294967295.9 becomes 4294967295 and -0.5 becomes zero, while -1 fails.
  d = std::trunc(d);
  // NaN compares false with both bounds and would slip through them, hence the separate finiteness
  // test. After it the callers' casts to an integer type are well defined, because a double
  // outside the target range would make such a cast undefined behaviour.
  if (!std::isfinite(d) || d < lo || d > hi) {
    return js_fail(napi_invalid_arg, "Failed to convert JavaScript value `" + describe_value(env, v) +
                                         "` into native type `" + target + "`: out of range");
  }
  return d;
}

}  // namespace

// The bounds are exact as doubles, since a double holds every 32-bit integer, so the cast loses
// nothing.
Res<uint32_t> read_u32(napi_env env, napi_value v) {
  VORN_TRY_AS(double d, read_number(env, v, "u32", 0, 4294967295.0));
  return static_cast<uint32_t>(d);
}
Res<int32_t> read_i32(napi_env env, napi_value v) {
  VORN_TRY_AS(double d, read_number(env, v, "i32", -2147483648.0, 2147483647.0));
  return static_cast<int32_t>(d);
}
// Checks in two stages with two different errors: 70000 fits the u32 range and fails with the u16
// text below, while -1 or 5000000000 is already refused by read_number as out of range.
Res<uint16_t> read_u16(napi_env env, napi_value v) {
  VORN_TRY_AS(double d, read_number(env, v, "u16", 0, 4294967295.0));
  if (d > 0xFFFF) return js_fail(napi_generic_failure, "Failed to convert u32 to u16");
  return static_cast<uint16_t>(d);
}
// Any number: a double field takes NaN and the infinities as they are.
Res<double> read_f64(napi_env env, napi_value v) {
  double d = 0;
  napi_status st = napi_get_value_double(env, v, &d);
  if (st != napi_ok) {
    napi_valuetype t = napi_undefined;
    const char* tn = napi_typeof(env, v, &t) == napi_ok ? type_name(t) : "Unknown";
    return js_fail(st, std::string("Failed to convert JavaScript value of type `") + tn + "` into native type `f64`");
  }
  return d;
}

// Accepts real booleans only; truthy values such as 1 or "true" fail, as the host does not coerce.
Res<bool> read_bool(napi_env env, napi_value v) {
  bool out = false;
  VORN_NAPI(napi_get_value_bool(env, v, &out), "Failed to convert JavaScript value into native type `bool`");
  return out;
}

namespace {

// A per-thread buffer reused from call to call; one past 64 MiB is given back
// at the next call rather than kept.
class Scratch {
 public:
  // Returns at least `size` uninitialized bytes. Growing replaces the block without carrying its
  // contents over, so a pointer from an earlier call must be treated as dead once get is called
  // again.
  char* get(size_t size) {
    // The second condition is what gives back a large block: after a request for 100 MiB, a
    // request for 10 bytes allocates a block of 10 and frees the big one. A block of 64 MiB or
    // less is kept and serves smaller requests as it is.
    if (size > capacity_ || capacity_ > kKept) {
      data_.reset(new char[size]);
      capacity_ = size;
    }
    return data_.get();
  }

 private:
  static constexpr size_t kKept = size_t{64} << 20;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// Whether every code unit of a string is below 0x100, so that its Latin-1
// form holds all of it. A string kept one byte a character is answered
// without being read; the methods are taken when the helper is compiled.
constexpr const char* kLatin1OnlyScript = R"JS((() => {
  'use strict';
  const exec = RegExp.prototype.exec, apply = Reflect.apply, wide = /[^\x00-\xff]/;
  return (text) => apply(exec, wide, [text]) === null;
})())JS";

// What the helper compiled from `source` (script_function) answers for `arg`; null when it
// cannot run, with any exception it raised cleared.
napi_value call_script_helper(napi_env env, const char* key, const char* source, napi_value arg) {
  // The key picks the cached function, so a key must stay paired with one source. The helper is
  // called with undefined as its receiver and with `arg` as its single argument.
  auto helper = script_function(env, key, source);
  napi_value undefined, answer;
  if (helper && napi_get_undefined(env, &undefined) == napi_ok &&
      napi_call_function(env, undefined, helper.value(), 1, &arg, &answer) == napi_ok) {
    return answer;
  }
  bool pending = false;
  napi_value ignored;
  // An exception left pending would make later Node-API calls fail, and callers are meant to carry
  // on with another method after a null.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
  return nullptr;
}

// False when the helper cannot run: the UTF-16 form always serves.
bool latin1_only(napi_env env, napi_value v) {
  napi_value answer = call_script_helper(env, "latin1Only", kLatin1OnlyScript, v);
  bool latin1 = false;
  // True needs three things: the helper answered, the answer is a boolean, and it is true.
  return answer && napi_get_value_bool(env, answer, &latin1) == napi_ok && latin1;
}

}  // namespace

// Reads a string as UTF-8 without allocating on each call. The view points into buffers that
// belong to the thread and are overwritten by the next call, so the caller must finish with it or
// copy it before reading another string on the same thread. Three routes lead out: ASCII is
// returned as copied, other Latin-1 text is widened to UTF-8, and the rest goes through UTF-16.
Res<std::string_view> read_string_view(napi_env env, napi_value v) {
  // Two buffers are needed because a conversion reads its source from one while it writes UTF-8
  // into the other.
  thread_local Scratch copied, converted;
  size_t units = 0;
  napi_status st = napi_get_value_string_utf16(env, v, nullptr, 0, &units);  // the length alone costs nothing
  if (st != napi_ok) {
    return js_fail(st, "Failed to convert JavaScript value `" + describe_value(env, v) + "` into native type `String`");
  }
  // An empty string returns a view with a null data pointer, so callers must go by its size.
  if (units == 0) return std::string_view();
  size_t written = 0;
  if (latin1_only(env, v)) {
    // The host copies such a string byte for byte, and ASCII is its own UTF-8.
    char* bytes = copied.get(units + 1);
    VORN_NAPI(napi_get_value_string_latin1(env, v, bytes, units + 1, &written),
              "Failed to copy a JavaScript string into native text");
    const std::string_view latin1(bytes, written);
    // For pure ASCII the view refers to `copied` itself and the second buffer is not touched.
    if (base::utf8::is_ascii(latin1)) return latin1;
    // A Latin-1 character takes at most two bytes in UTF-8: U+00E9 is the one byte E9 here and
    // becomes C3 A9. Twice the length is therefore always enough.
    char* out = converted.get(2 * written);
    return std::string_view(out, base::utf8::latin1_to_utf8(latin1, out));
  }
  // The scratch is sized in bytes, so the unit count, with one more for the terminator, is
  // multiplied by the unit size: 10 units ask for 22 bytes.
  auto* wide = reinterpret_cast<char16_t*>(copied.get((units + 1) * sizeof(char16_t)));
  VORN_NAPI(napi_get_value_string_utf16(env, v, wide, units + 1, &written),
            "Failed to copy a JavaScript string into native text");
  // One UTF-16 unit needs at most three bytes of UTF-8, as with the euro sign. A surrogate pair is
  // two units and four bytes, which stays under the six reserved for it.
  char* out = converted.get(3 * written);
  return std::string_view(out, base::utf8::utf16_to_utf8(std::u16string_view(wide, written), out));
}

// Reads a JavaScript array whose elements must all be strings. The first element that is not one,
// including the undefined read from a hole, fails the whole list, so no partial list is returned.
Res<engine::StringList> read_string_list(napi_env env, napi_value v) {
  uint32_t len = 0;
  VORN_NAPI(napi_get_array_length(env, v, &len), "Failed to get Array length");
  engine::StringList out;
  // The length is the caller's word: a sparse array may claim four billion
  // elements that are not there, and its first hole fails below.
  out.reserve(std::min<uint32_t>(len, 4096));
  for (uint32_t i = 0; i < len; ++i) {
    napi_value el;
    VORN_NAPI(napi_get_element(env, v, i, &el), "Failed to get element with index `" + std::to_string(i) + "`");
    VORN_TRY_AS(std::string s, read_string(env, el));
    out.push_back(std::move(s));
  }
  return out;
}

// Reads a plain object as a map of strings. Properties whose value is undefined are skipped as if
// absent, whereas null or any other value that is not a string fails the whole map.
Res<engine::StringMap> read_string_map(napi_env env, napi_value v) {
  // A string or an array would be read as the map of its indexes; null is
  // named here rather than left to the host's bare TypeError of the listing.
  VORN_TRY_AS(napi_valuetype type, type_of(env, v));
  if (type == napi_null) return js_fail(napi_invalid_arg, "Failed to convert JavaScript value `Null` into native type `HashMap`");
  bool is_array = false;
  if (type == napi_object) VORN_NAPI(napi_is_array(env, v, &is_array), "Failed to check if value is an array");
  // Functions are refused here along with primitives and arrays, although expect_record_object
  // accepts them for records.
  if (type != napi_object || is_array) {
    return js_fail(napi_object_expected,
                   "Failed to convert JavaScript value `" + describe_value(env, v) + "` into native type `HashMap`");
  }
  // A Map or a Set has no properties of its own: it would be read as an empty map.
  napi_value global;
  VORN_NAPI(napi_get_global(env, &global), "Failed to get the global object");
  // The constructors are looked up on the global object at each call and tested with instanceof,
  // so an instance of a subclass of Map or Set is refused as well.
  for (const char* kind : {"Map", "Set"}) {
    napi_value ctor;
    bool is_kind = false;
    if (napi_get_named_property(env, global, kind, &ctor) != napi_ok ||
        napi_instanceof(env, v, ctor, &is_kind) != napi_ok) {
      return js_fail(napi_pending_exception, "Failed to check the kind of the map");
    }
    if (is_kind) {
      return js_fail(napi_object_expected, std::string("Failed to convert JavaScript value `") + kind +
                                               "` (not a plain object) into native type `HashMap`");
    }
  }
  napi_value names;
  // The host lists enumerable string-keyed properties, including those inherited through the
  // prototype chain; symbol keys are left out.
  VORN_NAPI(napi_get_property_names(env, v, &names), "Failed to get property names of given object");
  uint32_t len = 0;
  VORN_NAPI(napi_get_array_length(env, names, &len), "Failed to get Array length");
  engine::StringMap out;
  for (uint32_t i = 0; i < len; ++i) {
    napi_value key;
    VORN_NAPI(napi_get_element(env, names, i, &key), "");
    VORN_TRY_AS(std::string name, read_string(env, key));
    napi_value value;
    // The lookup uses the original JavaScript key, not its UTF-8 copy, which serves the error text
    // and the native map. Reading the property may run a getter.
    VORN_NAPI(napi_get_property(env, v, key, &value), "Failed to get property with field `" + name + "`");
    VORN_TRY_AS(napi_valuetype t, type_of(env, value));
    if (t == napi_undefined) continue;
    VORN_TRY_AS(std::string s, read_string(env, value));
    out.insert_or_assign(std::move(name), std::move(s));
  }
  return out;
}

// Checks a signal by its shape instead of its class, so any object with a boolean `aborted` and a
// callable `addEventListener` passes. An AbortController has neither and is refused.
Res<engine::JsSignal> read_signal(napi_env env, napi_value v) {
  // What the cancellation token attaches to: an object that says whether it
  // has fired and takes an "abort" listener. Anything else (the controller
  // itself, say) would be taken silently and never fire.
  auto fail_signal = [&] {
    return js_fail(napi_invalid_arg, "Failed to convert JavaScript value `" + describe_value(env, v) +
                                         "` into native type `AbortSignal`");
  };
  VORN_TRY_AS(napi_valuetype type, type_of(env, v));
  if (type != napi_object) return fail_signal();
  napi_value aborted, add;
  napi_valuetype aborted_type = napi_undefined, add_type = napi_undefined;
  if (napi_get_named_property(env, v, "aborted", &aborted) != napi_ok ||
      napi_typeof(env, aborted, &aborted_type) != napi_ok ||
      napi_get_named_property(env, v, "addEventListener", &add) != napi_ok ||
      napi_typeof(env, add, &add_type) != napi_ok) {
    return js_fail(napi_pending_exception, "Failed to read the AbortSignal");
  }
  if (aborted_type != napi_boolean || add_type != napi_function) return fail_signal();
  // Only the handle is wrapped and no reference is taken, so the result is good for the handle
  // scope of the current call.
  return engine::JsSignal{v};
}

// Lengths here count UTF-16 code units, so a character outside the basic plane counts as two. The
// copy keeps the string's units as they are, without a pass through UTF-8.
Res<std::u16string> read_utf16(napi_env env, napi_value v) {
  size_t len = 0;
  napi_status st = napi_get_value_string_utf16(env, v, nullptr, 0, &len);
  if (st != napi_ok) {
    return js_fail(st, "Failed to convert JavaScript value `" + describe_value(env, v) + "` into native type `String`");
  }
  std::u16string s(len, u'\0');
  VORN_NAPI(napi_get_value_string_utf16(env, v, s.data(), len + 1, &len), "Failed to copy a JavaScript string into native text");
  s.resize(len);
  return s;
}

// Gives an owned copy for a string but a borrowed pointer for a Uint8Array, so `bytes` is valid
// only while the array's memory stays alive. A Node Buffer is a Uint8Array and is accepted; other
// typed arrays fall through to the error.
Res<TextOrBytes> read_text_or_bytes(napi_env env, napi_value v) {
  VORN_TRY_AS(napi_valuetype t, type_of(env, v));
  TextOrBytes out;
  if (t == napi_string) {
    VORN_TRY_AS(out.text, read_string(env, v));
    out.is_text = true;
    return out;
  }
  bool is_typed = false;
  if (napi_is_typedarray(env, v, &is_typed) == napi_ok && is_typed) {
    napi_typedarray_type kind;
    size_t length = 0, offset = 0;
    void* data = nullptr;
    napi_value buffer;
    if (napi_get_typedarray_info(env, v, &kind, &length, &data, &buffer, &offset) == napi_ok &&
        kind == napi_uint8_array) {
      out.is_text = false;
      // The data pointer from the host already includes the array's offset into its buffer, so
      // `offset` must not be added again.
      out.bytes = static_cast<const uint8_t*>(data);
      out.size = length;
      return out;
    }
  }
  return js_fail(napi_invalid_arg, "Expected a value of type `String` or `Uint8Array`");
}

// Returns a view of the array's own memory, without a copy and without a reference that would keep
// the array alive.
Res<ByteView> read_uint8_array(napi_env env, napi_value v) {
  bool is_typed = false;
  if (napi_is_typedarray(env, v, &is_typed) != napi_ok || !is_typed)
    return js_fail(napi_invalid_arg, "Expected a value of type `Uint8Array`");
  napi_typedarray_type kind;
  size_t length = 0, offset = 0;
  void* data = nullptr;
  napi_value buffer;
  VORN_NAPI(napi_get_typedarray_info(env, v, &kind, &length, &data, &buffer, &offset), "Failed to read a typed array");
  if (kind != napi_uint8_array) {
    // Indexed by the numeric value of napi_typedarray_type, so the order must follow that enum. An
    // Int16Array has kind 3 and gives "Int16", to which the message appends "Array".
    static const char* const names[] = {"Int8", "Uint8", "Uint8Clamped", "Int16", "Uint16", "Int32",
                                        "Uint32", "Float32", "Float64", "BigInt64", "BigUint64"};
    // The bound check covers a kind beyond the table, which a newer host could report.
    const char* name = size_t(kind) < std::size(names) ? names[kind] : "Unknown";
    return js_fail(napi_invalid_arg, std::string("Expected Uint8Array, got ") + name + "Array");
  }
  return ByteView{static_cast<const uint8_t*>(data), length};
}

Res<bool> is_absent_argument(napi_env env, napi_value v) {
  napi_valuetype t;
  VORN_NAPI(napi_typeof(env, v, &t), "Failed to convert JavaScript value into an optional native value");
  return t == napi_undefined || t == napi_null;
}

// An undefined value and a missing property both come back as an empty optional. A null value is
// returned as a handle, so the caller decides what null means for its field.
Res<std::optional<napi_value>> get_property(napi_env env, napi_value object, const char* name) {
  napi_value key, value;
  VORN_NAPI(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key),
            std::string("Failed to create property key with `") + name + "`");
  VORN_NAPI(napi_get_property(env, object, key, &value), std::string("Failed to get property with field `") + name + "`");
  VORN_TRY_AS(napi_valuetype t, type_of(env, value));
  if (t == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

Done set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  napi_value key;
  VORN_NAPI(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key),
            std::string("Failed to create property key with `") + name + "`");
  VORN_NAPI(napi_set_property(env, object, key, value), std::string("Failed to set property with field `") + name + "`");
  return {};
}

// Appends where the failure happened, so a record R with a field f turns "X" into "X on R.f". The
// status and the rest of the inner error are kept.
JsError field_error_context(const char* record, const char* field, JsError inner) {
  inner.message += std::string(" on ") + record + "." + field;
  return inner;
}

namespace {
// Holds the pointer and not a copy of the text, so a name set here must stay valid until it is
// replaced.
thread_local const char* t_call_name = nullptr;
}  // namespace

// Falls back to "call" for use in messages; current_call_name_or_null shows that no name is set.
const char* current_call_name() { return t_call_name ? t_call_name : "call"; }
const char* current_call_name_or_null() { return t_call_name; }
void set_current_call_name(const char* name) { t_call_name = name; }

// Adds the argument and the running call to an error. With the message "Bad" and the call name
// `open`, an argument `path` gives "Bad on argument `path` of `open`". It must run while the
// call's name is still set on this thread, or the text says `call`.
JsError argument_error_context(const char* argument, JsError inner) {
  // A message that ends in a blank of its own ("… `Array<T>`, ") gets no second one.
  if (!inner.message.empty() && inner.message.back() != ' ') inner.message += ' ';
  inner.message += std::string("on argument `") + argument + "` of `" + current_call_name() + "`";
  return inner;
}

// A JavaScript string may contain NUL, but a C path ends at the first one, so the system would act
// on a shorter path than the caller gave. The reported position is a byte offset counted from
// zero: in "a", NUL, "b" it is 1.
Done check_no_nul(const std::string& text, const char* where) {
  size_t at = text.find('\0');
  if (at == std::string::npos) return {};
  std::string message = "Failed to convert JavaScript string into a native path: it contains a NUL byte at position " +
                        std::to_string(at);
  if (where) message += std::string(" on ") + where;
  return js_fail(napi_invalid_arg, std::move(message));
}

// An absent text has nothing to check and passes.
Done check_no_nul(const std::optional<std::string>& text, const char* where) {
  if (!text) return {};
  return check_no_nul(*text, where);
}

// Tells only whether fields can be read from the value. Arrays count as objects and pass; null has
// a type of its own and fails, as do primitives.
Done expect_record_object(napi_env env, napi_value v, const char* record) {
  VORN_TRY_AS(napi_valuetype kind, type_of(env, v));
  if (kind == napi_object || kind == napi_function) return {};
  return js_fail(napi_object_expected, "Failed to convert JavaScript value `" + describe_value(env, v) +
                                           "` into native record `" + record + "`");
}

JsError missing_field_error(const char* field) {
  return JsError{napi_invalid_arg, std::string("Missing field `") + field + "`", nullptr};
}

// Quotes text for a message with backslash escapes, in at most 64 characters. A tab becomes a
// backslash and t, and other control characters take the braced hexadecimal form.
std::string quote_escaped(const std::string& text) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  for (size_t chars = 0; i < text.size(); ++chars) {
    // The loop condition is tested first, so a text of exactly 64 characters ends without an
    // ellipsis. The break leaves the loop only, and the closing quote is still added.
    if (chars == kQuotedChars) {
      out += "\u2026";
      break;
    }
    // The text comes from the host, so it is valid UTF-8.
    auto [cp, n] = vorn::base::utf8::decode_at(text, i);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // These ranges are the control characters, the line and paragraph separators, the byte
        // order mark, and the zero-width characters and direction marks. Printed raw they would be
        // invisible or would disturb the layout of the message.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
            (cp >= 0x200B && cp <= 0x200F)) {
          out += "\\u{";
          std::string h;
          // Digits come out lowest first and are inserted at the front: U+200B yields b, 0, 0, 2
          // and reads 200b, with no padding to a fixed width.
          for (uint32_t x = cp; x; x >>= 4) h.insert(h.begin(), hex[x & 0xF]);
          out += h.empty() ? "0" : h;
          out += "}";
        } else {
          // Copies the character's original bytes, so printable text beyond ASCII stays readable.
          out.append(text, i, n);
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

Res<napi_value> js_undefined(napi_env env) {
  napi_value v;
  VORN_NAPI(napi_get_undefined(env, &v), "Failed to create napi undefined value");
  return v;
}
Res<napi_value> js_null(napi_env env) {
  napi_value v;
  VORN_NAPI(napi_get_null(env, &v), "Failed to create napi null value");
  return v;
}
// The view must hold UTF-8; the host copies it, so the native text may go away afterwards.
Res<napi_value> js_string(napi_env env, std::string_view s) {
  napi_value v;
  VORN_NAPI(napi_create_string_utf8(env, s.data(), s.size(), &v), "Failed to create JavaScript value from native type `String`");
  return v;
}

namespace {

// Strings over memory the host does not copy exist only in newer hosts: looked
// up at run time, so that an older host copies instead.
using ExternalLatin1 = napi_status (*)(napi_env, char*, size_t, napi_finalize, void*, napi_value*, bool*);
// The lookup runs once per process and its result is kept, null included. A null result sends
// callers to the copying path.
ExternalLatin1 external_latin1() {
  static const auto fn =
      reinterpret_cast<ExternalLatin1>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return fn;
}
using ExternalUtf16 = napi_status (*)(napi_env, char16_t*, size_t, napi_finalize, void*, napi_value*, bool*);
ExternalUtf16 external_utf16() {
  static const auto fn =
      reinterpret_cast<ExternalUtf16>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_utf16"));
  return fn;
}

}  // namespace

namespace {

// The heap record behind one lent string. It is the finalizer's hint, and deleting it drops this
// record's share of the owner. `counted` says whether `size` was really added to the host's
// external memory figure, so that only what was added is taken off again.
struct LentText {
  std::shared_ptr<const void> owner;
  int64_t size = 0;
  bool counted = false;
};

// Lends `length` units at `data` to the host as an external string made by `make`, keeping
// `owner` alive until the host finalizes it (with a null env when it ends: the hint alone frees)
// and telling the host of `counted` bytes, so that it collects such strings in time and their
// memory can serve the next text. Null when the host would not take it.
template <class Unit, class Make>
napi_value lend_text(napi_env env, Make make, const Unit* data, size_t length, std::shared_ptr<const void> owner,
                     int64_t counted) {
  auto* kept = new LentText{std::move(owner), counted};
  bool copied = false;
  napi_value v = nullptr;
  napi_status st = make(
      env, const_cast<Unit*>(data), length,
      [](napi_env env, void*, void* hint) {
        auto* lent = static_cast<LentText*>(hint);
        int64_t ignored = 0;
        // Undoes the earlier report with the same number of bytes. Without this the host would go
        // on counting memory that is already gone and would collect more eagerly than needed.
        if (env && lent->counted) napi_adjust_external_memory(env, -lent->size, &ignored);
        delete lent;
      },
      kept, &v, &copied);
  if (st != napi_ok) {
    delete kept;
    return nullptr;
  }
  // When it copied, it has already called the finalizer.
  int64_t ignored = 0;
  // `copied` has to be tested first: when it is set, `kept` is already deleted and its size must
  // not be read. The flag is raised only after the host accepted the figure, which keeps the
  // finalizer's subtraction in balance.
  if (!copied && kept->size > 0 && napi_adjust_external_memory(env, kept->size, &ignored) == napi_ok)
    kept->counted = true;
  return v;
}

}  // namespace

// The text must be Latin-1, one byte a character; UTF-8 beyond ASCII would come out as wrong
// characters. Lending needs a host with the entry point, an owner and a text that is not empty.
// The lent bytes must not change while the string lives, since the host reads them in place.
Res<napi_value> js_latin1_shared(napi_env env, std::string_view text, std::shared_ptr<const void> owner,
                                 size_t counted) {
  if (ExternalLatin1 external = external_latin1(); external && owner && !text.empty()) {
    // kCountWholeText is a marker and not a size, so it is replaced before the cast. A caller may
    // pass another figure, and 0 reports nothing because lend_text passes on positive counts only.
    if (counted == kCountWholeText) counted = text.size();
    if (napi_value v = lend_text(env, external, text.data(), text.size(), std::move(owner), static_cast<int64_t>(counted)))
      return v;
  }
  napi_value v = nullptr;
  VORN_NAPI(napi_create_string_latin1(env, text.data(), text.size(), &v),
            "Failed to create JavaScript value from native type `String`");
  return v;
}

Res<napi_value> js_utf16_shared(napi_env env, std::u16string_view units, std::shared_ptr<const void> owner) {
  if (ExternalUtf16 external = external_utf16(); external && owner && !units.empty()) {
    // The host is told of bytes, not units: 1000 units count as 2000.
    const auto bytes = static_cast<int64_t>(units.size() * sizeof(char16_t));
    if (napi_value v = lend_text(env, external, units.data(), units.size(), std::move(owner), bytes)) return v;
  }
  napi_value v = nullptr;
  VORN_NAPI(napi_create_string_utf16(env, units.data(), units.size(), &v),
            "Failed to convert native UTF-16 text into a JavaScript string");
  return v;
}

namespace {

// The host's Latin-1 decoding of a buffer, taken when the helper is compiled.
constexpr const char* kLatin1SliceScript = R"JS((() => {
  'use strict';
  const slice = Buffer.prototype.latin1Slice, apply = Reflect.apply;
  return (bytes) => apply(slice, bytes, []);
})())JS";

// Below this a text is copied by the engine directly.
constexpr size_t kLentTextFrom = size_t{1} << 20;

// The string of a large ASCII text made by the host from a buffer over the
// text's own bytes; null when the host cannot (no external buffers, no helper).
napi_value lent_ascii_string(napi_env env, std::string_view text, const std::shared_ptr<const void>& owner) {
  // Takes a further share of the owner and leaves the caller's own in place, so the text is still
  // there for the copying route when this one returns null.
  auto* kept = new std::shared_ptr<const void>(owner);
  napi_value buffer = nullptr;
  napi_status st = napi_create_external_buffer(
      env, text.size(), const_cast<char*>(text.data()),
      [](napi_env, void*, void* hint) { delete static_cast<std::shared_ptr<const void>*>(hint); }, kept, &buffer);
  if (st != napi_ok) {
    // No buffer was made, so no finalizer will run for this record and it is freed here.
    delete kept;
    return nullptr;
  }
  napi_value out = call_script_helper(env, "latin1Slice", kLatin1SliceScript, buffer);
  napi_valuetype type = napi_undefined;
  size_t length = 0;
  // The result counts only if it is a string of exactly as many characters as the text has bytes,
  // which holds for ASCII in Latin-1. A failed or foreign answer sends the caller to the plain
  // copy.
  if (out && napi_typeof(env, out, &type) == napi_ok && type == napi_string &&
      napi_get_value_string_latin1(env, out, nullptr, 0, &length) == napi_ok && length == text.size()) {
    return out;
  }
  // The buffer exists by now and its finalizer owns `kept`, so deleting it here would free it
  // twice.
  return nullptr;
}

}  // namespace

// Picks the cheapest way to turn UTF-8 text into a string. Text without an owner or beyond ASCII
// is copied as UTF-8, ASCII below 1 MiB is copied as Latin-1, and larger ASCII is lent where the
// host allows it. With `known_ascii` the scan is skipped, so the caller must be right: the two
// UTF-8 bytes C3 A9 would otherwise appear as two characters.
Res<napi_value> js_shared_text(napi_env env, std::string_view text, std::shared_ptr<const void> owner,
                               bool known_ascii) {
  if (!owner || !(known_ascii || base::utf8::is_ascii(text))) return js_string(env, text);
  if (text.size() >= kLentTextFrom) {
    // A host that makes strings over outside memory takes the text as it lies.
    if (external_latin1()) return js_latin1_shared(env, text, std::move(owner));
    if (napi_value lent = lent_ascii_string(env, text, owner)) return lent;
  }
  return js_ascii(env, text);
}

// A null pointer gives the empty string.
Res<napi_value> js_shared_text(napi_env env, std::shared_ptr<const std::string> text) {
  if (!text) return js_string(env, std::string_view());
  // The view is taken before the pointer is moved from, as `text` is null after the move. Moving
  // the pointer leaves the string's bytes where they are.
  std::string_view bytes = *text;
  return js_shared_text(env, bytes, std::move(text));
}

Res<napi_value> js_utf16(napi_env env, const std::u16string& s) {
  napi_value v;
  VORN_NAPI(napi_create_string_utf16(env, s.data(), s.size(), &v), "Failed to convert native UTF-16 text into a JavaScript string");
  return v;
}
Res<napi_value> js_u32(napi_env env, uint32_t n) {
  napi_value v;
  VORN_NAPI(napi_create_uint32(env, n, &v), "Failed to create JavaScript value from native type `u32`");
  return v;
}
Res<napi_value> js_i32(napi_env env, int32_t n) {
  napi_value v;
  VORN_NAPI(napi_create_int32(env, n, &v), "Failed to create JavaScript value from native type `i32`");
  return v;
}
Res<napi_value> js_f64(napi_env env, double n) {
  napi_value v;
  VORN_NAPI(napi_create_double(env, n, &v), "Failed to create JavaScript value from native type `f64`");
  return v;
}
Res<napi_value> js_bool(napi_env env, bool b) {
  napi_value v;
  VORN_NAPI(napi_get_boolean(env, b, &v), "Failed to create JavaScript value from native type `bool`");
  return v;
}

// Hands the bytes over without copying them. They move into a heap object that the ArrayBuffer's
// finalizer deletes, so the array may outlive the native call. A host that refuses external memory
// makes this fail, with no copy as a substitute.
Res<napi_value> js_bytes(napi_env env, engine::Bytes bytes) {
  auto* owned = new engine::Bytes(std::move(bytes));
  napi_value buffer, array;
  // Read before ownership passes to the buffer, and used below in place of `owned`.
  size_t length = owned->size();
  napi_status st = napi_create_external_arraybuffer(
      env, owned->data(), length,
      [](napi_env, void*, void* hint) { delete static_cast<engine::Bytes*>(hint); }, owned, &buffer);
  if (st != napi_ok) {
    delete owned;
    return js_fail(st, "Create external arraybuffer failed");
  }
  VORN_NAPI(napi_create_typedarray(env, napi_uint8_array, length, buffer, 0, &array), "Create TypedArray failed");
  return array;
}

// `count` is in elements and `width` in bytes per element, so 3 elements of width 4 cover 12
// bytes; `width` must agree with `type`. The array reads and writes the lent memory itself, so
// JavaScript can change what native holders of the same data see.
Res<napi_value> lent_typed_array(napi_env env, napi_typedarray_type type, const void* data, size_t count, size_t width,
                                 std::shared_ptr<const void> owner) {
  napi_value buffer, array;
  // An empty array has nothing to lend and takes the ordinary allocation below.
  if (count > 0) {
    auto* held = new std::shared_ptr<const void>(std::move(owner));
    napi_status st = napi_create_external_arraybuffer(
        env, const_cast<void*>(data), count * width,
        [](napi_env, void*, void* hint) { delete static_cast<std::shared_ptr<const void>*>(hint); }, held, &buffer);
    if (st == napi_ok) {
      VORN_NAPI(napi_create_typedarray(env, type, count, buffer, 0, &array), "Create TypedArray failed");
      return array;
    }
    delete held;
    // A pending exception is the failure itself; without one the host
    // only refuses outside memory, and a copy serves.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) return js_fail(st, "Create external arraybuffer failed");
  }
  void* copy = nullptr;
  VORN_TRY_AS(array, create_typed_array(env, type, count, width, &copy));
  // An empty array may come with null pointers, which memcpy must not be given even for zero
  // bytes.
  if (count > 0) std::memcpy(copy, data, count * width);
  return array;
}

// The descriptors decide whether each property is writable, enumerable or configurable; with the
// default attributes it is none of these, unlike a property made by set_property.
Res<napi_value> create_object_with_properties(napi_env env, const napi_property_descriptor* props, size_t count) {
  napi_value obj;
  VORN_NAPI(napi_create_object(env, &obj), "Failed to create object");
  if (count) VORN_NAPI(napi_define_properties(env, obj, count, props), "Failed to define properties");
  return obj;
}

// Sets the length only; the elements are holes until set_element fills them.
Res<napi_value> create_array(napi_env env, size_t length) {
  napi_value arr;
  VORN_NAPI(napi_create_array_with_length(env, length, &arr), "Failed to create napi Array");
  return arr;
}

// Uses the host's Latin-1 constructor, which needs no UTF-8 decoding. This is right for bytes
// below 0x80, where both encodings agree, and the bytes are not checked here.
Res<napi_value> js_ascii(napi_env env, std::string_view s) {
  napi_value v;
  VORN_NAPI(napi_create_string_latin1(env, s.data(), s.size(), &v), "Failed to create JavaScript value from native type `String`");
  return v;
}

// Allocates memory owned by the host and returns its address through `data` for the caller to
// fill. `size` is the width of one element, so the buffer is `count * size` bytes, and the pointer
// is good only while the array or its buffer is alive.
Res<napi_value> create_typed_array(napi_env env, napi_typedarray_type type, size_t count, size_t size, void** data) {
  napi_value buffer, array;
  VORN_NAPI(napi_create_arraybuffer(env, count * size, data, &buffer), "Create ArrayBuffer failed");
  VORN_NAPI(napi_create_typedarray(env, type, count, buffer, 0, &array), "Create TypedArray failed");
  return array;
}

// Returns the function that `source` evaluates to, compiled on first use and then found by `key`.
// A hit does not look at `source`, so two scripts under one key would both get the first function.
Res<napi_value> script_function(napi_env env, const char* key, const char* source) {
  EnvData* d = env_data(env);
  auto it = d->scripts.find(key);
  napi_value fn;
  if (it != d->scripts.end()) {
    VORN_NAPI(napi_get_reference_value(env, it->second, &fn), "Failed to get a reference value");
    if (fn) return fn;
  }
  napi_value text;
  VORN_NAPI(napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text), "Failed to create a script");
  // The value of the script's last expression is the result, which is why the helper sources are
  // expressions that return a function when run.
  VORN_NAPI(napi_run_script(env, text, &fn), "Failed to compile a helper script");
  napi_ref ref;
  // A count of 1 makes the reference strong, so the function survives between calls.
  VORN_NAPI(napi_create_reference(env, fn, 1, &ref), "Failed to create a reference");
  // An entry can be present here only when its reference gave no value above; the old reference is
  // deleted before it is replaced, so it does not leak.
  if (it != d->scripts.end()) {
    napi_delete_reference(env, it->second);
    it->second = ref;
  } else {
    d->scripts.emplace(key, ref);
  }
  return fn;
}

Done set_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  VORN_NAPI(napi_set_element(env, array, index, value), "Failed to set element with index `" + std::to_string(index) + "`");
  return {};
}

}  // namespace vorn::napi
