// Glue of the text-layout exports and sixel: visibleWidth, extractSegments,
// sliceWithWidth, truncateToWidth, wrapTextWithAnsi, encodeSixel.
//
// The text exports are synchronous and called for every rendered line, so their
// glue stays lean: the argument text is copied once into a per-thread buffer and
// handed to the text module as a view, results are built in per-thread buffers
// and become JavaScript strings in one copy each, and a text returned unchanged
// is the very string that was passed in. Numbers and flags are read before the
// text, in argument order.
#include <memory>

#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "vorn-term/sixel.hpp"
#include "vorn-term/text.hpp"

namespace vorn::exports {

namespace service {

base::Result<std::string> encode_sixel(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height) {
  return term::encode_sixel(bytes, size, width, height);
}

}  // namespace service

namespace {

// Per-thread buffers keep their capacity between calls; one grown past this is given back
// after the call that needed it.
constexpr size_t KEEP_UNITS = size_t(1) << 20;

// The argument text as a view of a per-thread copy; valid until the next read on this thread.
Res<std::u16string_view> read_text(napi_env env, napi_value v) {
  thread_local char16_t small[4096];
  thread_local std::unique_ptr<char16_t[]> large;
  large.reset();
  size_t len = 0;
  // One copy when the text fits the small buffer; a text that fills it is measured and copied
  // into a buffer of its own.
  if (napi_get_value_string_utf16(env, v, small, std::size(small), &len) != napi_ok) {
    VORN_TRY(read_utf16(env, v));  // the reader's own conversion failure
    return js_fail(napi_string_expected, "Failed to read a JavaScript string");
  }
  if (len + 1 < std::size(small)) return std::u16string_view(small, len);
  size_t full = 0;
  VORN_NAPI(napi_get_value_string_utf16(env, v, nullptr, 0, &full), "Failed to read a JavaScript string");
  large.reset(new char16_t[full + 1]);
  VORN_NAPI(napi_get_value_string_utf16(env, v, large.get(), full + 1, &len), "Failed to read a JavaScript string");
  return std::u16string_view(large.get(), len);
}

void trim_buffer(std::u16string& s) {
  if (s.capacity() > KEEP_UNITS) std::u16string().swap(s);
}

Res<napi_value> text_value(napi_env env, std::u16string_view s) {
  napi_value v;
  VORN_NAPI(napi_create_string_utf16(env, s.data(), s.size(), &v),
            "Failed to convert native UTF-16 text into a JavaScript string");
  return v;
}

napi_property_descriptor property(const char* name, napi_value value) {
  return {name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
}

Res<napi_value> visible_width_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("text", "tabWidth");
  VORN_TRY_AS(uint32_t tab, args.read<uint32_t>(1));
  VORN_TRY_AS(std::u16string_view text, args.with(0, read_text));
  return js_u32(env, vorn::term::saturate_u32(vorn::term::visible_width(text, tab)));
}

Res<napi_value> extract_segments_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("line", "beforeEnd", "afterStart", "afterWidth", "strict", "tabWidth");
  VORN_TRY_AS(uint32_t before_end, args.read<uint32_t>(1));
  VORN_TRY_AS(uint32_t after_start, args.read<uint32_t>(2));
  VORN_TRY_AS(uint32_t after_width, args.read<uint32_t>(3));
  VORN_TRY_AS(bool strict, args.read<bool>(4));
  VORN_TRY_AS(uint32_t tab, args.read<uint32_t>(5));
  VORN_TRY_AS(std::u16string_view line, args.with(0, read_text));
  thread_local std::u16string before, after;
  auto widths = vorn::term::extract_segments(line, before_end, after_start, after_width, strict, tab, before, after);
  VORN_TRY_AS(napi_value before_js, text_value(env, before));
  VORN_TRY_AS(napi_value before_width, js_u32(env, vorn::term::saturate_u32(widths.before)));
  VORN_TRY_AS(napi_value after_js, text_value(env, after));
  VORN_TRY_AS(napi_value after_width_js, js_u32(env, vorn::term::saturate_u32(widths.after)));
  trim_buffer(before);
  trim_buffer(after);
  const napi_property_descriptor props[] = {
      property("before", before_js),
      property("beforeWidth", before_width),
      property("after", after_js),
      property("afterWidth", after_width_js),
  };
  return create_object_with_properties(env, props, 4);
}

Res<napi_value> slice_with_width_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("line", "startCol", "width", "strict", "tabWidth");
  VORN_TRY_AS(uint32_t start, args.read<uint32_t>(1));
  VORN_TRY_AS(uint32_t width, args.read<uint32_t>(2));
  VORN_TRY_AS(auto strict, args.optional<bool>(3));
  VORN_TRY_AS(uint32_t tab, args.read<uint32_t>(4));
  VORN_TRY_AS(std::u16string_view line, args.with(0, read_text));
  thread_local std::u16string out;
  uint64_t emitted = vorn::term::slice_with_width(line, start, width, strict.value_or(false), tab, out);
  VORN_TRY_AS(napi_value text, text_value(env, out));
  trim_buffer(out);
  VORN_TRY_AS(napi_value width_js, js_u32(env, vorn::term::saturate_u32(emitted)));
  const napi_property_descriptor props[] = {property("text", text), property("width", width_js)};
  return create_object_with_properties(env, props, 2);
}

Res<napi_value> truncate_to_width_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("text", "maxWidth", "ellipsis", "pad", "tabWidth");
  VORN_TRY_AS(uint32_t max_width, args.read<uint32_t>(1));
  VORN_TRY_AS(auto ellipsis, args.optional<engine::Ellipsis>(2));
  VORN_TRY_AS(auto pad, args.optional<bool>(3));
  VORN_TRY_AS(uint32_t tab, args.read<uint32_t>(4));
  VORN_TRY_AS(std::u16string_view text, args.with(0, read_text));
  thread_local std::u16string out;
  VORN_TRY_AS(bool built, lift(vorn::term::truncate_to_width(text, max_width, ellipsis.value_or(engine::Ellipsis::Unicode),
                                                          pad.value_or(false), tab, out)));
  if (!built) return args[0];
  auto result = text_value(env, out);
  trim_buffer(out);
  return result;
}

Res<napi_value> wrap_text_with_ansi_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("text", "width", "tabWidth");
  VORN_TRY_AS(uint32_t width, args.read<uint32_t>(1));
  VORN_TRY_AS(uint32_t tab, args.read<uint32_t>(2));
  VORN_TRY_AS(std::u16string_view text, args.with(0, read_text));
  thread_local vorn::term::WrappedLines lines;
  vorn::term::wrap_text_with_ansi(text, width, tab, lines);
  VORN_TRY_AS(napi_value array, create_array(env, lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    VORN_TRY_AS(napi_value line, text_value(env, lines.line(i)));
    VORN_TRY(set_element(env, array, static_cast<uint32_t>(i), line));
  }
  if (lines.text.capacity() > KEEP_UNITS) lines = vorn::term::WrappedLines{};
  return array;
}

Res<napi_value> encode_sixel_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("image", "width", "height");
  VORN_TRY_AS(auto image, args.with(0, read_uint8_array));
  VORN_TRY_AS(uint32_t width, args.read<uint32_t>(1));
  VORN_TRY_AS(uint32_t height, args.read<uint32_t>(2));
  VORN_TRY_AS(std::string sixel, lift(service::encode_sixel(image.data, image.size, width, height)));
  // Megabytes of ASCII: handed over rather than copied where the host can.
  return js_shared_text(env, std::make_shared<const std::string>(std::move(sixel)));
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
