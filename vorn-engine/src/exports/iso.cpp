// Glue of workspace isolation: isoStart, isoStop, isoDiff (futures on the
// engine's pool; isoDiff stops at its options' signal or time-out), isoProbe, isoResolve, isoBackend, isoIsUnavailableError,
// each a call into vorn-iso. The futures run on a pool thread and may block;
// an absent kind is passed on as absent. A failure's text (with its
// "ISO_UNAVAILABLE: " marker where it applies) rejects the promise or is
// thrown with GenericFailure.
#include <cstring>
#include <utility>

#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/lib.hpp"

namespace vorn::exports {

namespace service {

namespace {

// Only the text survives this step, so anything a caller should recognise later has to be in it.
base::Err<base::Failure> to_failure(const iso::IsoError& e) { return base::fail(e.text()); }

// A body that throws fails its own call only, as a failed join of its step.
template <class F>
auto guarded(const char* step, F&& body) -> decltype(body()) {
  // Returns the body's own result, or a failure built from what it threw: a
  // std::runtime_error("disk full") in step "iso_start" becomes "iso_start join: disk full". The
  // body's return type must therefore be constructible from a failure.
  try {
    return body();
  } catch (const std::exception& e) {
    return base::fail(std::string(step) + " join: " + e.what());
  } catch (...) {
    // Catches thrown values that don't derive from std::exception and so carry no `what()` text.
    return base::fail(std::string(step) + " join: unknown failure");
  }
}

}  // namespace

base::Status iso_start(std::optional<engine::IsoBackendKind> kind, const std::string& source,
                       const std::string& copy) {
  // The return type is spelled out because the two returns differ, a failure and `{}`, and could
  // not be deduced.
  return guarded("iso_start", [&]() -> base::Status {
    auto r = iso::iso_start(kind, source, copy);
    if (!r) return to_failure(r.error());
    return {};
  });
}
base::Status iso_stop(std::optional<engine::IsoBackendKind> kind, const std::string& copy) {
  // Same pattern as iso_start: an error returned by vorn-iso keeps its own text, while a thrown
  // one gets the step name in front.
  return guarded("iso_stop", [&]() -> base::Status {
    auto r = iso::iso_stop(kind, copy);
    if (!r) return to_failure(r.error());
    return {};
  });
}
base::Result<engine::IsoDiffResult> iso_diff(const std::string& source, const std::string& copy,
                                             const AbortToken& token) {
  // The step is named "walk_diff", not after the export, and that is the name seen in the message
  // when the body throws.
  return guarded("walk_diff", [&]() -> base::Result<engine::IsoDiffResult> {
    auto r = iso::iso_diff(source, copy, token);
    if (!r) return to_failure(r.error());
    engine::IsoDiffResult result{std::move(*r)};
    // File names can hold bytes that are not valid UTF-8, which a JavaScript string can't carry.
    // After the lossy decoding such a path may no longer match the name on disk.
    for (auto& change : result.files) change.path = base::utf8::decode_lossy(change.path);
    return result;
  });
}
// The probe of one backend kind; the default kind answers for the current
// directory's file system.
base::Result<engine::IsoProbeResult> iso_probe(engine::IsoBackendKind kind) {
  iso::IsoProbeResult probed = iso::iso_probe(kind);
  // Overwrites whatever kind the probe filled in, so the result names the kind that was asked for.
  probed.kind = kind;
  return probed;
}
base::Result<engine::IsoResolution> iso_resolve(std::optional<engine::IsoBackendKind> preferred) {
  // Has no failure of its own to report; the Result type just lets the body treat it like the
  // other services.
  return iso::resolve_backend(preferred);
}

}  // namespace service

namespace {

// Arguments are read here, on the JavaScript thread, because Node-API values must not be touched
// from a pool thread; the future gets native copies.
Res<napi_value> iso_start_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("kind", "source", "copy");
  VORN_TRY_AS(auto kind, args.optional<engine::IsoBackendKind>(0));
  VORN_TRY_AS(std::string source, args.path(1));
  VORN_TRY_AS(std::string copy, args.path(2));
  // The body returns before the work is done, so the strings are moved into the lambda, not
  // captured by reference. The monostate stands for success without a value.
  return spawn_future<std::monostate>(env, nullptr, [kind, source = std::move(source), copy = std::move(copy)] {
    return lift(service::iso_start(kind, source, copy));
  });
}

Res<napi_value> iso_stop_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("kind", "copy");
  VORN_TRY_AS(auto kind, args.optional<engine::IsoBackendKind>(0));
  VORN_TRY_AS(std::string copy, args.path(1));
  // Takes no token, like isoStart, so JavaScript has no signal to end it early.
  return spawn_future<std::monostate>(env, nullptr,
                                      [kind, copy = std::move(copy)] { return lift(service::iso_stop(kind, copy)); });
}

Res<napi_value> iso_diff_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("source", "copy", "options");
  VORN_TRY_AS(std::string source, args.path(0));
  VORN_TRY_AS(std::string copy, args.path(1));
  VORN_TRY_AS(auto options, args.optional_record<engine::IsoDiffOptions>(2));
  // Absent options give a default record, so the token below is made the same way in both cases.
  auto opts = options.value_or(engine::IsoDiffOptions{});
  // Made here and not in the future, because the signal comes from JavaScript and needs `env`; the
  // lambda then owns the token and the service passes it to the walk.
  auto token = make_abort_token(env, opts.timeout_ms, opts.signal);
  return spawn_future<engine::IsoDiffResult>(
      env, nullptr, [source = std::move(source), copy = std::move(copy), token = std::move(token)] {
        return lift(service::iso_diff(source, copy, token));
      });
}

Res<napi_value> iso_probe_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("kind");
  VORN_TRY_AS(auto kind, args.optional<engine::IsoBackendKind>(0));
  // An absent kind becomes Apfs before the service is called, unlike in start, stop and resolve,
  // which pass the absence on. The probe runs on the calling thread.
  VORN_TRY_AS(auto result, lift(service::iso_probe(kind.value_or(engine::IsoBackendKind::Apfs))));
  return write_record(env, result);
}

Res<napi_value> iso_resolve_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("preferred");
  VORN_TRY_AS(auto kind, args.optional<engine::IsoBackendKind>(0));
  // An absent preference reaches the resolver as an empty optional, leaving the choice to it.
  VORN_TRY_AS(auto resolution, lift(service::iso_resolve(kind)));
  return write_record(env, resolution);
}

// Reads no arguments and returns the constant 0.
Res<napi_value> iso_backend_body(napi_env env, napi_callback_info) { return js_i32(env, 0); }

Res<napi_value> iso_is_unavailable_error_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("message");
  VORN_TRY_AS(std::string message, args.read<std::string>(0));
  // Judges by the message text alone, so a caller passes the message of an error it caught, not
  // the error object.
  return js_bool(env, iso::iso_is_unavailable_error(message));
}

}  // namespace

// These callbacks share their names with functions in `service`, so the bodies above must write
// `service::`; the bare name would mean the callback declared in exports.hpp.
napi_value iso_start(napi_env env, napi_callback_info info) { return js_callback<iso_start_body>(env, info); }
napi_value iso_stop(napi_env env, napi_callback_info info) { return js_callback<iso_stop_body>(env, info); }
napi_value iso_diff(napi_env env, napi_callback_info info) { return js_callback<iso_diff_body>(env, info); }
napi_value iso_probe(napi_env env, napi_callback_info info) { return js_callback<iso_probe_body>(env, info); }
napi_value iso_resolve(napi_env env, napi_callback_info info) { return js_callback<iso_resolve_body>(env, info); }
napi_value iso_backend(napi_env env, napi_callback_info info) { return js_callback<iso_backend_body>(env, info); }
napi_value iso_is_unavailable_error(napi_env env, napi_callback_info info) {
  return js_callback<iso_is_unavailable_error_body>(env, info);
}

}  // namespace vorn::exports
