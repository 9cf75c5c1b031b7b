// Glue of the desktop exports: detectMacOSAppearance, copyToClipboard,
// readImageFromClipboard, and the MacAppearanceObserver and
// MacOSPowerAssertion classes.
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "vorn-term/appearance.hpp"
#include "vorn-term/clipboard.hpp"
#include "vorn-term/power.hpp"

namespace vorn::exports {

namespace service {

// These functions forward to vorn-term and keep its plain results; the bodies below turn failures
// into boundary errors with `lift`.
base::Result<engine::MacOSAppearance> detect_appearance() { return term::read_macos_appearance(); }
base::Status copy_to_clipboard(const std::string& text) { return term::copy_to_clipboard(text); }
// No image: an empty optional (the promise resolves with null).
base::Result<std::optional<engine::ClipboardImage>> read_clipboard_image() { return term::read_clipboard_image(); }
// Starts the observer thread; `on_change` receives every appearance change.
base::Result<std::function<void()>> start_appearance_observer(engine::AppearanceSink on_change) {
  // The function returned on success is the stop action, which observer_start_body hands to
  // StopOnce.
  return term::spawn_appearance_observer(std::move(on_change));
}

}  // namespace service

namespace {

// Node-API type tags mark an object so that native code can check what it wraps before casting the
// pointer. The tag given to `start` must be the one `stop` unwraps with, and the two classes need
// different tags.
constexpr napi_type_tag kObserverTag{0x766f726e6f627376ull, 0x0000000000000004ull};
constexpr napi_type_tag kPowerTag{0x766f726e706f7772ull, 0x0000000000000005ull};

// The native value of MacAppearanceObserver: a stop action run at most once.
struct StopOnce {
  // Empty once the action has run or has been moved to another StopOnce.
  std::function<void()> stop;
  StopOnce(std::function<void()> s) : stop(std::move(s)) {}
  // A moved-from std::function is valid but unspecified, so it is cleared by hand; otherwise the
  // destructor of the temporary passed to async_class_factory could stop the observer just
  // started. Declaring this move also removes copying, which keeps a single owner.
  StopOnce(StopOnce&& o) noexcept : stop(std::move(o.stop)) { o.stop = nullptr; }
  ~StopOnce() { run(); }
  // Takes the action out and clears the field before calling it, so a second `stop`, a nested call
  // or the later destructor finds nothing to do.
  void run() {
    if (auto s = std::move(stop)) {
      stop = nullptr;
      // The destructor also comes through here, and an exception leaving a destructor would end
      // the process, so whatever the action throws is dropped.
      try {
        s();
      } catch (...) {
      }
    }
  }
};

// Runs on the calling thread and returns the value directly, without a promise.
Res<napi_value> detect_appearance_body(napi_env env, napi_callback_info) {
  VORN_TRY_AS(auto appearance, lift(service::detect_appearance()));
  return write_value(env, appearance);
}

// The clipboard write is finished, or has failed, before this returns; there is no promise.
Res<napi_value> copy_to_clipboard_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("text");
  VORN_TRY_AS(std::string text, args.read<std::string>(0));
  VORN_TRY(lift(service::copy_to_clipboard(text)));
  return js_undefined(env);
}

Res<napi_value> read_image_body(napi_env env, napi_callback_info) {
  // The export takes no signal, so a default token is passed and the task ignores it.
  return queue_blocking<std::optional<engine::ClipboardImage>>(
      env, "clipboard.read_image", AbortToken(), [](const AbortToken&) { return lift(service::read_clipboard_image()); });
}

Res<napi_value> observer_start_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("callback");
  // The callback is turned into a stream before the observer starts, so a bad argument fails while
  // there is no thread to stop; `label` ties that failure to argument 0.
  VORN_TRY_AS(auto stream, args.label(0, make_stream<engine::MacOSAppearance>(env, args[0])));
  VORN_TRY_AS(auto stop, lift(service::start_appearance_observer(stream.sink())));
  // In a static method `this` is the class itself, so `args.self` tells the factory which class to
  // instantiate.
  return async_class_factory(env, args.self, "start", StopOnce(std::move(stop)), kObserverTag);
}

Res<napi_value> observer_stop_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(StopOnce * self, unwrap<StopOnce>(env, args.self, "MacAppearanceObserver", kObserverTag));
  // Calling `stop` again is harmless: `run` finds the action empty and the result is undefined as
  // before.
  self->run();
  return js_undefined(env);
}

// The native value of MacOSPowerAssertion: what it holds, released by `stop`
// (reporting the first failure) or, failures ignored, when collected.
struct HeldAssertion {
  std::unique_ptr<term::PowerAssertion> held;
  HeldAssertion(std::unique_ptr<term::PowerAssertion> h) : held(std::move(h)) {}
  // The default is enough here, unlike in StopOnce: a moved-from unique_ptr is guaranteed null, so
  // the old object's destructor releases nothing.
  HeldAssertion(HeldAssertion&&) noexcept = default;
  ~HeldAssertion() {
    // A destructor has no caller to report to, hence the discarded result.
    if (held) (void)held->release();
  }
};

Res<napi_value> power_start_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.optional_record<engine::MacOSPowerAssertionOptions>(0));
  // Absent options become a default record, so the acquire call gets a complete argument either
  // way. It runs on the calling thread, and a failure returns before an object is made.
  VORN_TRY_AS(auto held, lift(term::acquire_power_assertions(options.value_or(engine::MacOSPowerAssertionOptions{}))));
  return async_class_factory(env, args.self, "start", HeldAssertion(std::move(held)), kPowerTag);
}

Res<napi_value> power_stop_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(HeldAssertion * self, unwrap<HeldAssertion>(env, args.self, "MacOSPowerAssertion", kPowerTag));
  // `held` stays set after the release, so a second `stop` and the destructor call `release`
  // again; it has to accept repeated calls.
  if (self->held) VORN_TRY(lift(self->held->release()));
  return js_undefined(env);
}

}  // namespace

// `js_callback` takes the body as a template argument and yields a plain Node-API callback, so the
// bodies can return Res and use the VORN_TRY macros.
napi_value detect_macos_appearance(napi_env env, napi_callback_info info) {
  return js_callback<detect_appearance_body>(env, info);
}
napi_value copy_to_clipboard(napi_env env, napi_callback_info info) {
  return js_callback<copy_to_clipboard_body>(env, info);
}
napi_value read_image_from_clipboard(napi_env env, napi_callback_info info) {
  return js_callback<read_image_body>(env, info);
}

// `start` is static because it creates the object; `stop` works on the instance that `start`
// delivered.
std::vector<ClassProperty> mac_appearance_observer_class() {
  return {static_method("start", js_callback<observer_start_body>), method("stop", js_callback<observer_stop_body>)};
}

std::vector<ClassProperty> macos_power_assertion_class() {
  return {static_method("start", js_callback<power_start_body>), method("stop", js_callback<power_stop_body>)};
}

}  // namespace vorn::exports
