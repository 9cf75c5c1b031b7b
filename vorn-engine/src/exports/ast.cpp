// Glue of code search, summaries, highlighting and token counting: astGrep,
// astEdit, summarizeCode, blockRangeAt, supportsLanguage,
// getSupportedLanguages, highlightCode, countTokens.
//
// Each service receives the native option record (absent fields stay absent,
// except the `limit`/`offset` defaults astGrep applies here) and, for
// astGrep/astEdit, the call's AbortToken (from `timeoutMs` and `signal`).
// A failure's text rejects the promise (blocking exports) or is thrown
// (synchronous ones) with code GenericFailure.
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "vorn-ast/ast_search.hpp"
#include "vorn-ast/summary.hpp"
#include "vorn-text/highlight.hpp"
#include "vorn-text/tokens.hpp"

namespace vorn::exports {

namespace service {

base::Result<engine::AstFindResult> ast_grep(const engine::AstFindOptions& options, const AbortToken& token) {
  return ast::run_ast_grep(options, token);
}
base::Result<engine::AstReplaceResult> ast_edit(const engine::AstReplaceOptions& options, const AbortToken& token) {
  return ast::run_ast_edit(options, token);
}
base::Result<engine::SummaryResult> summarize_code(const engine::SummaryOptions& options) {
  return ast::summarize_source(options);
}
// No block: an empty optional (written as null).
base::Result<std::optional<engine::BlockRange>> block_range_at(const engine::BlockRangeOptions& options) {
  return ast::find_block_range(options);
}
base::Result<bool> supports_language(const std::string& name) { return engine::highlight::supports_language(name); }
base::Result<engine::StringList> supported_languages() {
  return engine::highlight::supported_languages();
}
base::Result<std::string> highlight_code(const std::string& code, const std::optional<std::string>& lang,
                                         const engine::HighlightColors& colors) {
  engine::highlight::Colors slots = {colors.comment, colors.keyword,     colors.function,
                                     colors.variable, colors.string,     colors.number,
                                     colors.type,     colors.operator_,  colors.punctuation,
                                     colors.inserted.value_or(""), colors.deleted.value_or("")};
  return engine::highlight::highlight_code(code, lang, slots);
}
base::Result<double> count_tokens(const engine::TokenInput& input, engine::Encoding encoding) {
  auto vocabulary = encoding == engine::Encoding::Cl100kBase ? engine::tokens::Vocabulary::Cl100kBase
                                                             : engine::tokens::Vocabulary::O200kBase;
  auto n = input.is_list ? engine::tokens::count_all(vocabulary, input.texts)
                         : engine::tokens::count(vocabulary, input.text);
  if (!n) return base::err(n.error());
  return static_cast<double>(*n);
}

}  // namespace service

namespace {

Res<napi_value> ast_grep_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto options, read_record<engine::AstFindOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "AstFindOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  options.offset = options.offset.value_or(0);
  options.limit = options.limit ? std::max<uint32_t>(*options.limit, 1) : 50;
  options.context.reset();  // read and checked, but it has no effect on the search
  return queue_blocking<engine::AstFindResult>(
      env, "ast_grep", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::ast_grep(options, t)); });
}

Res<napi_value> ast_edit_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto options, read_record<engine::AstReplaceOptions>(env, args[0]));
  VORN_TRY(check_no_nul(options.path, "AstReplaceOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::AstReplaceResult>(
      env, "ast_edit", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::ast_edit(options, t)); });
}

Res<napi_value> summarize_code_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto options, read_record<engine::SummaryOptions>(env, args[0]));
  VORN_TRY_AS(auto result, lift(service::summarize_code(options)));
  return write_record(env, result);
}

Res<napi_value> block_range_at_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(auto options, read_record<engine::BlockRangeOptions>(env, args[0]));
  VORN_TRY_AS(auto range, lift(service::block_range_at(options)));
  return write_value(env, range);
}

Res<napi_value> supports_language_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(1);
  VORN_TRY_AS(std::string name, read_string(env, args[0]));
  VORN_TRY_AS(bool yes, lift(service::supports_language(name)));
  return js_bool(env, yes);
}

Res<napi_value> get_supported_languages_body(napi_env env, napi_callback_info) {
  VORN_TRY_AS(auto names, lift(service::supported_languages()));
  return write_value(env, names);
}

Res<napi_value> highlight_code_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(3);
  VORN_TRY_AS(std::string code, read_string(env, args[0]));
  VORN_TRY_AS(auto lang, read_optional_argument<std::string>(env, args[1], read_string));
  VORN_TRY_AS(auto colors, read_record<engine::HighlightColors>(env, args[2]));
  VORN_TRY_AS(std::string out, lift(service::highlight_code(code, lang, colors)));
  return js_string(env, out);
}

Res<napi_value> count_tokens_body(napi_env env, napi_callback_info info) {
  VORN_ARGS(2);
  engine::TokenInput input;
  VORN_TRY_AS(napi_valuetype t, type_of(env, args[0]));
  bool is_array = false;
  napi_is_array(env, args[0], &is_array);
  if (t == napi_string) {
    VORN_TRY_AS(input.text, read_string(env, args[0]));
  } else if (is_array) {
    input.is_list = true;
    VORN_TRY_AS(input.texts, read_string_list(env, args[0]));
  } else {
    return js_fail(napi_invalid_arg, "Value is none of these types `String`, `Array<T>`, ");
  }
  VORN_TRY_AS(auto encoding,
              read_optional_argument<engine::Encoding>(env, args[1], read_enum<engine::Encoding>));
  VORN_TRY_AS(double count, lift(service::count_tokens(input, encoding.value_or(engine::Encoding::O200kBase))));
  return js_f64(env, count);
}

}  // namespace

napi_value ast_grep(napi_env env, napi_callback_info info) { return js_callback<ast_grep_body>(env, info); }
napi_value ast_edit(napi_env env, napi_callback_info info) { return js_callback<ast_edit_body>(env, info); }
napi_value summarize_code(napi_env env, napi_callback_info info) { return js_callback<summarize_code_body>(env, info); }
napi_value block_range_at(napi_env env, napi_callback_info info) { return js_callback<block_range_at_body>(env, info); }
napi_value supports_language(napi_env env, napi_callback_info info) {
  return js_callback<supports_language_body>(env, info);
}
napi_value get_supported_languages(napi_env env, napi_callback_info info) {
  return js_callback<get_supported_languages_body>(env, info);
}
napi_value highlight_code(napi_env env, napi_callback_info info) { return js_callback<highlight_code_body>(env, info); }
napi_value count_tokens(napi_env env, napi_callback_info info) { return js_callback<count_tokens_body>(env, info); }

}  // namespace vorn::exports
