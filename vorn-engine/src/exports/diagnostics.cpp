// Glue of getWorkProfile and the version sentinel (an export named after the addon's
// version, so that a caller can tell which version it loaded).
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "napi/profile.hpp"

namespace vorn::exports {

namespace {

Res<napi_value> get_work_profile_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("windowSeconds");
  VORN_TRY_AS(double window, args.read<double>(0));
  return write_record(env, base::get_work_profile(window));
}

Res<napi_value> version_sentinel_body(napi_env env, napi_callback_info) { return js_undefined(env); }

}  // namespace

napi_value get_work_profile(napi_env env, napi_callback_info info) {
  return js_callback<get_work_profile_body>(env, info);
}
napi_value vorn_engine_version_sentinel(napi_env env, napi_callback_info info) {
  return js_callback<version_sentinel_body>(env, info);
}

}  // namespace vorn::exports
