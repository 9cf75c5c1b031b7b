#pragma once
// The export and class registries, filled once per process in catalogue
// order and read by every environment that registers the addon.
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "napi/classes.hpp"
#include "napi/task.hpp"

namespace vorn::napi {

using RegisterCallback = std::function<Res<napi_value>(napi_env)>;

struct ExportRecord {
  std::optional<std::string> ns;  // always absent: exports land on `exports`
  std::string js_name;            // stored with its terminating NUL
  RegisterCallback callback;
};

struct ClassEntry {
  std::string js_name;  // with its terminating NUL
  std::vector<ClassProperty> props;
};

void register_export(std::optional<std::string> ns, const char* js_name, RegisterCallback callback);
// Creates or extends the entry of `type`; the caller's properties are appended.
void register_class(std::type_index type, std::optional<std::string> ns, const char* js_name,
                    std::vector<ClassProperty> props);

std::vector<ExportRecord> export_records();
std::vector<ClassEntry> class_entries();

// A function export: the JavaScript function named `js_name` over `fn`;
// "Failed to register function `{internal}`" when the host refuses.
RegisterCallback function_export(const char* js_name, const char* internal_name, napi_callback fn);

template <class E>
RegisterCallback enum_export() {
  return [](napi_env env) { return enum_object<E>(env); };
}

// Turns a glue body into a Node-API callback: a failure is thrown (a pending
// exception wins), and no C++ exception crosses the boundary.
// The callback's data is the export's JavaScript name (see function_export).
template <Res<napi_value> (*Body)(napi_env, napi_callback_info)>
napi_value js_callback(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  size_t argc = 0;
  napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data);
  CallScope scope(env, static_cast<const char*>(data));
  try {
    auto r = Body(env, info);
    if (r) return r.value();
    throw_error(env, r.error());
  } catch (...) {
    throw_error(env, JsError{napi_generic_failure, panic_text(std::current_exception()), nullptr});
  }
  return nullptr;
}

// Fills the registries once per process (the catalogue, src/exports/catalogue.cpp).
void fill_registries();

}  // namespace vorn::napi
