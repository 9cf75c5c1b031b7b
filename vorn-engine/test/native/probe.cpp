// A test-only addon over the Node-API layer: exports that drive blocking
// tasks, futures, callback streams, abort tokens and result writing with
// controlled work, so the node suites can check the layer itself.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "exports/records.hpp"
#include "napi/registry.hpp"
#include "napi/runtime.hpp"
#include "napi/task.hpp"

namespace {

using namespace vorn::napi;
namespace engine = vorn::engine;
using vorn::base::AbortToken;

// What the work does, by name: resolve with the text, fail with it, throw a
// fixed text, throw a run-time text, or wait until the token fires.
Res<std::string> work(const std::string& kind, const std::string& text, const AbortToken& token) {
  if (kind == "ok") return text;
  if (kind == "fail") return js_fail(napi_generic_failure, text);
  // Thrown as a plain character pointer, so a handler for std::exception does not see it, while
  // the next kind throws a std::runtime_error whose text exists only at run time. Neither is
  // caught in this function: both leave through whatever runs the work.
  if (kind == "throw-fixed") throw "fixed fault text";
  if (kind == "throw-dynamic") throw std::runtime_error("fault " + text);
  if (kind == "wait") {
    // Generous limit: the suites never rely on it, it only keeps a broken
    // abort from hanging the run.
    token.wait(vorn::base::Clock::now() + std::chrono::seconds(20));
    // A message from the token turns into a failure. Without one, the 20 seconds ran out and the
    // call resolves with "not aborted", so an abort that never arrives shows as a wrong result.
    if (auto m = token.check_message()) return js_fail(napi_generic_failure, *m);
    return std::string("not aborted");
  }
  // An unknown kind is found only when the work runs, so it fails the way "fail" does, with
  // another status, and not while the arguments are read.
  return js_fail(napi_invalid_arg, "unknown kind " + kind);
}

// The arguments of the blocking and future exports as native values. The work lambdas copy the
// whole struct, so they need neither the environment nor a JavaScript handle when they run.
struct Call {
  std::string kind, text;
  AbortToken token;
};

// Must run inside the callback, since it reads JavaScript values. Reading stops at the first
// argument that fails, before a token is made; without options the token stays
// default-constructed.
Res<Call> read_call(napi_env env, napi_value kind, napi_value text, napi_value options) {
  Call c;
  VORN_TRY_AS(c.kind, read_string(env, kind));
  VORN_TRY_AS(c.text, read_string(env, text));
  VORN_TRY_AS(auto opts, read_optional_record<engine::ProcessWaitOptions>(env, options));
  if (opts) c.token = make_abort_token(env, opts->timeout_ms, opts->signal);
  return c;
}

Res<napi_value> blocking_body(napi_env env, napi_callback_info info) {
  VORN_TRY_AS(auto args, get_args(env, info, "kind", "text", "options"));
  VORN_TRY_AS(Call c, read_call(env, args[0], args[1], args[2]));
  // The token is handed to the queue, and the work checks the one it gets back as `t`, not the
  // copy inside `c`.
  return queue_blocking<std::string>(env, "probe.blocking", c.token,
                                     [c](const AbortToken& t) { return work(c.kind, c.text, t); });
}

Res<napi_value> future_body(napi_env env, napi_callback_info info) {
  VORN_TRY_AS(auto args, get_args(env, info, "kind", "text", "options"));
  VORN_TRY_AS(Call c, read_call(env, args[0], args[1], args[2]));
  // No token is passed to the spawn call here, so the work relies on the copy it captured in `c`.
  return spawn_future<std::string>(env, "probe.future", [c] { return work(c.kind, c.text, c.token); });
}

// Feeds `count` numbers to the callback from the work thread (plus one error
// item when asked), then resolves with the count.
Res<napi_value> stream_body(napi_env env, napi_callback_info info) {
  VORN_TRY_AS(auto args, get_args(env, info, "count", "onItem", "withError"));
  VORN_TRY_AS(uint32_t count, read_u32(env, args[0]));
  VORN_TRY_AS(auto stream, make_optional_stream<engine::ContextLine>(env, args[1]));
  VORN_TRY_AS(auto with_error, read_optional_argument<bool>(env, args[2], read_bool));
  return queue_blocking<uint32_t>(env, "probe.stream", AbortToken(),
                                  [count, stream, err = with_error.value_or(false)](const AbortToken&) -> Res<uint32_t> {
                                    for (uint32_t i = 0; i < count; ++i)
                                      stream.call(engine::ContextLine{i, "line " + std::to_string(i)});
                                    if (err) stream.call_error(JsError{napi_generic_failure, "stream fault", nullptr});
                                    return count;
                                  });
}

// Sample result records, to check property order and omitted fields.
Res<napi_value> records_body(napi_env env, napi_callback_info) {
  engine::ShellRunResult bare;
  bare.cancelled = true;
  engine::ShellRunResult full{false, true, 3, engine::MinimizedOutput{"git", engine::SharedText::of("t"), engine::SharedText::of("o"), 10, 2},
                              std::nullopt};
  engine::GrepMatch plain{"a.txt", 2, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The last four fields are unset in `plain` but set here, one of them to an empty vector, so the
  // result shows an absent list and an empty one side by side.
  engine::GrepMatch rich{"b.txt", 5, "y", std::vector<engine::ContextLine>{{4, "w"}}, std::vector<engine::ContextLine>{},
                         true, 7};
  engine::AstMatch ast{"c.rs", "fn", 0, 2, 1, 1, 1, 3, std::nullopt};
  engine::SearchResult search;
  engine::ClipboardImage image{{1, 2, 3}, "image/png"};
  engine::KittyKeyEvent key{97, 4, std::nullopt, 99, engine::KeyEventType::Release};
  engine::IsoResolution resolution;
  resolution.kind = engine::IsoBackendKind::Rcopy;
  resolution.candidates = {engine::IsoBackendKind::Zfs, engine::IsoBackendKind::Rcopy};
  resolution.fell_back = true;
  resolution.reason = "why";
  engine::GlobMatch glob{"d", engine::FileType::Dir, 1.5, std::nullopt};
  // Four UTF-16 units: one for h, one for U+00E9 and a surrogate pair for U+1F600, so the text
  // goes beyond both ASCII and Latin-1.
  engine::SlicedText sliced{u"h\u00e9\U0001F600", 4};
  std::optional<engine::BlockRange> none;

  napi_value out;
  VORN_NAPI(napi_create_object(env, &out), "Failed to create object");
  // Takes the finished conversion, so a failed one is passed on before its value is touched and
  // the property is never set.
  auto put = [&](const char* name, Res<napi_value> v) -> Done {
    if (!v) return vorn::base::err(std::move(v).error());
    return set_property(env, out, name, v.value());
  };
  // JavaScript keeps string keys in the order they were added, so these calls fix the key order of
  // the result. The first failure ends the export without an object.
  VORN_TRY(put("shellBare", write_value(env, bare)));
  VORN_TRY(put("shellFull", write_value(env, full)));
  VORN_TRY(put("grepPlain", write_value(env, plain)));
  VORN_TRY(put("grepRich", write_value(env, rich)));
  VORN_TRY(put("ast", write_value(env, ast)));
  VORN_TRY(put("search", write_value(env, search)));
  VORN_TRY(put("image", write_value(env, image)));
  VORN_TRY(put("key", write_value(env, key)));
  VORN_TRY(put("resolution", write_value(env, resolution)));
  VORN_TRY(put("glob", write_value(env, glob)));
  VORN_TRY(put("sliced", write_value(env, sliced)));
  VORN_TRY(put("none", write_value(env, none)));
  return out;
}

// An error with a cause, as the boundary builds it.
Res<napi_value> error_body(napi_env env, napi_callback_info) {
  // The outer error owns the inner one through a shared pointer, and the inner one ends the chain
  // with a null cause. The export returns this as its failure, so it has no successful result.
  JsError e{napi_generic_failure, "outer", std::make_shared<JsError>(JsError{napi_invalid_arg, "inner", nullptr})};
  return vorn::base::err(e);
}

}  // namespace

namespace {
// Environments in this process that have registered the addon and not yet been cleaned up. It is
// atomic because worker threads bring environments of their own.
std::atomic<int> g_envs{0};
}

// Node finds this entry point by its exact name, hence the C linkage and default visibility. It
// runs once for each environment that loads the addon, so the runtime start below can be called
// several times in one process.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  struct Def {
    const char* name;
    napi_callback fn;
  };
  const Def defs[] = {
      {"blocking", js_callback<blocking_body>}, {"future", js_callback<future_body>},
      {"stream", js_callback<stream_body>},     {"records", js_callback<records_body>},
      {"error", js_callback<error_body>},
  };
  for (const auto& d : defs) {
    napi_value f;
    if (napi_create_function(env, d.name, NAPI_AUTO_LENGTH, d.fn, nullptr, &f) == napi_ok)
      napi_set_named_property(env, exports, d.name, f);
  }
  runtime::start();
  g_envs.fetch_add(1);
  // fetch_sub returns the count from before the subtraction: with two environments the first
  // cleanup sees 2 and leaves the runtime running, the second sees 1 and shuts it down.
  napi_add_env_cleanup_hook(
      env, [](void*) { if (g_envs.fetch_sub(1) == 1) runtime::shutdown(); }, nullptr);
  return exports;
}
