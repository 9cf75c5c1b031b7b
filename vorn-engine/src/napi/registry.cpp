/*
 * Collects export records and class entries in two process-wide registries, each behind its own
 * lock. Registration adds under the lock, and readers get copies, so callbacks can run without
 * holding it. Classes are keyed by type and then by optional namespace, with a separate list
 * keeping the types in order of first registration.
 */
#include "napi/registry.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace vorn::napi {

namespace {

struct Exports {
  std::mutex mu;
  std::vector<ExportRecord> records;
};
Exports& exports_registry() {
  static Exports* r = new Exports;
  return *r;
}

struct Classes {
  std::shared_mutex mu;
  std::vector<std::type_index> order;
  std::map<std::type_index, std::map<std::optional<std::string>, ClassEntry>> entries;
};
Classes& class_registry() {
  static Classes* r = new Classes;
  return *r;
}

// The added NUL counts in size(): "abc" gives 4, and even an empty name is not empty().
std::string with_nul(const char* s) { return std::string(s) + '\0'; }

}  // namespace

void register_export(std::optional<std::string> ns, const char* js_name, RegisterCallback callback) {
  auto& r = exports_registry();
  std::lock_guard lock(r.mu);
  r.records.push_back(ExportRecord{std::move(ns), with_nul(js_name), std::move(callback)});
}

void register_class(std::type_index type, std::optional<std::string> ns, const char* js_name,
                    std::vector<ClassProperty> props) {
  auto& r = class_registry();
  std::unique_lock lock(r.mu);
  auto found = r.entries.find(type);
  if (found == r.entries.end()) {
    r.order.push_back(type);
    found = r.entries.emplace(type, std::map<std::optional<std::string>, ClassEntry>{}).first;
  }
  auto& entry = found->second[ns];
  // The first name given for a type and namespace stays; later registrations only append
  // properties.
  if (entry.js_name.empty()) entry.js_name = with_nul(js_name);
  for (auto& p : props) entry.props.push_back(std::move(p));
}

std::vector<ExportRecord> export_records() {
  auto& r = exports_registry();
  std::lock_guard lock(r.mu);
  return r.records;
}

std::vector<ClassEntry> class_entries() {
  auto& r = class_registry();
  std::shared_lock lock(r.mu);
  std::vector<ClassEntry> out;
  // Walks `order` because the map sorts by type_index, which says nothing about registration
  // order.
  for (const auto& type : r.order)
    for (const auto& [_, entry] : r.entries.at(type)) out.push_back(entry);
  return out;
}

RegisterCallback function_export(const char* js_name, const char* internal_name, napi_callback fn) {
  // Captures the pointers, not the text: both names must outlive the callback, and js_name also
  // the function, which carries it as data.
  return [js_name, internal_name, fn](napi_env env) -> Res<napi_value> {
    napi_value f;
    // The name rides along as the callback's data, for error texts.
    VORN_NAPI(napi_create_function(env, js_name, NAPI_AUTO_LENGTH, fn, const_cast<char*>(js_name), &f),
              std::string("Failed to register function `") + internal_name + "`");
    return f;
  };
}

}  // namespace vorn::napi
