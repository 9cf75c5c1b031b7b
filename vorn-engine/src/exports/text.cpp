// Glue of the text-layout exports and sixel: visibleWidth, extractSegments,
// sliceWithWidth, truncateToWidth, wrapTextWithAnsi, encodeSixel.
//
// How a service plugs in: replace the body of the matching function in
// `service` below with a call into the text module in vorn-engine/lib.
// Texts arrive and leave as UTF-16 code units (the host's own string units);
// the tab width is already clamped to 1..16. Return base::Result<...>; a
// failure's text is thrown with GenericFailure.
#include "exports/exports.hpp"
#include "exports/glue.hpp"

namespace vorn::exports {

namespace service {

base::Result<uint64_t> visible_width(const std::u16string& text, uint32_t tab_width) {
  return not_yet("visibleWidth");
}
base::Result<engine::ExtractedSegments> extract_segments(const std::u16string& line, uint32_t before_end,
                                                         uint32_t after_start, uint32_t after_width, bool strict,
                                                         uint32_t tab_width) {
  return not_yet("extractSegments");
}
base::Result<engine::SlicedText> slice_with_width(const std::u16string& line, uint32_t start, uint32_t width,
                                                  bool strict, uint32_t tab_width) {
  return not_yet("sliceWithWidth");
}
base::Result<std::u16string> truncate_to_width(const std::u16string& text, uint32_t max_width,
                                               engine::Ellipsis ellipsis, bool pad, uint32_t tab_width) {
  return not_yet("truncateToWidth");
}
base::Result<std::vector<std::u16string>> wrap_text_with_ansi(const std::u16string& text, uint32_t width,
                                                              uint32_t tab_width) {
  return not_yet("wrapTextWithAnsi");
}
base::Result<std::string> encode_sixel(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height) {
  return not_yet("encodeSixel");
}

}  // namespace service

namespace {

uint32_t clamp_tab(uint32_t t) { return t == 0 ? 1 : (t > 16 ? 16 : t); }

Res<napi_value> visible_width_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(uint32_t tab, read_u32(env, args[1]));
  VORN_TRY_AS(std::u16string text, read_utf16(env, args[0]));
  VORN_TRY_AS(uint64_t width, lift(service::visible_width(text, clamp_tab(tab))));
  return js_u32(env, width > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(width));
}

Res<napi_value> extract_segments_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(6);
  VORN_TRY_AS(uint32_t before_end, read_u32(env, args[1]));
  VORN_TRY_AS(uint32_t after_start, read_u32(env, args[2]));
  VORN_TRY_AS(uint32_t after_width, read_u32(env, args[3]));
  VORN_TRY_AS(bool strict, read_bool(env, args[4]));
  VORN_TRY_AS(uint32_t tab, read_u32(env, args[5]));
  VORN_TRY_AS(std::u16string line, read_utf16(env, args[0]));
  VORN_TRY_AS(auto segments, lift(service::extract_segments(line, before_end, after_start, after_width, strict,
                                                            clamp_tab(tab))));
  return write_record(env, segments);
}

Res<napi_value> slice_with_width_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(5);
  VORN_TRY_AS(uint32_t start, read_u32(env, args[1]));
  VORN_TRY_AS(uint32_t width, read_u32(env, args[2]));
  VORN_TRY_AS(auto strict, read_optional_argument<bool>(env, args[3], read_bool));
  VORN_TRY_AS(uint32_t tab, read_u32(env, args[4]));
  VORN_TRY_AS(std::u16string line, read_utf16(env, args[0]));
  VORN_TRY_AS(auto sliced, lift(service::slice_with_width(line, start, width, strict.value_or(false), clamp_tab(tab))));
  return write_record(env, sliced);
}

Res<napi_value> truncate_to_width_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(5);
  VORN_TRY_AS(uint32_t max_width, read_u32(env, args[1]));
  VORN_TRY_AS(auto ellipsis, read_optional_argument<engine::Ellipsis>(env, args[2], read_enum<engine::Ellipsis>));
  VORN_TRY_AS(auto pad, read_optional_argument<bool>(env, args[3], read_bool));
  VORN_TRY_AS(uint32_t tab, read_u32(env, args[4]));
  VORN_TRY_AS(std::u16string text, read_utf16(env, args[0]));
  VORN_TRY_AS(auto out, lift(service::truncate_to_width(text, max_width, ellipsis.value_or(engine::Ellipsis::Unicode),
                                                        pad.value_or(false), clamp_tab(tab))));
  return js_utf16(env, out);
}

Res<napi_value> wrap_text_with_ansi_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(3);
  VORN_TRY_AS(uint32_t width, read_u32(env, args[1]));
  VORN_TRY_AS(uint32_t tab, read_u32(env, args[2]));
  VORN_TRY_AS(std::u16string text, read_utf16(env, args[0]));
  VORN_TRY_AS(auto lines, lift(service::wrap_text_with_ansi(text, width, clamp_tab(tab))));
  return write_value(env, lines);
}

Res<napi_value> encode_sixel_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(3);
  VORN_TRY_AS(auto image, read_text_or_bytes(env, args[0]));
  if (image.is_text) return js_fail(napi_invalid_arg, "Expected a value of type `Uint8Array`");
  VORN_TRY_AS(uint32_t width, read_u32(env, args[1]));
  VORN_TRY_AS(uint32_t height, read_u32(env, args[2]));
  VORN_TRY_AS(std::string sixel, lift(service::encode_sixel(image.bytes, image.size, width, height)));
  return js_string(env, sixel);
}

}  // namespace

napi_value visible_width(napi_env env, napi_callback_info info) { return js_callback<visible_width_body>(env, info); }
napi_value extract_segments(napi_env env, napi_callback_info info) {
  return js_callback<extract_segments_body>(env, info);
}
napi_value slice_with_width(napi_env env, napi_callback_info info) {
  return js_callback<slice_with_width_body>(env, info);
}
napi_value truncate_to_width(napi_env env, napi_callback_info info) {
  return js_callback<truncate_to_width_body>(env, info);
}
napi_value wrap_text_with_ansi(napi_env env, napi_callback_info info) {
  return js_callback<wrap_text_with_ansi_body>(env, info);
}
napi_value encode_sixel(napi_env env, napi_callback_info info) { return js_callback<encode_sixel_body>(env, info); }

}  // namespace vorn::exports
