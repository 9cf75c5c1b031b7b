// Glue of the key-sequence exports: parseKey, matchesKey,
// parseKittySequence, matchesKittySequence, matchesLegacySequence.
//
// The services below call the keys module in vorn-term; they never fail,
// and "not found" is an empty optional. The kitty comparison and the
// event-type filter stay here.
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "vorn-term/keys.hpp"

namespace vorn::exports {

namespace service {

base::Result<std::optional<std::string>> parse_key(const std::string& data, bool flag) {
  auto id = vorn::term::parse_key(data, flag);
  if (!id) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id->view()));
}
base::Result<bool> matches_key(const std::string& data, const std::string& key_id, bool flag) {
  return vorn::term::matches_key(data, key_id, flag);
}
base::Result<std::optional<engine::KittyKeyEvent>> parse_kitty_sequence(const std::string& data) {
  auto event = vorn::term::parse_kitty_sequence(data);
  if (!event) return std::optional<engine::KittyKeyEvent>();
  return std::optional<engine::KittyKeyEvent>(vorn::term::to_kitty_key_event(*event));
}
// The key name of an exact legacy sequence, if it is one.
base::Result<std::optional<std::string>> lookup_legacy_sequence(const std::string& data) {
  auto name = vorn::term::lookup_legacy_sequence(data);
  if (!name) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*name));
}

}  // namespace service

namespace {

Res<napi_value> parse_key_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("data", "kittyProtocolActive");
  VORN_TRY_AS(std::string data, args.read<std::string>(0));
  VORN_TRY_AS(bool flag, args.read<bool>(1));
  VORN_TRY_AS(auto id, lift(service::parse_key(data, flag)));
  return write_value(env, id);
}

Res<napi_value> matches_key_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("data", "keyId", "kittyProtocolActive");
  VORN_TRY_AS(std::string data, args.read<std::string>(0));
  VORN_TRY_AS(std::string key_id, args.read<std::string>(1));
  VORN_TRY_AS(bool flag, args.read<bool>(2));
  VORN_TRY_AS(bool yes, lift(service::matches_key(data, key_id, flag)));
  return js_bool(env, yes);
}

Res<napi_value> parse_kitty_sequence_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("data");
  VORN_TRY_AS(std::string data, args.read<std::string>(0));
  VORN_TRY_AS(auto event, lift(service::parse_kitty_sequence(data)));
  if (event && event->event_type) {
    int32_t t = static_cast<int32_t>(*event->event_type);
    if (t < 1 || t > 3) event->event_type.reset();
  }
  return write_value(env, event);
}

// Equal modifiers once the lock bits (caps lock 0x40, num lock 0x80) are cleared.
bool kitty_matches(const engine::KittyKeyEvent& e, int32_t codepoint, uint32_t modifier) {
  constexpr uint32_t locks = 0x40 | 0x80;
  bool mods_agree = (e.modifier & ~locks) == (modifier & ~locks);
  if (e.codepoint == codepoint) return mods_agree;
  if (!mods_agree || !e.base_layout_key || *e.base_layout_key != codepoint) return false;
  // The base-layout key matched: an ASCII letter or punctuation of its own
  // means the key really is that other key.
  int32_t c = e.codepoint;
  bool letter = (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A);
  bool punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
  return !(letter || punct);
}

Res<napi_value> matches_kitty_sequence_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("data", "codepoint", "modifier");
  VORN_TRY_AS(std::string data, args.read<std::string>(0));
  VORN_TRY_AS(int32_t codepoint, args.read<int32_t>(1));
  VORN_TRY_AS(uint32_t modifier, args.read<uint32_t>(2));
  VORN_TRY_AS(auto event, lift(service::parse_kitty_sequence(data)));
  return js_bool(env, event && kitty_matches(*event, codepoint, modifier));
}

Res<napi_value> matches_legacy_sequence_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("data", "keyName");
  VORN_TRY_AS(std::string data, args.read<std::string>(0));
  VORN_TRY_AS(std::string name, args.read<std::string>(1));
  VORN_TRY_AS(auto found, lift(service::lookup_legacy_sequence(data)));
  return js_bool(env, found && *found == name);
}

}  // namespace

napi_value parse_key(napi_env env, napi_callback_info info) { return js_callback<parse_key_body>(env, info); }
napi_value matches_key(napi_env env, napi_callback_info info) { return js_callback<matches_key_body>(env, info); }
napi_value parse_kitty_sequence(napi_env env, napi_callback_info info) {
  return js_callback<parse_kitty_sequence_body>(env, info);
}
napi_value matches_kitty_sequence(napi_env env, napi_callback_info info) {
  return js_callback<matches_kitty_sequence_body>(env, info);
}
napi_value matches_legacy_sequence(napi_env env, napi_callback_info info) {
  return js_callback<matches_legacy_sequence_body>(env, info);
}

}  // namespace vorn::exports
