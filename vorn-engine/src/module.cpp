// Entry point of the addon: Node calls napi_register_module_v1 once per
// environment (the main thread and each worker that loads the addon).
#include <node_api.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "napi/registry.hpp"
#include "napi/runtime.hpp"
#include "vorn-shell/session.hpp"

namespace {

using namespace vorn::napi;

std::atomic<int> g_environments{0};
std::atomic<bool> g_first_done{false};

// Every environment removes itself when it goes; the last one stops the pool.
// (Counting only the first environment's teardown would leave the pool
// running when worker environments outlive the main one, or stop it under
// them.)
void environment_gone(void*) {
  if (g_environments.fetch_sub(1) != 1) return;
  // The last environment is the host's own, going as the host ends (a
  // worker's end leaves the runs of the others alone): the commands of runs
  // still in progress end with it (their background programs stay, as a
  // shell leaves them).
  vorn::shell::end_runs_in_progress();
  runtime::shutdown();
}

// process.exit() and an uncaught exception end the process through exit(),
// which may skip the environments' clean-up: the same ending, once more.
void process_exiting() { vorn::shell::end_runs_in_progress(); }

void set_exports(napi_env env, napi_value exports) {
  for (const auto& record : export_records()) {
    const char* name = record.js_name.c_str();
    auto value = record.callback(env);
    if (!value) {
      throw_error(env, value.error());
      continue;
    }
    if (napi_set_named_property(env, exports, name, value.value()) != napi_ok) {
      throw_error(env, JsError{napi_generic_failure, std::string("Failed to register export `") + name + "`", nullptr});
    }
  }
  for (const auto& entry : class_entries()) {
    auto done = define_class(env, exports, entry.js_name.c_str(), entry.props);
    if (!done) throw_error(env, done.error());
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  try {
    static std::once_flag filled;
    std::call_once(filled, [] {
      fill_registries();
      std::atexit(process_exiting);
    });
    if (g_environments.fetch_add(1) > 0) {
      while (!g_first_done.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    set_exports(env, exports);
    runtime::start();
    napi_add_env_cleanup_hook(env, environment_gone, nullptr);
    g_first_done.store(true, std::memory_order_release);
  } catch (...) {
    g_first_done.store(true, std::memory_order_release);
    throw_error(env, JsError{napi_generic_failure, "Failed to register the addon", nullptr});
  }
  return exports;
}
