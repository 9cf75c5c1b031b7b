#pragma once
// Table-driven conversion of option and result records and enumerations.
//
// Each record has one declaration, `Record<R>`, listing its fields in order:
//   template <> struct Record<GrepOptions> {
//     static constexpr const char* name = "GrepOptions";
//     static constexpr auto fields = std::make_tuple(field("pattern", &GrepOptions::pattern), ...);
//   };
// A member that is not std::optional is required. The reader of a field is
// chosen by the member's type (text, u32, u16, i32, f64, bool, list, map,
// signal, enumeration or nested record); the writer likewise.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "napi/value.hpp"

namespace vorn::napi {

template <class R>
struct Record;  // specialised once per record (exports/records.hpp)

template <class R, class T>
struct FieldDef {
  const char* name;
  T R::*member;
};
template <class R, class T>
constexpr FieldDef<R, T> field(const char* name, T R::*member) {
  return {name, member};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T, class = void>
struct HasRecord : std::false_type {};
template <class T>
struct HasRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

// Enumerations: a string enumeration's native value is its position, a
// numeric one's is its number.
struct EnumMember {
  const char* name;
  const char* text;
  int32_t number;
};
template <class E>
struct EnumInfo;  // specialised in exports/records.hpp

template <class E, class = void>
struct HasEnumInfo : std::false_type {};
template <class E>
struct HasEnumInfo<E, std::void_t<decltype(EnumInfo<E>::members)>> : std::true_type {};

template <class E>
Res<E> read_enum(napi_env env, napi_value v) {
  using I = EnumInfo<E>;
  const std::string prefix = std::string("Failed to convert napi value into enum `") + I::type_name + "`. ";
  const std::string nomatch = std::string("` does not match any variant of enum `") + I::type_name + "`";
  if constexpr (I::is_string) {
    auto s = read_string(env, v);
    if (!s) return js_fail(s.error().status, prefix + status_and_message(s.error()));
    for (size_t i = 0; i < std::size(I::members); ++i) {
      if (s.value() == I::members[i].text) return static_cast<E>(i);
    }
    return js_fail(napi_invalid_arg, "value `" + quote_escaped(s.value()) + nomatch);
  } else {
    auto n = read_i32(env, v);
    if (!n) return js_fail(n.error().status, prefix + status_and_message(n.error()));
    for (const auto& m : I::members) {
      if (m.number == n.value()) return static_cast<E>(m.number);
    }
    return js_fail(napi_invalid_arg, "value `" + std::to_string(n.value()) + nomatch);
  }
}

template <class E>
Res<napi_value> write_enum(napi_env env, E value) {
  using I = EnumInfo<E>;
  if constexpr (I::is_string) {
    return js_string(env, I::members[static_cast<size_t>(value)].text);
  } else {
    return js_i32(env, static_cast<int32_t>(value));
  }
}

// The enumeration export: each member read-only, not enumerable, not configurable.
template <class E>
Res<napi_value> enum_object(napi_env env) {
  using I = EnumInfo<E>;
  constexpr size_t n = std::size(I::members);
  napi_property_descriptor props[n];
  for (size_t i = 0; i < n; ++i) {
    Res<napi_value> v = I::is_string ? js_string(env, I::members[i].text) : js_i32(env, I::members[i].number);
    if (!v) return base::err(std::move(v).error());
    props[i] = napi_property_descriptor{I::members[i].name, nullptr, nullptr, nullptr, nullptr, v.value(), napi_default, nullptr};
  }
  return create_object_with_properties(env, props, n);
}

template <class R>
Res<R> read_record(napi_env env, napi_value object);
template <class R>
Res<R> read_record_fields(napi_env env, napi_value object);

// Reader by native type.
template <class T>
Res<T> read_value(napi_env env, napi_value v) {
  if constexpr (std::is_same_v<T, std::string>) return read_string(env, v);
  else if constexpr (std::is_same_v<T, uint32_t>) return read_u32(env, v);
  else if constexpr (std::is_same_v<T, uint16_t>) return read_u16(env, v);
  else if constexpr (std::is_same_v<T, int32_t>) return read_i32(env, v);
  else if constexpr (std::is_same_v<T, double>) return read_f64(env, v);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(env, v);
  else if constexpr (std::is_same_v<T, engine::StringList>) return read_string_list(env, v);
  else if constexpr (std::is_same_v<T, engine::StringMap>) return read_string_map(env, v);
  else if constexpr (std::is_same_v<T, std::u16string>) return read_utf16(env, v);
  else if constexpr (std::is_same_v<T, engine::JsSignal>) return read_signal(env, v);
  else if constexpr (HasEnumInfo<T>::value) return read_enum<T>(env, v);
  else if constexpr (HasRecord<T>::value) return read_record<T>(env, v);
  else static_assert(sizeof(T) == 0, "no reader for this type");
}

// A record: a missing or non-object value fails with ObjectExpected (never
// the host's bare TypeError); the field or argument it came from names it.
template <class R>
Res<R> read_record(napi_env env, napi_value object) {
  VORN_TRY(expect_record_object(env, object, Record<R>::name));
  return read_record_fields<R>(env, object);
}

template <class R>
Res<R> read_record_fields(napi_env env, napi_value object) {
  R out{};
  std::optional<JsError> failure;
  auto one = [&](const auto& f) {
    if (failure) return;
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    auto prop = get_property(env, object, f.name);
    if (!prop) {
      failure = field_error_context(Record<R>::name, f.name, std::move(prop).error());
      return;
    }
    if (!prop.value()) {
      if constexpr (!IsOptional<M>::value) failure = missing_field_error(f.name);
      return;
    }
    if constexpr (IsOptional<M>::value) {
      auto v = read_value<typename IsOptional<M>::inner>(env, *prop.value());
      if (!v) failure = field_error_context(Record<R>::name, f.name, std::move(v).error());
      else out.*(f.member) = std::move(v).value();
    } else {
      auto v = read_value<M>(env, *prop.value());
      if (!v) failure = field_error_context(Record<R>::name, f.name, std::move(v).error());
      else out.*(f.member) = std::move(v).value();
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Record<R>::fields);
  if (failure) return base::err(std::move(*failure));
  return out;
}

// A whole optional record argument: `undefined`/`null` is absent.
template <class R>
Res<std::optional<R>> read_optional_record(napi_env env, napi_value v) {
  return read_optional_argument<R>(env, v, [](napi_env e, napi_value x) { return read_record<R>(e, x); });
}

// The arguments of a call: `this` and one slot per named argument (missing
// ones `undefined`; the count the caller passed is not checked). Read through
// it, an argument's failure carries " on argument `name` of `export`"; a
// record's field failures carry their record and field instead.
template <size_t N>
struct Args {
  napi_env env = nullptr;
  napi_value self = nullptr;
  std::array<napi_value, N> argv{};
  std::array<const char*, N> names{};
  void* data = nullptr;

  napi_value operator[](size_t i) const { return argv[i]; }
  // `r`, its failure named after argument i.
  template <class T>
  Res<T> label(size_t i, Res<T> r) const {
    return as_argument(names[i], std::move(r));
  }
  // Argument i through `reader(env, value)`.
  template <class F>
  auto with(size_t i, F reader) const {
    return label(i, reader(env, argv[i]));
  }
  // Argument i by its native type (text, number, flag, enumeration, ...).
  template <class T>
  Res<T> read(size_t i) const {
    return label(i, read_value<T>(env, argv[i]));
  }
  // `undefined` and `null` are absent.
  template <class T>
  Res<std::optional<T>> optional(size_t i) const {
    return label(i, read_optional_argument<T>(env, argv[i], [](napi_env e, napi_value v) { return read_value<T>(e, v); }));
  }
  // A text that reaches the system as a path: no NUL byte.
  template <class T = std::string>
  Res<T> path(size_t i) const {
    if constexpr (IsOptional<T>::value) {
      VORN_TRY_AS(T text, optional<typename IsOptional<T>::inner>(i));
      VORN_TRY(label(i, check_no_nul(text)));
      return text;
    } else {
      VORN_TRY_AS(T text, read<T>(i));
      VORN_TRY(label(i, check_no_nul(text)));
      return text;
    }
  }
  template <class R>
  Res<R> record(size_t i) const {
    VORN_TRY(label(i, expect_record_object(env, argv[i], Record<R>::name)));
    return read_record_fields<R>(env, argv[i]);
  }
  template <class R>
  Res<std::optional<R>> optional_record(size_t i) const {
    VORN_TRY_AS(bool absent, label(i, is_absent_argument(env, argv[i])));
    if (absent) return std::optional<R>{};
    VORN_TRY_AS(R r, record<R>(i));
    return std::optional<R>(std::move(r));
  }
};

template <class... Names>
Res<Args<sizeof...(Names)>> get_args(napi_env env, napi_callback_info info, Names... names) {
  constexpr size_t n = sizeof...(Names);
  Args<n> a;
  a.env = env;
  a.names = {names...};
  size_t argc = n;
  napi_status st = napi_get_cb_info(env, info, &argc, n ? a.argv.data() : nullptr, &a.self, &a.data);
  if (st != napi_ok) return js_fail(st, "Failed to initialize napi function call.");
  return a;
}

template <class R>
Res<napi_value> write_record(napi_env env, const R& r);

template <class T>
Res<napi_value> write_value(napi_env env, const T& v);

}  // namespace vorn::napi
namespace vorn::engine {
struct EntryColumns;
}  // namespace vorn::engine
namespace vorn::napi {
// The records of a listing held as columns (written by the file-search glue).
Res<napi_value> write_entry_columns(napi_env env, const engine::EntryColumns& columns);

template <class R>
constexpr size_t record_field_count() {
  return std::tuple_size_v<std::remove_const_t<decltype(Record<R>::fields)>>;
}
template <class R>
using RecordKeys = std::array<napi_value, record_field_count<R>()>;

// The record's property names as JavaScript strings, in field order.
template <class R>
Res<RecordKeys<R>> record_keys(napi_env env) {
  RecordKeys<R> keys{};
  size_t i = 0;
  std::optional<JsError> failure;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (failure) return;
          auto k = js_string(env, fd.name);
          if (!k) failure = std::move(k).error();
          else keys[i++] = k.value();
        };
        (one(f), ...);
      },
      Record<R>::fields);
  if (failure) return base::err(std::move(*failure));
  return keys;
}

// A record object defined in one step with keys made beforehand: required
// fields in order, then each present optional one in order (the same order
// as write_record). `preset`, when given, holds values already made for some
// fields (nullptr for the others).
template <class R>
Res<napi_value> write_record_keyed(napi_env env, const R& r, const napi_value* keys, const napi_value* preset = nullptr) {
  constexpr size_t n = record_field_count<R>();
  napi_property_descriptor props[n ? n : 1];
  size_t count = 0;
  std::optional<JsError> failure;
  constexpr auto attrs = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  for (int pass = 0; pass < 2; ++pass) {
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            size_t at = index++;
            if (failure) return;
            using M = std::remove_cvref_t<decltype(r.*(fd.member))>;
            if ((pass == 0) == IsOptional<M>::value) return;
            napi_value value = preset ? preset[at] : nullptr;
            if constexpr (IsOptional<M>::value) {
              const auto& opt = r.*(fd.member);
              if (!opt) return;
              if (!value) {
                auto v = write_value<typename IsOptional<M>::inner>(env, *opt);
                if (!v) return void(failure = std::move(v).error());
                value = v.value();
              }
            } else if (!value) {
              auto v = write_value<M>(env, r.*(fd.member));
              if (!v) return void(failure = std::move(v).error());
              value = v.value();
            }
            props[count++] = napi_property_descriptor{nullptr, keys[at], nullptr, nullptr, nullptr, value, attrs, nullptr};
          };
          (one(f), ...);
        },
        Record<R>::fields);
  }
  if (failure) return base::err(std::move(*failure));
  return create_object_with_properties(env, props, count);
}

// A run of records, held directly or through a pointer.
template <class V>
const V& deref_run(const V& run) { return run; }
template <class V>
const V& deref_run(const V* run) { return *run; }

// A list of records given as runs of them, one after another (a plain list is one run): the
// property keys are made once for the list, and records of one file, which come one after
// another, share one string of its path.
template <class R, class Runs>
Res<napi_value> write_record_runs(napi_env env, const Runs& runs, size_t total) {
  VORN_TRY_AS(napi_value arr, create_array(env, total));
  VORN_TRY_AS(auto keys, record_keys<R>(env));
  constexpr bool has_path = requires(const R& r) { requires std::is_same_v<decltype(r.path), std::string>; };
  size_t at = SIZE_MAX;
  if constexpr (has_path) {
    size_t index = 0;
    std::apply([&](const auto&... f) { ((std::string_view(f.name) == "path" ? at = index++ : index++), ...); },
               Record<R>::fields);
  }
  std::array<napi_value, record_field_count<R>()> preset{};
  const std::string* last = nullptr;
  uint32_t i = 0;
  for (const auto& run : runs) {
    for (const R& rec : deref_run(run)) {
      if constexpr (has_path) {
        if (at != SIZE_MAX && (!last || *last != rec.path)) {
          VORN_TRY_AS(preset[at], js_string(env, rec.path));
          last = &rec.path;
        }
      }
      VORN_TRY_AS(napi_value el, write_record_keyed<R>(env, rec, keys.data(), at != SIZE_MAX ? preset.data() : nullptr));
      VORN_TRY(set_element(env, arr, i++, el));
    }
  }
  return arr;
}

// Writer by native type.
template <class T>
Res<napi_value> write_value(napi_env env, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return js_string(env, v);
  else if constexpr (std::is_same_v<T, engine::SharedText>) {
    if (!v.units.empty()) return js_utf16_shared(env, v.units, v.owner);
    return js_shared_text(env, v.bytes, v.owner, v.ascii);
  }
  else if constexpr (std::is_same_v<T, engine::PieceText>) return js_string(env, v.str());
  else if constexpr (std::is_same_v<T, std::u16string>) return js_utf16(env, v);
  else if constexpr (std::is_same_v<T, uint32_t>) return js_u32(env, v);
  else if constexpr (std::is_same_v<T, int32_t>) return js_i32(env, v);
  else if constexpr (std::is_same_v<T, double>) return js_f64(env, v);
  else if constexpr (std::is_same_v<T, bool>) return js_bool(env, v);
  else if constexpr (std::is_same_v<T, engine::Bytes>) return js_bytes(env, v);
  else if constexpr (std::is_same_v<T, engine::EntryColumns>) return write_entry_columns(env, v);
  else if constexpr (HasEnumInfo<T>::value) return write_enum<T>(env, v);
  else if constexpr (HasRecord<T>::value) return write_record<T>(env, v);
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    napi_value obj;
    VORN_NAPI(napi_create_object(env, &obj), "Failed to create object");
    for (const auto& [k, val] : v) {
      VORN_TRY_AS(napi_value js, js_string(env, val));
      VORN_TRY(set_property(env, obj, k.c_str(), js));
    }
    return obj;
  } else if constexpr (IsOptional<T>::value) {
    // A whole result that may be missing is `null`.
    if (!v) return js_null(env);
    return write_value<typename IsOptional<T>::inner>(env, *v);
  } else if constexpr (requires { typename T::value_type; v.runs; v.size(); }) {
    // A list held as runs of records: one array of them all.
    return write_record_runs<typename T::value_type>(env, v.runs, v.size());
  } else if constexpr (IsVector<T>::value) {
    if constexpr (HasRecord<typename T::value_type>::value) {
      return write_record_runs<typename T::value_type>(env, std::array<const T*, 1>{&v}, v.size());
    }
    VORN_TRY_AS(napi_value arr, create_array(env, v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
      VORN_TRY_AS(napi_value el, write_value<typename T::value_type>(env, v[i]));
      VORN_TRY(set_element(env, arr, static_cast<uint32_t>(i), el));
    }
    return arr;
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

// Required properties defined together in order, then each present optional
// one set in order; absent optional values leave no property.
template <class R>
Res<napi_value> write_record(napi_env env, const R& r) {
  constexpr size_t n = std::tuple_size_v<std::remove_const_t<decltype(Record<R>::fields)>>;
  napi_property_descriptor props[n ? n : 1];
  size_t count = 0;
  std::optional<JsError> failure;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (failure) return;
          using M = std::remove_cvref_t<decltype(r.*(fd.member))>;
          if constexpr (!IsOptional<M>::value) {
            auto v = write_value<M>(env, r.*(fd.member));
            if (!v) failure = std::move(v).error();
            else props[count++] = napi_property_descriptor{fd.name, nullptr, nullptr, nullptr, nullptr, v.value(),
                                                           static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), nullptr};
          }
        };
        (one(f), ...);
      },
      Record<R>::fields);
  if (failure) return base::err(std::move(*failure));
  VORN_TRY_AS(napi_value obj, create_object_with_properties(env, props, count));
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (failure) return;
          using M = std::remove_cvref_t<decltype(r.*(fd.member))>;
          if constexpr (IsOptional<M>::value) {
            const auto& opt = r.*(fd.member);
            if (!opt) return;
            auto v = write_value<typename IsOptional<M>::inner>(env, *opt);
            if (!v) { failure = std::move(v).error(); return; }
            auto s = set_property(env, obj, fd.name, v.value());
            if (!s) failure = std::move(s).error();
          }
        };
        (one(f), ...);
      },
      Record<R>::fields);
  if (failure) return base::err(std::move(*failure));
  return obj;
}

}  // namespace vorn::napi
