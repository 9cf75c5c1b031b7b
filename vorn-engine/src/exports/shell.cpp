// Glue of the shell road: the Shell class (constructor, run, abort),
// executeShell and applyBashFixups.
//
// `run` and `execute` run on a pool thread and may block; they receive the
// native option record, a copy of the host environment taken at the call,
// the output stream (absent without a callback) and the call's AbortToken
// (deadline from `timeoutMs`, abort state fired by `signal`). A failure's
// text rejects the promise with GenericFailure.
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "base/utf8.hpp"
#include "base/utf8_convert.hpp"
#include "vorn-shell/capture_buffer.hpp"
#include "vorn-shell/fixup.hpp"
#include "vorn-shell/pty.hpp"
#include "vorn-shell/session.hpp"

namespace vorn::exports {

namespace service {

using Session = vorn::shell::ShellSession;

vorn::shell::SessionSettings settings_of(const std::optional<engine::StringMap>& session_env,
                                         const std::optional<std::string>& snapshot_path,
                                         const std::optional<engine::MinimizerOptions>& minimizer) {
  vorn::shell::SessionSettings s;
  s.snapshot_path = snapshot_path;
  if (session_env) s.session_env = vorn::shell::EnvMap(session_env->begin(), session_env->end());
  if (minimizer) {
    vorn::shell::minimizer::MinimizerOptions o;
    o.enabled = minimizer->enabled;
    o.settings_path = minimizer->settings_path;
    o.settings_hash = minimizer->settings_hash;
    if (minimizer->only) o.only = std::vector<std::string>(minimizer->only->begin(), minimizer->only->end());
    if (minimizer->except) o.except = std::vector<std::string>(minimizer->except->begin(), minimizer->except->end());
    o.max_capture_bytes = minimizer->max_capture_bytes;
    // The settings file is read by the first run, off the JavaScript thread.
    s.lazy_minimizer = std::make_shared<vorn::shell::LazyMinimizer>();
    s.lazy_minimizer->options = std::move(o);
  }
  return s;
}

vorn::shell::RunRequest request_of(const std::string& command, const std::optional<std::string>& cwd,
                                   const std::optional<engine::StringMap>& env) {
  vorn::shell::RunRequest r;
  r.command = command;
  r.cwd = cwd;
  if (env) r.env = vorn::shell::EnvMap(env->begin(), env->end());
  return r;
}

// A large text that is not all ASCII is made UTF-16 here, on the run's thread, in memory of the
// capture pool: the host then takes the units as they lie instead of decoding the text into
// fresh pages of its own on its one thread. The text's own memory goes back at once.
constexpr size_t kWidenFrom = size_t{1} << 20;
// A capture is valid UTF-8 already (the pump made it so); another text is checked.
void widen_large_text(engine::SharedText& text, bool valid) {
  if (text.ascii || text.bytes.size() < kWidenFrom || base::utf8::is_ascii(text.bytes)) return;
  if (!valid && !base::utf8::is_valid(text.bytes)) return;
  auto units = std::make_shared<vorn::shell::CaptureBuffer>();
  if (!units->make_room(text.bytes.size() * sizeof(char16_t))) return;
  size_t n = base::utf8::utf8_to_utf16(text.bytes, reinterpret_cast<char16_t*>(units->end()));
  units->extend(n * sizeof(char16_t));
  std::u16string_view view(reinterpret_cast<const char16_t*>(units->data()), n);
  text = engine::SharedText{std::move(units), std::string_view(), false, view};
}

// The run's texts move into the result: the original may be as large as the whole output.
engine::ShellRunResult result_of(vorn::shell::RunResult&& r) {
  engine::ShellRunResult out;
  out.exit_code = r.exit_code;
  out.cancelled = r.cancelled;
  out.timed_out = r.timed_out;
  if (!r.minimizer_warnings.empty()) out.minimizer_warnings = std::move(r.minimizer_warnings);
  if (r.minimized) {
    auto& m = *r.minimized;
    // The capture itself, when it is the original, reaches JavaScript as it lies.
    engine::SharedText original;
    if (r.original) original = engine::SharedText{r.original, r.original->view(), r.original->known_ascii(), {}};
    else original = engine::SharedText::of(m.original_text ? std::move(*m.original_text) : std::string());
    widen_large_text(original, r.original != nullptr);
    out.minimized = engine::MinimizedOutput{std::string(m.filter), engine::SharedText::of(std::move(m.text)), std::move(original),
                                            static_cast<uint32_t>(m.input_bytes), static_cast<uint32_t>(m.output_bytes)};
  }
  return out;
}

std::shared_ptr<Session> create_session(engine::ShellOptions options) {
  return std::make_shared<Session>(settings_of(options.session_env, options.snapshot_path, options.minimizer));
}

base::Result<engine::ShellRunResult> run(Session::Place place, const engine::ShellRunOptions& options,
                                         std::vector<std::string> host_env,
                                         std::shared_ptr<vorn::shell::ChunkStream> chunks, const AbortToken& token) {
  auto session = place.session();
  auto r = session->run(std::move(place), request_of(options.command, options.cwd, options.env),
                        std::move(host_env), std::move(chunks), token);
  if (!r.ok()) return base::fail(r.error().message);
  return result_of(std::move(*r));
}

// Aborts the session's active run, if any; never fails.
void abort(const std::shared_ptr<Session>& session) { session->abort(); }

base::Result<engine::ShellRunResult> execute(const engine::ShellExecuteOptions& options,
                                             std::vector<std::string> host_env,
                                             std::shared_ptr<vorn::shell::ChunkStream> chunks,
                                             const AbortToken& token) {
  auto r = vorn::shell::execute_shell(settings_of(options.session_env, options.snapshot_path, options.minimizer),
                                      request_of(options.command, options.cwd, options.env), std::move(host_env),
                                      std::move(chunks), token);
  if (!r.ok()) return base::fail(r.error().message);
  return result_of(std::move(*r));
}

base::Result<engine::BashFixupResult> apply_fixups(const std::string& command) {
  auto r = vorn::shell::apply_fixups(command);
  return engine::BashFixupResult{std::move(r.command), std::move(r.stripped)};
}

}  // namespace service

namespace {

// One batch of output text on its way to the chunk callback; its ticket
// goes back to the run when the batch has been delivered or dropped.
struct OutputItem final : StreamItem {
  std::string text;
  vorn::shell::ChunkStream::Ticket ticket;
  Res<napi_value> convert(napi_env env) override { return write_value<std::string>(env, text); }
};

Res<std::shared_ptr<vorn::shell::ChunkStream>> make_chunk_stream(napi_env env, napi_value fn) {
  VORN_TRY_AS(bool absent, is_absent_argument(env, fn));
  if (absent) return std::shared_ptr<vorn::shell::ChunkStream>();
  VORN_TRY_AS(auto stream, StreamBase::create(env, fn));
  return std::make_shared<vorn::shell::ChunkStream>(
      [stream](std::string batch, vorn::shell::ChunkStream::Ticket ticket) {
        auto item = std::make_unique<OutputItem>();
        item->text = std::move(batch);
        item->ticket = std::move(ticket);
        stream->push(std::move(item), napi_tsfn_nonblocking);
      });
}

constexpr napi_type_tag kShellTag{0x766f726e7368656cull, 0x0000000000000001ull};

struct ShellBox {
  std::shared_ptr<service::Session> session;
};

Res<napi_value> shell_constructor_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  if (constructing_from_native()) return args.self;
  VORN_TRY(require_new(env, info, "Shell"));
  VORN_TRY_AS(auto options, args.optional_record<engine::ShellOptions>(0));
  auto session = service::create_session(options.value_or(engine::ShellOptions{}));
  return init_class_instance(env, args.self, "constructor", ShellBox{std::move(session)}, kShellTag);
}

Res<napi_value> shell_run_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options", "onChunk");
  VORN_TRY_AS(ShellBox * self, unwrap<ShellBox>(env, args.self, "Shell", kShellTag));
  VORN_TRY_AS(auto options, args.record<engine::ShellRunOptions>(0));
  VORN_TRY_AS(auto chunks, args.label(1, make_chunk_stream(env, args[1])));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  // The host environment is read here, on the JavaScript thread, where
  // writes to process.env happen; the run's place in the session's line is
  // taken here too, so runs keep the order of their calls.
  auto place = std::make_shared<service::Session::Place>(self->session);
  return spawn_future<engine::ShellRunResult>(
      env, "shell.run",
      [place, options = std::move(options), chunks = std::move(chunks), token = std::move(token),
       host_env = vorn::shell::host_environment()]() mutable {
        return lift(service::run(std::move(*place), options, std::move(host_env), std::move(chunks), token));
      });
}

Res<napi_value> shell_abort_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(ShellBox * self, unwrap<ShellBox>(env, args.self, "Shell", kShellTag));
  return spawn_future<std::monostate>(env, nullptr, [session = self->session]() -> Res<std::monostate> {
    service::abort(session);
    return std::monostate{};
  });
}

Res<napi_value> execute_shell_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options", "onChunk");
  VORN_TRY_AS(auto options, args.record<engine::ShellExecuteOptions>(0));
  VORN_TRY_AS(auto chunks, args.label(1, make_chunk_stream(env, args[1])));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return spawn_future<engine::ShellRunResult>(
      env, "shell.execute",
      [options = std::move(options), chunks = std::move(chunks), token = std::move(token),
       host_env = vorn::shell::host_environment()]() mutable {
        return lift(service::execute(options, std::move(host_env), std::move(chunks), token));
      });
}

Res<napi_value> apply_bash_fixups_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("command");
  VORN_TRY_AS(std::string command, args.read<std::string>(0));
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
