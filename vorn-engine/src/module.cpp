// Entry point of the addon: Node calls napi_register_module_v1 once per environment.
#include <node_api.h>

namespace {

napi_value version_sentinel(napi_env env, napi_callback_info) {
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  napi_value fn;
  if (napi_create_function(env, "__vornNativesV0_2_10", NAPI_AUTO_LENGTH, version_sentinel, nullptr, &fn) ==
      napi_ok) {
    napi_set_named_property(env, exports, "__vornNativesV0_2_10", fn);
  }
  return exports;
}
