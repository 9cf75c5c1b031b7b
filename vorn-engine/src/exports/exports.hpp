/*
 * Declares what the area files offer to the catalogue: raw Node-API callbacks for function
 * exports, and functions returning property tables for classes. The callbacks share one signature,
 * which lets fill_registries pass them on as plain function pointers. A new function export needs
 * a declaration here, a definition in its area file and a registration in the catalogue; without
 * the last it compiles but stays invisible to JavaScript. Enum exports are built in the catalogue
 * and have no declaration here.
 */
#pragma once
// The Node-API callbacks of every export and the property tables of the
// classes, one area per file; src/exports/catalogue.cpp registers them in
// catalogue order.
#include <node_api.h>

#include <vector>

#include "napi/classes.hpp"

namespace vorn::exports {

// VORN_EXPORT(grep) becomes `napi_value grep(napi_env env, napi_callback_info info)`. The macro is
// undefined again at the end so that it doesn't leak into including files.
#define VORN_EXPORT(name) napi_value name(napi_env env, napi_callback_info info)

// ast.cpp
VORN_EXPORT(ast_edit);
VORN_EXPORT(ast_grep);
VORN_EXPORT(highlight_code);
VORN_EXPORT(supports_language);
VORN_EXPORT(get_supported_languages);
VORN_EXPORT(block_range_at);
VORN_EXPORT(count_tokens);
VORN_EXPORT(summarize_code);
// iso.cpp
VORN_EXPORT(iso_diff);
VORN_EXPORT(iso_stop);
VORN_EXPORT(iso_probe);
VORN_EXPORT(iso_start);
VORN_EXPORT(iso_backend);
VORN_EXPORT(iso_resolve);
VORN_EXPORT(iso_is_unavailable_error);
// keys.cpp
VORN_EXPORT(parse_key);
VORN_EXPORT(matches_key);
VORN_EXPORT(parse_kitty_sequence);
VORN_EXPORT(matches_kitty_sequence);
VORN_EXPORT(matches_legacy_sequence);
// text.cpp
VORN_EXPORT(visible_width);
VORN_EXPORT(extract_segments);
VORN_EXPORT(slice_with_width);
VORN_EXPORT(truncate_to_width);
VORN_EXPORT(wrap_text_with_ansi);
VORN_EXPORT(encode_sixel);
// desktop.cpp
VORN_EXPORT(detect_macos_appearance);
VORN_EXPORT(copy_to_clipboard);
VORN_EXPORT(read_image_from_clipboard);
std::vector<napi::ClassProperty> mac_appearance_observer_class();
std::vector<napi::ClassProperty> macos_power_assertion_class();
// search.cpp
VORN_EXPORT(fuzzy_find);
VORN_EXPORT(grep);
VORN_EXPORT(search);
VORN_EXPORT(has_match);
VORN_EXPORT(list_workspace);
VORN_EXPORT(glob);
VORN_EXPORT(invalidate_fs_scan_cache);
// shell.cpp
VORN_EXPORT(execute_shell);
VORN_EXPORT(apply_bash_fixups);
std::vector<napi::ClassProperty> shell_class();
// process.cpp
std::vector<napi::ClassProperty> pty_session_class();
std::vector<napi::ClassProperty> process_class();
// html.cpp
VORN_EXPORT(html_to_markdown);
// diagnostics.cpp
VORN_EXPORT(get_work_profile);
VORN_EXPORT(vorn_engine_version_sentinel);

#undef VORN_EXPORT

}  // namespace vorn::exports
