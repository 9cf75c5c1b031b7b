#include "napi/classes.hpp"

#include "napi/env.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vorn::napi {

namespace {

thread_local bool t_constructing = false;

napi_value no_constructor(napi_env env, napi_callback_info info) {
  if (t_constructing) {
    napi_value self = nullptr;
    size_t argc = 0;
    napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr);
    return self;
  }
  throw_error(env, JsError{napi_generic_failure, "Class contains no `constructor`, can not new it!", nullptr});
  return nullptr;
}

// Class names for the constructors' error texts, kept for the process: the
// names handed to define_class may not outlive it.
const char* lasting_name(const char* name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> names;
  std::lock_guard lock(mu);
  return names.emplace(name).first->c_str();
}

}  // namespace

bool constructing_from_native() { return t_constructing; }

Done require_new(napi_env env, napi_callback_info info, const char* class_name) {
  napi_value target = nullptr;
  if (napi_get_new_target(env, info, &target) == napi_ok && target != nullptr) return {};
  napi_throw_type_error(env, nullptr,
                        (std::string("Class constructor ") + class_name + " cannot be invoked without 'new'").c_str());
  return js_fail(napi_pending_exception, "");
}

Done define_class(napi_env env, napi_value exports, const char* name, const std::vector<ClassProperty>& props) {
  napi_callback ctor = no_constructor;
  std::vector<napi_property_descriptor> statics, members;
  for (const auto& p : props) {
    if (p.is_constructor) {
      ctor = p.method;
      continue;
    }
    // "Class.member" rides along as the callback's data, for error texts.
    void* member_data = const_cast<char*>(lasting_name((std::string(name) + "." + p.name).c_str()));
    napi_property_descriptor d{p.name,   nullptr,      p.method,
                               p.getter, p.setter,     nullptr,
                               p.attributes, member_data};
    (p.attributes & napi_static ? statics : members).push_back(d);
  }
  const std::string failure = std::string("Failed to register class `") + name + "`";
  napi_value cls, proto;
  // The class name rides along as the constructor's data, so that its error texts name it.
  void* ctor_data = const_cast<char*>(lasting_name(name));
  VORN_NAPI(napi_define_class(env, name, NAPI_AUTO_LENGTH, ctor, ctor_data, statics.size(), statics.data(), &cls),
            failure);
  // Instance members go on the prototype as plain functions, without the
  // host's receiver check, so that a call on a foreign object reaches our
  // type-tagged unwrap and its message.
  VORN_NAPI(napi_get_named_property(env, cls, "prototype", &proto), failure);
  if (!members.empty()) VORN_NAPI(napi_define_properties(env, proto, members.size(), members.data()), failure);
  napi_ref ref;
  VORN_NAPI(napi_create_reference(env, cls, 1, &ref), failure);
  auto& slot = env_data(env)->constructors[name];
  if (slot) napi_delete_reference(env, slot);
  slot = ref;
  VORN_NAPI(napi_set_named_property(env, exports, name, cls), failure);
  return {};
}

napi_value class_constructor(napi_env env, const char* name) {
  auto* d = env_data(env);
  auto it = d->constructors.find(name);
  if (it == d->constructors.end()) return nullptr;
  napi_value ctor = nullptr;
  if (napi_get_reference_value(env, it->second, &ctor) != napi_ok) return nullptr;
  return ctor;
}

Res<napi_value> new_native_instance(napi_env env, napi_value ctor, const char* method_name) {
  napi_value instance = nullptr;
  t_constructing = true;
  napi_status st = napi_new_instance(env, ctor, 0, nullptr, &instance);
  t_constructing = false;
  if (st == napi_pending_exception) return js_fail(napi_pending_exception, "");
  if (st != napi_ok) return js_fail(st, std::string("Failed to create instance of class `") + method_name + "`");
  return instance;
}

}  // namespace vorn::napi
