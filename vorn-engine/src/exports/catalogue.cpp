// The export catalogue: every export in its order on `exports`, then the
// classes. Area files (ast.cpp, iso.cpp, ...) hold the bodies.
#include <typeindex>

#include "exports/exports.hpp"
#include "exports/records.hpp"
#include "napi/registry.hpp"

namespace vorn::napi {

namespace {
// Type identities of the classes' native values.
struct ShellType {};
// Empty tag structs, of which only `typeid` is used; they must stay distinct types, as the type
// index tells one class registration from another.
struct PtySessionType {};
struct ProcessType {};
// The observer's real native value, StopOnce, is local to the unnamed namespace of desktop.cpp, so
// it can't be named here; this tag stands in as its identity. The same goes for HeldAssertion and
// the tag below.
struct MacAppearanceObserverType {};
struct MacOSPowerAssertionType {};
}  // namespace

// Reached names come from two places: the JavaScript name is given here as a string, the callback
// by its declaration in exports.hpp. The compiler checks the callback but not the string, so a
// misspelt name is noticed only by JavaScript callers.
void fill_registries() {
  using namespace vorn::exports;
  namespace e = vorn::engine;
  // Takes the JavaScript name, the internal name and the callback, wraps them with function_export
  // and registers the result under the JavaScript name.
  auto fn = [](const char* js, const char* internal, napi_callback cb) {
    register_export(std::nullopt, js, function_export(js, internal, cb));
  };
  // Enums need no internal name or callback: enum_export builds the register callback from the
  // enum type, and it is moved on.
  auto en = [](const char* js, RegisterCallback cb) { register_export(std::nullopt, js, std::move(cb)); };

  fn("astEdit", "ast_edit", ast_edit);
  fn("astGrep", "ast_grep", ast_grep);
  // Enums sit between the functions, not in a group of their own, because the sequence of these
  // calls is the export order.
  en("AstMatchStrictness", enum_export<e::AstMatchStrictness>());
  fn("isoDiff", "iso_diff", iso_diff);
  fn("isoStop", "iso_stop", iso_stop);
  fn("isoProbe", "iso_probe", iso_probe);
  fn("isoStart", "iso_start", iso_start);
  fn("isoBackend", "iso_backend", iso_backend);
  fn("isoResolve", "iso_resolve", iso_resolve);
  en("IsoChangeKind", enum_export<e::IsoChangeKind>());
  en("IsoBackendKind", enum_export<e::IsoBackendKind>());
  fn("isoIsUnavailableError", "iso_is_unavailable_error", iso_is_unavailable_error);
  fn("htmlToMarkdown", "html_to_markdown", html_to_markdown);
  fn("parseKey", "parse_key", parse_key);
  fn("matchesKey", "matches_key", matches_key);
  en("KeyEventType", enum_export<e::KeyEventType>());
  fn("parseKittySequence", "parse_kitty_sequence", parse_kitty_sequence);
  fn("matchesKittySequence", "matches_kitty_sequence", matches_kitty_sequence);
  fn("matchesLegacySequence", "matches_legacy_sequence", matches_legacy_sequence);
  fn("getWorkProfile", "get_work_profile", get_work_profile);
  // The callback just returns undefined; the information is in the JavaScript name, so that name
  // has to change with the version while the internal name can stay.
  fn("__vornNativesV0_2_10", "vorn_engine_version_sentinel", vorn_engine_version_sentinel);
  fn("fuzzyFind", "fuzzy_find", fuzzy_find);
  fn("highlightCode", "highlight_code", highlight_code);
  fn("supportsLanguage", "supports_language", supports_language);
  fn("getSupportedLanguages", "get_supported_languages", get_supported_languages);
  fn("grep", "grep", grep);
  // Written with its namespace to pick the callback directly; a bare `search` would go through the
  // using-directive, where another `search` visible in `vorn` could clash with it.
  fn("search", "search", exports::search);
  fn("hasMatch", "has_match", has_match);
  en("GrepOutputMode", enum_export<e::GrepOutputMode>());
  fn("listWorkspace", "list_workspace", list_workspace);
  // No platform condition guards the macOS names, so they are registered in builds for other
  // systems too.
  en("MacOSAppearance", enum_export<e::MacOSAppearance>());
  fn("detectMacOSAppearance", "detect_macos_appearance", detect_macos_appearance);
  en("ProcessStatus", enum_export<e::ProcessStatus>());
  fn("glob", "glob", glob);
  en("Ellipsis", enum_export<e::Ellipsis>());
  fn("visibleWidth", "visible_width", visible_width);
  fn("extractSegments", "extract_segments", extract_segments);
  fn("sliceWithWidth", "slice_with_width", slice_with_width);
  fn("truncateToWidth", "truncate_to_width", truncate_to_width);
  fn("wrapTextWithAnsi", "wrap_text_with_ansi", wrap_text_with_ansi);
  fn("blockRangeAt", "block_range_at", block_range_at);
  fn("executeShell", "execute_shell", execute_shell);
  fn("applyBashFixups", "apply_bash_fixups", apply_bash_fixups);
  fn("encodeSixel", "encode_sixel", encode_sixel);
  en("Encoding", enum_export<e::Encoding>());
  fn("countTokens", "count_tokens", count_tokens);
  fn("summarizeCode", "summarize_code", summarize_code);
  en("FileType", enum_export<e::FileType>());
  fn("invalidateFsScanCache", "invalidate_fs_scan_cache", invalidate_fs_scan_cache);
  fn("copyToClipboard", "copy_to_clipboard", copy_to_clipboard);
  fn("readImageFromClipboard", "read_image_from_clipboard", read_image_from_clipboard);

  // Each class is registered for its type (empty list) and for its method
  // block (full table); the two together make one entry.
  auto cls = [](std::type_index type, const char* js, std::vector<ClassProperty> props) {
    // Both calls must pass the same type and name, or the empty registration and the method table
    // would not meet in one entry.
    register_class(type, std::nullopt, js, {});
    register_class(type, std::nullopt, js, std::move(props));
  };
  // The property tables are built by calling the area files' functions here, at registration time.
  cls(typeid(ShellType), "Shell", shell_class());
  cls(typeid(PtySessionType), "PtySession", pty_session_class());
  cls(typeid(ProcessType), "Process", process_class());
  cls(typeid(MacAppearanceObserverType), "MacAppearanceObserver", mac_appearance_observer_class());
  cls(typeid(MacOSPowerAssertionType), "MacOSPowerAssertion", macos_power_assertion_class());
}

}  // namespace vorn::napi
