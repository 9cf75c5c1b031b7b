// Glue of the file-search exports: grep, search, hasMatch, glob, fuzzyFind,
// listWorkspace, invalidateFsScanCache, each a call into vorn-search with the
// native option record, the call's AbortToken (from `timeoutMs` and
// `signal`) and, for grep and glob, a sink that queues one match to the
// JavaScript callback. A failure's text rejects the promise (or, for
// `search`, becomes its `error` field) with GenericFailure.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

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

base::Result<engine::GrepAnswer> grep(const engine::GrepOptions& options, const engine::GrepMatchSink& on_match,
                                      const AbortToken& token) {
  auto answer = engine::run_grep_answer(options, token);
  if (answer && on_match && !answer->single_file) answer->for_each_record(on_match);
  return answer;
}
base::Result<engine::SearchResult> search(const uint8_t* content, size_t size, const engine::SearchOptions& options) {
  return engine::search_content(std::string_view(reinterpret_cast<const char*>(content), size), options);
}
// Compiles `pattern` with the grep dialect, for a test anywhere in a text.
base::Result<engine::HasMatchTest> prepare_has_match(const std::string& pattern, bool ignore_case, bool multiline) {
  return engine::prepare_has_match(pattern, ignore_case, multiline);
}
bool has_match(const uint8_t* content, size_t size, const engine::HasMatchTest& test) {
  return engine::buffer_has_match(*test.regex, std::string_view(reinterpret_cast<const char*>(content), size));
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

// Fills list[at ..] with the records of one batch. A plain line record is
// made here, where the engine allocates it inline with a fixed shape: its text
// is a slice of a string that holds the texts of many lines. meta holds five
// numbers a record: file, text, start and end in the text, line number; a
// file of 0xffffffff takes the record made natively at index text of `made`.
constexpr const char* kLineRecordsScript = R"JS((function lineRecords(list, at, count, meta, texts, paths, made) {
  'use strict';
  for (let j = 0, end = count * 5; j < end; j += 5) {
    const file = meta[j];
    list[at++] = file === 0xffffffff ? made[meta[j + 1]]
      : { path: paths[file], lineNumber: meta[j + 4], line: texts[meta[j + 1]].substring(meta[j + 2], meta[j + 3]) };
  }
}))JS";
constexpr size_t kMetaWords = 5;

struct HandleScope {
  napi_env env;
  napi_handle_scope scope = nullptr;
  ~HandleScope() {
    if (scope) napi_close_handle_scope(env, scope);
  }
};

// A line record made natively: lines with context, cut lines, lines that are
// not ASCII (or every line where the script cannot run).
template <class Keys>
Res<napi_value> write_line_record(napi_env env, const Keys& keys, napi_value path, const engine::LineList& lines,
                                  size_t k) {
  constexpr auto attrs = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  // The members of a line record, in record order.
  enum { kPath, kLineNumber, kLine, kContextBefore, kContextAfter, kTruncated };
  napi_property_descriptor props[6];
  size_t count = 0;
  auto add = [&](int key, napi_value value) {
    props[count++] = napi_property_descriptor{nullptr, keys[key], nullptr, nullptr, nullptr, value, attrs, nullptr};
  };
  add(kPath, path);
  VORN_TRY_AS(napi_value number, js_u32(env, lines.line_number(k)));
  add(kLineNumber, number);
  VORN_TRY_AS(napi_value text, js_string(env, lines.text(k)));
  add(kLine, text);
  if (const engine::LineList::Context* context = lines.context(k)) {
    if (!context->before.empty()) {
      VORN_TRY_AS(napi_value before, write_value(env, context->before));
      add(kContextBefore, before);
    }
    if (!context->after.empty()) {
      VORN_TRY_AS(napi_value after, write_value(env, context->after));
      add(kContextAfter, after);
    }
  }
  if (lines.truncated(k)) {
    VORN_TRY_AS(napi_value truncated, js_bool(env, true));
    add(kTruncated, truncated);
  }
  return create_object_with_properties(env, props, count);
}

// Grep answers run to millions of lines. Every call through Node-API costs,
// and so does every object the collector must move: a plain line record is
// made by a small script, in batches, from numbers and one string per file
// (shared with the search's own block of texts where the host allows), so
// that a million records take a few calls, not millions.
Res<napi_value> write_grep_answer(napi_env env, const engine::GrepAnswer& answer) {
  using engine::GrepMatch;
  VORN_TRY_AS(auto keys, record_keys<GrepMatch>(env));
  const size_t n = answer.record_count();
  VORN_TRY_AS(napi_value list, create_array(env, n));
  constexpr size_t kBatch = 65536;
  const bool content = answer.mode == engine::GrepOutputMode::Content;
  napi_value fill = nullptr;
  if (content && n > 0) {
    auto script = script_function(env, "grep.lineRecords", kLineRecordsScript);
    if (script) {
      fill = script.value();
    } else {
      // Every record is then made natively.
      bool pending = false;
      napi_value ignored;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
    }
  }
  // Per file of the answer its path, per block of texts its string: each made when first needed.
  napi_value paths = nullptr, texts = nullptr, meta = nullptr;
  std::unordered_map<const void*, uint32_t> text_index;
  uint32_t* meta_data = nullptr;
  if (fill) {
    VORN_TRY_AS(paths, create_array(env, answer.files.size()));
    VORN_TRY_AS(texts, create_array(env, 0));
    const size_t words = std::min(n, kBatch) * kMetaWords;
    void* data = nullptr;
    napi_value buffer;
    VORN_NAPI(napi_create_arraybuffer(env, words * sizeof(uint32_t), &data, &buffer), "Failed to create a buffer");
    VORN_NAPI(napi_create_typedarray(env, napi_uint32_array, words, buffer, 0, &meta), "Failed to create a buffer");
    meta_data = static_cast<uint32_t*>(data);
  }

  std::optional<HandleScope> scope;
  size_t index = 0;     // records in `list`
  size_t queued = 0;    // records of the batch in `meta`
  size_t in_batch = 0;  // records since the handle scope opened
  napi_value made = nullptr;
  uint32_t made_count = 0;
  auto flush = [&]() -> Done {
    if (queued == 0) return {};
    napi_value args[7];
    args[0] = list;
    VORN_TRY_AS(args[1], js_u32(env, static_cast<uint32_t>(index)));
    VORN_TRY_AS(args[2], js_u32(env, static_cast<uint32_t>(queued)));
    args[3] = meta;
    args[4] = texts;
    args[5] = paths;
    if (!made) {
      VORN_TRY_AS(made, create_array(env, 0));
    }
    args[6] = made;
    VORN_TRY_AS(napi_value undefined, js_undefined(env));
    VORN_NAPI(napi_call_function(env, undefined, fill, 7, args, nullptr), "Failed to write grep matches");
    index += queued;
    queued = 0;
    return {};
  };
  // Ends the batch (its records written, its handles let go) when full; true
  // when a new one began.
  auto next_batch = [&]() -> Res<bool> {
    if (scope && in_batch < kBatch) return false;
    VORN_TRY(flush());
    scope.reset();
    scope.emplace(HandleScope{env});
    VORN_NAPI(napi_open_handle_scope(env, &scope->scope), "Failed to open a handle scope");
    made = nullptr;
    made_count = 0;
    in_batch = 0;
    return true;
  };
  // A record made natively, in its place among the batch's.
  auto add_made = [&](napi_value item) -> Done {
    if (!fill) return set_element(env, list, static_cast<uint32_t>(index++), item);
    if (!made) {
      VORN_TRY_AS(made, create_array(env, 0));
    }
    VORN_TRY(set_element(env, made, made_count, item));
    uint32_t* m = meta_data + queued++ * kMetaWords;
    m[0] = 0xffffffffu;
    m[1] = made_count++;
    m[2] = m[3] = m[4] = 0;
    return {};
  };

  for (const engine::GrepAnswer::Shown& shown : answer.shown) {
    const engine::FileGrepResult& file = answer.files[shown.file];
    if (!content) {
      VORN_TRY(next_batch());
      ++in_batch;
      GrepMatch record;
      record.path = file.path;
      if (answer.mode == engine::GrepOutputMode::Count)
        record.match_count = static_cast<uint32_t>(std::min<uint64_t>(file.count, UINT32_MAX));
      VORN_TRY_AS(napi_value item, write_record_keyed<GrepMatch>(env, record, keys.data()));
      VORN_TRY(set_element(env, list, static_cast<uint32_t>(index++), item));
      continue;
    }
    const engine::LineList& lines = file.lines;
    const auto file_index = static_cast<uint32_t>(shown.file);
    napi_value path = nullptr;
    uint32_t text = 0;
    const void* text_of = nullptr;  // the block `text` stands for
    for (size_t k = shown.first; k < shown.end; ++k) {
      VORN_TRY_AS(bool fresh, next_batch());
      ++in_batch;
      if (fresh || !path) {
        VORN_TRY_AS(path, js_string(env, file.path));
        if (fill) VORN_TRY(set_element(env, paths, file_index, path));
      }
      const engine::LineList::Context* context = lines.context(k);
      const size_t start = lines.offset(k), end = start + lines.text(k).size();
      bool plain = fill && lines.ascii(k) && !lines.truncated(k) && end <= UINT32_MAX &&
                   (!context || (context->before.empty() && context->after.empty()));
      if (!plain) {
        VORN_TRY_AS(napi_value item, write_line_record(env, keys, path, lines, k));
        VORN_TRY(add_made(item));
        continue;
      }
      if (text_of != lines.block_id()) {
        auto [it, added] = text_index.try_emplace(lines.block_id(), static_cast<uint32_t>(text_index.size()));
        if (added) {
          VORN_TRY_AS(napi_value string, js_latin1_shared(env, lines.block_text(), lines.block()));
          VORN_TRY(set_element(env, texts, it->second, string));
        }
        text = it->second;
        text_of = lines.block_id();
      }
      uint32_t* m = meta_data + queued++ * kMetaWords;
      m[0] = file_index;
      m[1] = text;
      m[2] = static_cast<uint32_t>(start);
      m[3] = static_cast<uint32_t>(end);
      m[4] = lines.line_number(k);
    }
  }
  VORN_TRY(flush());
  scope.reset();
  VORN_TRY_AS(auto result_keys, record_keys<engine::GrepResult>(env));
  std::array<napi_value, record_field_count<engine::GrepResult>()> preset{};
  preset[0] = list;
  return write_record_keyed<engine::GrepResult>(env, answer.totals, result_keys.data(), preset.data());
}

// Listings run to 100,000 entries. Each path becomes a string here; kinds,
// times and sizes go over in typed arrays (NaN for an absent time or size),
// and a compiled loop turns them into the records in place: an object
// literal costs a fraction of an object built with Node-API calls.
// Builds the match records from parallel arrays. The paths come either as
// the strings of `list`, or cut from `text`, which holds the ASCII ones
// joined, at the ends given in `ends`; an end of 0xffffffff takes the next
// string of `made` instead (a path that is not ASCII). Cutting one string
// apart here is cheaper than making each path a string through the API.
constexpr const char* kGlobMatchesScript = R"JS((function (list, text, ends, made, kinds, mtimes, sizes) {
  'use strict';
  const n = kinds.length;
  let start = 0;
  let next = 0;
  for (let i = 0; i < n; i++) {
    let path;
    if (ends === null) {
      path = list[i];
    } else {
      const end = ends[i];
      if (end === 0xffffffff) {
        path = made[next++];
      } else {
        path = text.substring(start, end);
        start = end;
      }
    }
    const fileType = kinds[i], mtime = mtimes[i], size = sizes[i];
    if (mtime === mtime) {
      list[i] = size === size ? { path, fileType, mtime, size } : { path, fileType, mtime };
    } else {
      list[i] = size === size ? { path, fileType, size } : { path, fileType };
    }
  }
  return list;
}))JS";

// Paths joined into one string up to this many bytes; a larger list makes a
// string per path.
constexpr size_t kJoinedPathsLimit = size_t{64} << 20;

Res<napi_value> write_glob_matches(napi_env env, const std::vector<engine::GlobMatch>& matches) {
  const size_t n = matches.size();
  void* kinds_data = nullptr;
  void* mtimes_data = nullptr;
  void* sizes_data = nullptr;
  VORN_TRY_AS(napi_value kinds, create_typed_array(env, napi_int32_array, n, sizeof(int32_t), &kinds_data));
  VORN_TRY_AS(napi_value mtimes, create_typed_array(env, napi_float64_array, n, sizeof(double), &mtimes_data));
  VORN_TRY_AS(napi_value sizes, create_typed_array(env, napi_float64_array, n, sizeof(double), &sizes_data));
  auto* kind_out = static_cast<int32_t*>(kinds_data);
  auto* mtime_out = static_cast<double*>(mtimes_data);
  auto* size_out = static_cast<double*>(sizes_data);
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const engine::GlobMatch& m = matches[i];
    kind_out[i] = static_cast<int32_t>(m.file_type);
    // A NaN time or size cannot come from the file system.
    mtime_out[i] = m.mtime.value_or(kAbsent);
    size_out[i] = m.size.value_or(kAbsent);
    total += m.path.size();
  }

  napi_value list, text, ends, made;
  if (total <= kJoinedPathsLimit) {
    VORN_TRY_AS(list, create_array(env, 0));
    VORN_TRY_AS(made, create_array(env, 0));
    void* ends_data = nullptr;
    VORN_TRY_AS(ends, create_typed_array(env, napi_uint32_array, n, sizeof(uint32_t), &ends_data));
    auto* end_out = static_cast<uint32_t*>(ends_data);
    std::string joined;
    joined.reserve(total);
    uint32_t made_count = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string& path = matches[i].path;
      if (base::utf8::is_ascii(path)) {
        joined += path;
        end_out[i] = static_cast<uint32_t>(joined.size());
        continue;
      }
      end_out[i] = 0xffffffff;
      napi_handle_scope scope;
      VORN_NAPI(napi_open_handle_scope(env, &scope), "Failed to open a handle scope");
      struct Close {
        napi_env env;
        napi_handle_scope scope;
        ~Close() { napi_close_handle_scope(env, scope); }
      } close{env, scope};
      VORN_TRY_AS(napi_value value, js_string(env, path));
      VORN_TRY(set_element(env, made, made_count++, value));
    }
    VORN_TRY_AS(text, js_ascii(env, joined));
  } else {
    VORN_TRY_AS(list, create_array(env, n));
    VORN_TRY_AS(text, js_null(env));
    ends = made = text;
    constexpr size_t kBatch = 4096;
    for (size_t start = 0; start < n; start += kBatch) {
      napi_handle_scope scope;
      VORN_NAPI(napi_open_handle_scope(env, &scope), "Failed to open a handle scope");
      struct Close {
        napi_env env;
        napi_handle_scope scope;
        ~Close() { napi_close_handle_scope(env, scope); }
      } close{env, scope};
      for (size_t i = start; i < std::min(n, start + kBatch); ++i) {
        const std::string& path = matches[i].path;
        napi_value value;
        if (base::utf8::is_ascii(path)) {
          VORN_TRY_AS(value, js_ascii(env, path));
        } else {
          VORN_TRY_AS(value, js_string(env, path));
        }
        VORN_TRY(set_element(env, list, static_cast<uint32_t>(i), value));
      }
    }
  }
  VORN_TRY_AS(napi_value fill, script_function(env, "globMatches", kGlobMatchesScript));
  napi_value args[] = {list, text, ends, made, kinds, mtimes, sizes};
  napi_value undefined;
  VORN_NAPI(napi_get_undefined(env, &undefined), "Failed to create napi undefined value");
  napi_value out;
  VORN_NAPI(napi_call_function(env, undefined, fill, 7, args, &out), "Failed to build the result list");
  return out;
}

Res<napi_value> write_glob_result(napi_env env, const engine::GlobResult& result) {
  VORN_TRY_AS(auto keys, record_keys<engine::GlobResult>(env));
  std::array<napi_value, record_field_count<engine::GlobResult>()> preset{};
  VORN_TRY_AS(preset[0], write_glob_matches(env, result.matches));
  return write_record_keyed<engine::GlobResult>(env, result, keys.data(), preset.data());
}

Res<napi_value> write_list_workspace_result(napi_env env, const engine::ListWorkspaceResult& result) {
  VORN_TRY_AS(auto keys, record_keys<engine::ListWorkspaceResult>(env));
  std::array<napi_value, record_field_count<engine::ListWorkspaceResult>()> preset{};
  VORN_TRY_AS(preset[0], write_glob_matches(env, result.entries));
  return write_record_keyed<engine::ListWorkspaceResult>(env, result, keys.data(), preset.data());
}

Res<napi_value> grep_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  VORN_TRY_AS(auto options, read_record<engine::GrepOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "GrepOptions.path"));
  VORN_TRY_AS(auto stream, make_optional_stream<engine::GrepMatch>(env, args[1]));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::GrepAnswer>(
      env, "grep", std::move(token),
      [options = std::move(options), sink = stream.sink()](const AbortToken& t) mutable {
        auto r = lift(service::grep(options, sink, t));
        sink = nullptr;  // no call can follow the end of the work
        return r;
      },
      &write_grep_answer);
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

// Whether a string holds a literal, searched where the string lies. The
// method is taken when the helper is first compiled.
constexpr const char* kIncludesScript = R"JS((() => {
  'use strict';
  const includes = String.prototype.includes, apply = Reflect.apply;
  return (text, literal) => apply(includes, text, [literal]);
})())JS";

Res<napi_value> has_match_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(4);
  VORN_TRY_AS(napi_valuetype content_type, type_of(env, args[0]));
  TextOrBytes content;
  if (content_type != napi_string) {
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
  VORN_TRY_AS(auto test, lift(service::prepare_has_match(pattern_text, ignore_case.value_or(false),
                                                         multiline.value_or(false))));
  if (content_type != napi_string) {
    auto [data, size] = content_bytes(content);
    return js_bool(env, service::has_match(data, size, test));
  }
  if (!test.literals.empty()) {
    // A plain literal is looked for in the string itself: no copy, and the
    // search stops at the first hit.
    VORN_TRY_AS(napi_value includes, script_function(env, "includes", kIncludesScript));
    napi_value undefined;
    VORN_NAPI(napi_get_undefined(env, &undefined), "Failed to create napi undefined value");
    for (const std::string& literal : test.literals) {
      VORN_TRY_AS(napi_value needle, js_string(env, literal));
      napi_value call_args[] = {args[0], needle};
      napi_value found;
      VORN_NAPI(napi_call_function(env, undefined, includes, 2, call_args, &found), "Failed to search the text");
      VORN_TRY_AS(bool hit, read_bool(env, found));
      if (hit) return js_bool(env, true);
    }
    return js_bool(env, false);
  }
  // Otherwise the text is converted once into a reused buffer, never measured
  // first nor copied again.
  VORN_TRY_AS(std::string_view text, read_string_view(env, args[0]));
  return js_bool(env, service::has_match(reinterpret_cast<const uint8_t*>(text.data()), text.size(), test));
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
      },
      &write_glob_result);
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
      [options = std::move(options)](const AbortToken& t) { return lift(service::list_workspace(options, t)); },
      &write_list_workspace_result);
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
