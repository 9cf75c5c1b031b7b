// Glue of the file-search exports: grep, search, hasMatch, glob, fuzzyFind,
// listWorkspace, invalidateFsScanCache, each a call into vorn-search with the
// native option record, the call's AbortToken (from `timeoutMs` and
// `signal`) and, for grep and glob, a sink that queues one match to the
// JavaScript callback. A failure's text rejects the promise (or, for
// `search`, becomes its `error` field) with GenericFailure.
#include <algorithm>
#include <array>

#include "exports/exports.hpp"
#include "base/utf8.hpp"
#include "exports/glue.hpp"
#include "vorn-search/fs_cache.hpp"
#include "vorn-search/fuzzy.hpp"
#include "vorn-search/glob_util.hpp"
#include "vorn-search/grep.hpp"
#include "vorn-search/grep_text.hpp"
#include "vorn-search/list_workspace.hpp"

namespace vorn::exports {

namespace service {

base::Result<engine::GrepResult> grep(const engine::GrepOptions& options, const engine::GrepMatchSink& on_match,
                                      const AbortToken& token) {
  return engine::run_grep(options, on_match ? &on_match : nullptr, token);
}
base::Result<engine::SearchResult> search(const uint8_t* content, size_t size, const engine::SearchOptions& options) {
  return engine::search_content(std::string_view(reinterpret_cast<const char*>(content), size), options);
}
// Compiles `pattern` with the grep dialect and tests it anywhere in `content`.
base::Result<bool> has_match(const uint8_t* content, size_t size, const std::string& pattern, bool ignore_case,
                             bool multiline) {
  return engine::has_match(std::string_view(reinterpret_cast<const char*>(content), size), pattern, ignore_case,
                           multiline);
}
base::Result<engine::GlobResult> glob(const engine::GlobOptions& options, const engine::GlobMatchSink& on_match,
                                      const AbortToken& token) {
  return engine::run_glob(options, on_match ? &on_match : nullptr, token);
}
base::Result<engine::FuzzyFindResult> fuzzy_find(const engine::FuzzyFindOptions& options, const AbortToken& token) {
  return engine::run_fuzzy_find(options, token);
}
base::Result<engine::ListWorkspaceResult> list_workspace(const engine::ListWorkspaceOptions& options,
                                                         const AbortToken& token) {
  return engine::run_list_workspace(options, token);
}
base::Status invalidate_fs_scan_cache(const std::optional<std::string>& path) {
  engine::invalidate_fs_scan_cache(path);
  return {};
}

}  // namespace service

namespace {

// Bytes of `search`/`hasMatch` content: the text's UTF-8 or the array's bytes.
std::pair<const uint8_t*, size_t> content_bytes(const TextOrBytes& c) {
  if (c.is_text) return {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()};
  return {c.bytes, c.size};
}

// Grep answers run to millions of lines: the property keys are made once per
// call, a file's path string once for all of its lines, and the objects are
// made in batches, each in a handle scope of its own.
Res<napi_value> write_grep_result(napi_env env, const engine::GrepResult& result) {
  using engine::GrepMatch;
  VORN_TRY_AS(auto keys, record_keys<GrepMatch>(env));
  VORN_TRY_AS(napi_value list, create_array(env, result.matches.size()));
  constexpr size_t kBatch = 4096;
  const size_t n = result.matches.size();
  for (size_t start = 0; start < n; start += kBatch) {
    napi_handle_scope scope;
    VORN_NAPI(napi_open_handle_scope(env, &scope), "Failed to open a handle scope");
    struct Close {
      napi_env env;
      napi_handle_scope scope;
      ~Close() { napi_close_handle_scope(env, scope); }
    } close{env, scope};
    std::array<napi_value, record_field_count<GrepMatch>()> preset{};
    const std::string* path = nullptr;
    for (size_t i = start; i < std::min(n, start + kBatch); ++i) {
      const GrepMatch& m = result.matches[i];
      if (!path || *path != m.path) {
        path = &m.path;
        VORN_TRY_AS(preset[0], js_string(env, m.path));
      }
      VORN_TRY_AS(napi_value item, write_record_keyed<GrepMatch>(env, m, keys.data(), preset.data()));
      VORN_TRY(set_element(env, list, static_cast<uint32_t>(i), item));
    }
  }
  VORN_TRY_AS(auto result_keys, record_keys<engine::GrepResult>(env));
  std::array<napi_value, record_field_count<engine::GrepResult>()> preset{};
  preset[0] = list;
  return write_record_keyed<engine::GrepResult>(env, result, result_keys.data(), preset.data());
}

Res<napi_value> grep_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(auto options, read_record<engine::GrepOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "GrepOptions.path"));
  VORN_TRY_AS(auto stream, make_optional_stream<engine::GrepMatch>(env, args[1]));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::GrepResult>(
      env, "grep", std::move(token),
      [options = std::move(options), sink = stream.sink()](const AbortToken& t) mutable {
        auto r = lift(service::grep(options, sink, t));
        sink = nullptr;  // no call can follow the end of the work
        return r;
      },
      &write_grep_result);
}

Res<napi_value> search_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(auto content, read_text_or_bytes(env, args[0]));
  VORN_TRY_AS(auto options, read_record<engine::SearchOptions>(env, args[1]));
  auto [data, size] = content_bytes(content);
  auto result = service::search(data, size, options);
  if (result) return write_record(env, result.value());
  engine::SearchResult failed;
  failed.error = status_and_message(from_failure(result.error()));
  return write_record(env, failed);
}

Res<napi_value> has_match_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(4);
  // A text content is converted once into a reused buffer, never measured
  // first nor copied again.
  VORN_TRY_AS(napi_valuetype content_type, type_of(env, args[0]));
  std::string_view text;
  TextOrBytes content;
  if (content_type == napi_string) {
    VORN_TRY_AS(text, read_string_view(env, args[0]));
  } else {
    VORN_TRY_AS(content, read_text_or_bytes(env, args[0]));
  }
  VORN_TRY_AS(auto pattern, read_text_or_bytes(env, args[1]));
  VORN_TRY_AS(auto ignore_case, read_optional_argument<bool>(env, args[2], read_bool));
  VORN_TRY_AS(auto multiline, read_optional_argument<bool>(env, args[3], read_bool));
  std::string pattern_text;
  if (pattern.is_text) {
    pattern_text = std::move(pattern.text);
  } else {
    std::string_view bytes(reinterpret_cast<const char*>(pattern.bytes), pattern.size);
    if (auto bad = base::utf8::validate(bytes)) {
      return js_fail(napi_generic_failure, "Invalid UTF-8 in pattern: " + bad->message());
    }
    pattern_text.assign(reinterpret_cast<const char*>(pattern.bytes), pattern.size);
  }
  auto [data, size] = content_type == napi_string
                          ? std::pair{reinterpret_cast<const uint8_t*>(text.data()), text.size()}
                          : content_bytes(content);
  VORN_TRY_AS(bool found, lift(service::has_match(data, size, pattern_text, ignore_case.value_or(false),
                                                  multiline.value_or(false))));
  return js_bool(env, found);
}

Res<napi_value> glob_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(auto options, read_record<engine::GlobOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "GlobOptions.path"));
  VORN_TRY_AS(auto stream, make_optional_stream<engine::GlobMatch>(env, args[1]));
  // Unicode white space at either end of a glob pattern is not part of it.
  options.pattern = std::string(base::utf8::trim_white_space(options.pattern));
  if (options.pattern.empty()) options.pattern = "*";
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::GlobResult>(
      env, "glob", std::move(token),
      [options = std::move(options), sink = stream.sink()](const AbortToken& t) mutable {
        auto r = lift(service::glob(options, sink, t));
        sink = nullptr;
        return r;
      });
}

Res<napi_value> fuzzy_find_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto options, read_record<engine::FuzzyFindOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "FuzzyFindOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::FuzzyFindResult>(
      env, "fuzzy_find", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::fuzzy_find(options, t)); });
}

Res<napi_value> list_workspace_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto options, read_record<engine::ListWorkspaceOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "ListWorkspaceOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::ListWorkspaceResult>(
      env, "listWorkspace", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::list_workspace(options, t)); });
}

Res<napi_value> invalidate_fs_scan_cache_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto path, read_optional_argument<std::string>(env, args[0], read_string));
  VORN_TRY(check_no_nul(path, "argument `path`"));
  VORN_TRY(lift(service::invalidate_fs_scan_cache(path)));
  return js_undefined(env);
}

}  // namespace

napi_value grep(napi_env env, napi_callback_info info) { return js_callback<grep_body>(env, info); }
napi_value search(napi_env env, napi_callback_info info) { return js_callback<search_body>(env, info); }
napi_value has_match(napi_env env, napi_callback_info info) { return js_callback<has_match_body>(env, info); }
napi_value glob(napi_env env, napi_callback_info info) { return js_callback<glob_body>(env, info); }
napi_value fuzzy_find(napi_env env, napi_callback_info info) { return js_callback<fuzzy_find_body>(env, info); }
napi_value list_workspace(napi_env env, napi_callback_info info) { return js_callback<list_workspace_body>(env, info); }
napi_value invalidate_fs_scan_cache(napi_env env, napi_callback_info info) {
  return js_callback<invalidate_fs_scan_cache_body>(env, info);
}

}  // namespace vorn::exports
