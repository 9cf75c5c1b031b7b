#pragma once
// Classes: property tables, instances that own one native value each, and
// the type-tagged unwrap that rejects methods called on foreign objects.
#include <memory>
#include <vector>

#include "napi/value.hpp"

namespace vorn::napi {

struct ClassProperty {
  const char* name = nullptr;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  bool is_constructor = false;
};

inline ClassProperty method(const char* name, napi_callback fn) { return ClassProperty{name, nullptr, nullptr, fn}; }
inline ClassProperty static_method(const char* name, napi_callback fn) {
  return ClassProperty{name, nullptr, nullptr, fn, napi_static};
}
inline ClassProperty getter(const char* name, napi_callback fn) { return ClassProperty{name, fn, nullptr, nullptr}; }
inline ClassProperty constructor(napi_callback fn) {
  ClassProperty p{"constructor", nullptr, nullptr, fn};
  p.is_constructor = true;
  return p;
}

// Set while the addon itself creates an instance for a static factory; the
// constructors then return at once without touching `this`.
bool constructing_from_native();

// A constructor called as a plain function would turn its `this` (the
// exports object, say) into an instance: a TypeError, as JavaScript classes
// throw.
Done require_new(napi_env env, napi_callback_info info, const char* class_name);

// Defines the class on `exports` and keeps its constructor for this environment.
Done define_class(napi_env env, napi_value exports, const char* name, const std::vector<ClassProperty>& props);
// The constructor recorded for this environment, or nullptr.
napi_value class_constructor(napi_env env, const char* name);

template <class T>
void delete_native(napi_env, void* data, void*) {
  delete static_cast<T*>(data);
}

// Wraps `value` into `self` ("Failed to initialize class `{method}`").
template <class T>
Res<napi_value> init_class_instance(napi_env env, napi_value self, const char* method_name, T value,
                                    const napi_type_tag& tag) {
  auto* owned = new T(std::move(value));
  napi_status st = napi_wrap(env, self, owned, &delete_native<T>, nullptr, nullptr);
  if (st != napi_ok) {
    delete owned;
    return js_fail(st, std::string("Failed to initialize class `") + method_name + "`");
  }
  napi_type_tag_object(env, self, &tag);
  return self;
}

// Creates an instance through `ctor` with the construction flag set.
Res<napi_value> new_native_instance(napi_env env, napi_value ctor, const char* method_name);

// A static factory's body: a new instance of `ctor` (its `this`) owning `value`.
template <class T>
Res<napi_value> async_class_factory(napi_env env, napi_value ctor, const char* method_name, T value,
                                    const napi_type_tag& tag) {
  VORN_TRY_AS(napi_value instance, new_native_instance(env, ctor, method_name));
  return init_class_instance<T>(env, instance, method_name, std::move(value), tag);
}

// The native value behind `self`, checked by type tag:
// "Failed to unwrap exclusive reference of `{class}` type from napi value".
template <class T>
Res<T*> unwrap(napi_env env, napi_value self, const char* class_name, const napi_type_tag& tag) {
  const std::string message =
      std::string("Failed to unwrap exclusive reference of `") + class_name + "` type from napi value";
  bool tagged = false;
  if (napi_check_object_type_tag(env, self, &tag, &tagged) != napi_ok || !tagged) {
    take_pending_exception(env);
    return js_fail(napi_invalid_arg, message);
  }
  void* data = nullptr;
  VORN_NAPI(napi_unwrap(env, self, &data), message);
  return static_cast<T*>(data);
}

}  // namespace vorn::napi
