// Glue of code search, summaries, highlighting and token counting: astGrep,
// astEdit, summarizeCode, blockRangeAt, supportsLanguage,
// getSupportedLanguages, highlightCode, countTokens.
//
// Each service receives the native option record (absent fields stay absent,
// except the `limit`/`offset` defaults astGrep applies here) and, for
// astGrep/astEdit, the call's AbortToken (from `timeoutMs` and `signal`).
// A failure's text rejects the promise (blocking exports) or is thrown
// (synchronous ones) with code GenericFailure.
#include <cstring>
#include <unordered_map>

#include "base/utf8.hpp"
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "vorn-ast/ast_search.hpp"
#include "vorn-ast/summary.hpp"
#include "vorn-text/highlight.hpp"
#include "vorn-text/tokens.hpp"

namespace vorn::exports {

namespace service {

// The functions in this namespace take and return native values and touch no napi handles, so the
// bodies below can run them from a queued task as well as inline.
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
base::Result<bool> supports_language(const std::string& name) { return vorn::text::highlight::supports_language(name); }
base::Result<engine::StringList> supported_languages() {
  return vorn::text::highlight::supported_languages();
}
base::Result<std::string> highlight_code(const std::string& code, const std::optional<std::string>& lang,
                                         const engine::HighlightColors& colors) {
  // The slots are filled by position, so their order has to follow the fields of Colors. The last
  // two colours are optional and go in as empty strings when absent.
  vorn::text::highlight::Colors slots = {colors.comment, colors.keyword,     colors.function,
                                     colors.variable, colors.string,     colors.number,
                                     colors.type,     colors.operator_,  colors.punctuation,
                                     colors.inserted.value_or(""), colors.deleted.value_or("")};
  return vorn::text::highlight::highlight_code(code, lang, slots);
}
base::Result<double> count_tokens(const engine::TokenInput& input, engine::Encoding encoding) {
  // Any encoding other than Cl100kBase selects the O200kBase vocabulary.
  auto vocabulary = encoding == engine::Encoding::Cl100kBase ? vorn::text::tokens::Vocabulary::Cl100kBase
                                                             : vorn::text::tokens::Vocabulary::O200kBase;
  // is_list decides which field of the input is read; the other one is ignored.
  auto n = input.is_list ? vorn::text::tokens::count_all(vocabulary, input.texts)
                         : vorn::text::tokens::count(vocabulary, input.text);
  if (!n) return base::err(n.error());
  return static_cast<double>(*n);
}

}  // namespace service

namespace {

// Reads and checks the arguments here, then hands the search to queue_blocking with options that
// the task owns.
Res<napi_value> ast_grep_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.record<engine::AstFindOptions>(0));
  VORN_TRY(check_no_nul(options.path, "AstFindOptions.path"));
  // The token is built from the timeout and the signal, so this has to come before the signal is
  // reset and the options are moved away.
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  // The token stands for the signal from here on; clearing it keeps the JavaScript signal out of
  // the lambda that takes the options.
  options.signal.reset();
  options.offset = options.offset.value_or(0);
  // An absent limit becomes 50 and a limit of 0 becomes 1; a limit of 7 stays 7.
  options.limit = options.limit ? std::max<uint32_t>(*options.limit, 1) : 50;
  options.context.reset();  // read and checked, but it has no effect on the search
  return queue_blocking<engine::AstFindResult>(
      env, "ast_grep", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::ast_grep(options, t)); });
}

// Each change's `before` and `after` are pieces of a few shared texts (a file's text, a
// template, a re-indented copy). Nested matches make the sum of their lengths grow with the
// square of the file, so the texts become JavaScript strings once each, and the changes'
// strings are cut from them and joined by the host (sliced and joined strings share the
// characters), instead of each being copied in.
constexpr const char* kPieceTextsScript = R"JS((function (texts, pieces, counts) {
  'use strict';
  const n = counts.length;
  const out = new Array(n);
  let p = 0;
  for (let i = 0; i < n; i++) {
    let s = '';
    for (let k = counts[i]; k > 0; k--, p += 3) s += texts[pieces[p]].substring(pieces[p + 1], pieces[p + 2]);
    out[i] = s;
  }
  return out;
}))JS";

// A shared text as one JavaScript string, with what turns its byte offsets into UTF-16 ones.
struct PieceOwner {
  uint32_t index = 0;  // in the `texts` array
  bool valid = false;  // UTF-8 that the host decodes character for character
  bool ascii = false;
  std::vector<uint32_t> marks;  // UTF-16 length of the first k * kMarkBytes bytes

  // A mark per 256 bytes keeps the index small, while a lookup has at most 255 bytes left to
  // count.
  static constexpr uint32_t kMarkBytes = 256;
  // Counts UTF-16 units by lead bytes: continuation bytes add 0, other bytes add 1, and the lead
  // of a four-byte character adds 2 for its surrogate pair. So C3 A9 gives 1 and F0 9F 98 80 gives
  // 2. The bytes must be valid UTF-8.
  static uint32_t units(std::string_view bytes) {
    uint32_t n = 0;
    for (unsigned char b : bytes) n += ((b & 0xC0) != 0x80) + (b >= 0xF0);
    return n;
  }
  void index_text(std::string_view text) {
    marks.reserve(text.size() / kMarkBytes + 1);
    uint32_t n = 0;
    // The bound includes text.size(), so a text of 512 bytes gets marks at 0, 256 and 512 and a
    // lookup of its end finds marks[2]. A block may cut a character in two; the sums still hold
    // because the character is counted where its lead byte is.
    for (size_t at = 0; at <= text.size(); at += kMarkBytes) {
      marks.push_back(n);
      n += units(text.substr(at, kMarkBytes));
    }
  }
  // The UTF-16 offset of a byte offset that starts a character (or ends the text).
  uint32_t utf16(std::string_view text, uint32_t offset) const {
    // In ASCII a byte is one unit, which is why no marks are built for such a text.
    if (ascii) return offset;
    const uint32_t block = offset / kMarkBytes;
    // Offset 600 lies in block 2: marks[2] covers the first 512 bytes and the remaining 88 are
    // counted here.
    return marks[block] + units(text.substr(size_t{block} * kMarkBytes, offset - size_t{block} * kMarkBytes));
  }
};

// The end of the text counts as a start, because a piece may end there.
bool starts_char(std::string_view text, uint32_t offset) {
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// Builds the JavaScript result in two passes. The first turns the before and after texts of all
// changes into shared strings plus flat number arrays and lets the script cut and join them; the
// second writes the records around the finished strings.
Res<napi_value> write_ast_edit_result(napi_env env, const engine::AstReplaceResult& result) {
  // Keyed by address, so pieces of one owner share one string and one index. The result keeps the
  // owners alive during the call, so an address cannot come to mean another text.
  std::unordered_map<const std::string*, PieceOwner> owners;
  std::vector<napi_value> texts;
  std::vector<uint32_t> pieces, counts;
  auto add_text = [&](const engine::PieceText& t) -> Done {
    bool direct = true;
    for (const engine::TextPiece& p : t.pieces) {
      // A fresh entry means the first piece of this owner; later pieces reuse its checks and its
      // string.
      auto [it, fresh] = owners.try_emplace(p.owner.get());
      PieceOwner& o = it->second;
      if (fresh) {
        // validate returns something that tests true on bad bytes, hence the negation.
        o.valid = !base::utf8::validate(*p.owner);
        if (o.valid) {
          o.ascii = base::utf8::is_ascii(*p.owner);
          if (!o.ascii) o.index_text(*p.owner);
          // Taken before the push below, so it is the position the string is about to get.
          o.index = static_cast<uint32_t>(texts.size());
          VORN_TRY_AS(napi_value js, js_shared_text(env, p.owner));
          texts.push_back(js);
        }
      }
      // A single bad owner, or a cut inside a character, sends the whole text down the copying
      // path: its pieces could not be given as UTF-16 offsets.
      if (!o.valid || !starts_char(*p.owner, p.start) || !starts_char(*p.owner, p.end)) direct = false;
    }
    if (!direct) {
      // Bytes the host would decode differently in pieces than whole: made as one string.
      VORN_TRY_AS(napi_value js, js_string(env, t.str()));
      size_t length = 0;
      // With a null buffer the call just reports the length, in UTF-16 units, without copying.
      VORN_NAPI(napi_get_value_string_utf16(env, js, nullptr, 0, &length), "Failed to read a string's length");
      // The copied text is recorded as one piece that spans its own string, so the script needs no
      // second case.
      pieces.insert(pieces.end(), {static_cast<uint32_t>(texts.size()), 0, static_cast<uint32_t>(length)});
      texts.push_back(js);
      counts.push_back(1);
      return {};
    }
    for (const engine::TextPiece& p : t.pieces) {
      const PieceOwner& o = owners[p.owner.get()];
      // Three numbers per piece, which is the step of 3 in the script. For the text "a=é;" the
      // bytes 2 to 4 become the units 2 to 3.
      pieces.insert(pieces.end(), {o.index, o.utf16(*p.owner, p.start), o.utf16(*p.owner, p.end)});
    }
    // A text without pieces gets a count of 0, and the script makes an empty string of it while
    // consuming no numbers.
    counts.push_back(static_cast<uint32_t>(t.pieces.size()));
    return {};
  };
  // Before and then after, for each change: the reading loop below relies on this order.
  for (const engine::AstReplaceChange& c : result.changes) {
    VORN_TRY(add_text(c.before));
    VORN_TRY(add_text(c.after));
  }
  VORN_TRY_AS(napi_value text_list, create_array(env, texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) VORN_TRY(set_element(env, text_list, static_cast<uint32_t>(i), texts[i]));
  void* data = nullptr;
  VORN_TRY_AS(napi_value piece_list, create_typed_array(env, napi_uint32_array, pieces.size(), 4, &data));
  // The guard matters because data() of an empty vector may be null, which memcpy must not be
  // given.
  if (!pieces.empty()) std::memcpy(data, pieces.data(), pieces.size() * 4);
  // `data` is reused for the second array, so the first one has to be filled before this line.
  VORN_TRY_AS(napi_value count_list, create_typed_array(env, napi_uint32_array, counts.size(), 4, &data));
  if (!counts.empty()) std::memcpy(data, counts.data(), counts.size() * 4);
  VORN_TRY_AS(napi_value build, script_function(env, "astEditTexts", kPieceTextsScript));
  napi_value args[] = {text_list, piece_list, count_list};
  napi_value undefined;
  VORN_NAPI(napi_get_undefined(env, &undefined), "Failed to create napi undefined value");
  napi_value made;
  VORN_NAPI(napi_call_function(env, undefined, build, 3, args, &made), "Failed to build the change texts");

  // The keys are made once and shared by all the change records.
  VORN_TRY_AS(auto keys, record_keys<engine::AstReplaceChange>(env));
  VORN_TRY_AS(napi_value list, create_array(env, result.changes.size()));
  // Slots go by field position in AstReplaceChange: 1 takes the before text and 2 the after text,
  // and the others stay null. Moving a field in that record means changing these numbers.
  std::array<napi_value, record_field_count<engine::AstReplaceChange>()> preset{};
  for (size_t i = 0; i < result.changes.size(); ++i) {
    // Change i owns the elements 2i and 2i + 1, so change 1 reads 2 and 3.
    VORN_NAPI(napi_get_element(env, made, static_cast<uint32_t>(2 * i), &preset[1]), "Failed to read a change text");
    VORN_NAPI(napi_get_element(env, made, static_cast<uint32_t>(2 * i + 1), &preset[2]), "Failed to read a change text");
    VORN_TRY_AS(napi_value el, write_record_keyed<engine::AstReplaceChange>(env, result.changes[i], keys.data(),
                                                                            preset.data()));
    VORN_TRY(set_element(env, list, static_cast<uint32_t>(i), el));
  }
  VORN_TRY_AS(auto result_keys, record_keys<engine::AstReplaceResult>(env));
  std::array<napi_value, record_field_count<engine::AstReplaceResult>()> result_preset{};
  // Slot 0 takes the list of changes just built, again by field position.
  result_preset[0] = list;
  return write_record_keyed<engine::AstReplaceResult>(env, result, result_keys.data(), result_preset.data());
}

// Follows the same steps as ast_grep_body, but fills in no defaults, so absent limits reach the
// edit as absent. It also passes its own result writer.
Res<napi_value> ast_edit_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.record<engine::AstReplaceOptions>(0));
  VORN_TRY(check_no_nul(options.path, "AstReplaceOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  // Done after the token is made and before the options move into the task, for the same reason as
  // in ast_grep_body.
  options.signal.reset();
  return queue_blocking<engine::AstReplaceResult>(
      env, "ast_edit", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::ast_edit(options, t)); },
      &write_ast_edit_result);
}

// Works inline and returns the record itself; there is no token, so a long summary cannot be
// cancelled from here.
Res<napi_value> summarize_code_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.record<engine::SummaryOptions>(0));
  VORN_TRY_AS(auto result, lift(service::summarize_code(options)));
  return write_record(env, result);
}

Res<napi_value> block_range_at_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.record<engine::BlockRangeOptions>(0));
  // Two layers come back: a failure leaves through the macro, while "no block" is a success that
  // holds an empty optional.
  VORN_TRY_AS(auto range, lift(service::block_range_at(options)));
  return write_value(env, range);
}

Res<napi_value> supports_language_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("name");
  VORN_TRY_AS(std::string name, args.read<std::string>(0));
  VORN_TRY_AS(bool yes, lift(service::supports_language(name)));
  return js_bool(env, yes);
}

Res<napi_value> get_supported_languages_body(napi_env env, napi_callback_info) {
  VORN_TRY_AS(auto names, lift(service::supported_languages()));
  return write_value(env, names);
}

Res<napi_value> highlight_code_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("code", "lang", "colors");
  VORN_TRY_AS(std::string code, args.read<std::string>(0));
  // The language may be left out; the empty optional is passed on for the highlighter to deal
  // with.
  VORN_TRY_AS(auto lang, args.optional<std::string>(1));
  VORN_TRY_AS(auto colors, args.record<engine::HighlightColors>(2));
  VORN_TRY_AS(std::string out, lift(service::highlight_code(code, lang, colors)));
  return js_string(env, out);
}

Res<napi_value> count_tokens_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("input", "encoding");
  engine::TokenInput input;
  VORN_TRY_AS(napi_valuetype t, args.with(0, type_of));
  // Starts as false, so if the check does not set it, the value falls through to the type error
  // below.
  bool is_array = false;
  napi_is_array(env, args[0], &is_array);
  if (t == napi_string) {
    VORN_TRY_AS(input.text, args.read<std::string>(0));
  } else if (is_array) {
    // Tells count_tokens to read `texts` instead of `text`.
    input.is_list = true;
    VORN_TRY_AS(input.texts, args.read<engine::StringList>(0));
  } else {
    // Neither a string nor an array: the failure is labelled with argument 0, and the encoding is
    // not looked at.
    return args.label(0, Res<napi_value>(js_fail(napi_invalid_arg, "Value is none of these types `String`, `Array<T>`, ")));
  }
  VORN_TRY_AS(auto encoding, args.optional<engine::Encoding>(1));
  // O200kBase is the default when no encoding is given.
  VORN_TRY_AS(double count, lift(service::count_tokens(input, encoding.value_or(engine::Encoding::O200kBase))));
  return js_f64(env, count);
}

}  // namespace

// The exported functions keep the plain napi callback signature; js_callback takes the body as a
// template argument and turns its Res into what napi expects.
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
