// Glue of the shell road: the Shell class (constructor, run, abort),
// executeShell and applyBashFixups.
//
// How a service plugs in: make `service::Session` the session driver's
// state type (vorn-shell) and replace the bodies in `service` below. `run`
// and `execute` run on a pool thread and may block; they receive the native
// option record, a sink for output chunks (empty when no callback was given;
// call it from any thread) and the call's AbortToken (deadline from
// `timeoutMs`, abort state fired by `signal`). A failure's text rejects the
// promise with GenericFailure.
#include "exports/exports.hpp"
#include "exports/glue.hpp"

namespace vorn::exports {

namespace service {

// The state behind one Shell; shared by the object and each running `run`.
struct Session {
  engine::ShellOptions options;
};

std::shared_ptr<Session> create_session(engine::ShellOptions options) {
  return std::make_shared<Session>(Session{std::move(options)});
}
base::Result<engine::ShellRunResult> run(const std::shared_ptr<Session>& session, const engine::ShellRunOptions& options,
                                         const engine::ChunkSink& on_chunk, const AbortToken& token) {
  return not_yet("Shell.run");
}
// Aborts the session's active run, if any; never fails.
void abort(const std::shared_ptr<Session>& session) {}
base::Result<engine::ShellRunResult> execute(const engine::ShellExecuteOptions& options,
                                             const engine::ChunkSink& on_chunk, const AbortToken& token) {
  return not_yet("executeShell");
}
base::Result<engine::BashFixupResult> apply_fixups(const std::string& command) { return not_yet("applyBashFixups"); }

}  // namespace service

namespace {

constexpr napi_type_tag kShellTag{0x766f726e7368656cull, 0x0000000000000001ull};

struct ShellBox {
  std::shared_ptr<service::Session> session;
};

Res<napi_value> shell_constructor_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  if (constructing_from_native()) return args.self;
  VORN_TRY_AS(auto options, read_optional_record<engine::ShellOptions>(env, args[0]));
  auto session = service::create_session(options.value_or(engine::ShellOptions{}));
  return init_class_instance(env, args.self, "constructor", ShellBox{std::move(session)}, kShellTag);
}

Res<napi_value> shell_run_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(ShellBox * self, unwrap<ShellBox>(env, args.self, "Shell", kShellTag));
  VORN_TRY_AS(auto options, read_record<engine::ShellRunOptions>(env, args[0]));
  VORN_TRY_AS(auto stream, make_optional_stream<std::string>(env, args[1]));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return spawn_future<engine::ShellRunResult>(
      env, "shell.run",
      [session = self->session, options = std::move(options), sink = stream.sink(), token = std::move(token)]() mutable {
        auto r = lift(service::run(session, options, sink, token));
        sink = nullptr;
        return r;
      });
}

Res<napi_value> shell_abort_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(0);
  VORN_TRY_AS(ShellBox * self, unwrap<ShellBox>(env, args.self, "Shell", kShellTag));
  return spawn_future<std::monostate>(env, nullptr, [session = self->session]() -> Res<std::monostate> {
    service::abort(session);
    return std::monostate{};
  });
}

Res<napi_value> execute_shell_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(auto options, read_record<engine::ShellExecuteOptions>(env, args[0]));
  VORN_TRY_AS(auto stream, make_optional_stream<std::string>(env, args[1]));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return spawn_future<engine::ShellRunResult>(
      env, "shell.execute", [options = std::move(options), sink = stream.sink(), token = std::move(token)]() mutable {
        auto r = lift(service::execute(options, sink, token));
        sink = nullptr;
        return r;
      });
}

Res<napi_value> apply_bash_fixups_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(std::string command, read_string(env, args[0]));
  VORN_TRY_AS(auto result, lift(service::apply_fixups(command)));
  return write_record(env, result);
}

}  // namespace

napi_value execute_shell(napi_env env, napi_callback_info info) { return js_callback<execute_shell_body>(env, info); }
napi_value apply_bash_fixups(napi_env env, napi_callback_info info) {
  return js_callback<apply_bash_fixups_body>(env, info);
}

std::vector<ClassProperty> shell_class() {
  return {method("abort", js_callback<shell_abort_body>), constructor(js_callback<shell_constructor_body>),
          method("run", js_callback<shell_run_body>)};
}

}  // namespace vorn::exports
