#include "tolv-core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/lru.hpp"
#include "base/utf8.hpp"
#include "tolv-core/wide_classes.hpp"

namespace tolv {
namespace {

constexpr size_t kCacheCapacity = 64;
// Negated extended globs check each candidate with a nested match (see
// negation_callout); this bounds the nested matches of one outer match so
// that nesting cannot multiply the match limit into a hang.
constexpr uint64_t kCalloutBudget = 200'000;

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Text that is not UTF-8 is matched byte by byte, and so is a start inside
// a character, which only a text that is not UTF-8 leads to.
bool is_utf_error(int rc) {
  return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) || rc == PCRE2_ERROR_BADUTFOFFSET;
}

class PcreRegex;

// What the negation callout needs to know about the match that called it.
struct CalloutFrame {
  const PcreRegex* regex = nullptr;
  bool byte_mode = false;
};

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// What one nesting level of matching owns: a callout runs a nested match
// while the outer one is suspended, and the two must not share a match
// context, match data or JIT stack.
struct MatchLevel {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  MatchDataPtr data;
  uint32_t data_pairs = 0;
  CalloutFrame frame;
  MatchLevel() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kRegexMatchLimit);
    pcre2_set_depth_limit(context, kRegexMatchLimit);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchLevel() {
    pcre2_match_context_free(context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
  MatchLevel(const MatchLevel&) = delete;
  MatchLevel& operator=(const MatchLevel&) = delete;
};

// Per-thread matching state: one level per nesting depth and the budget of
// nested matches of the outermost one.
struct ThreadMatchState {
  std::deque<MatchLevel> levels;  // stays in place while nested levels are added
  size_t depth = 0;
  uint64_t callouts = 0;
};

ThreadMatchState& match_state() {
  thread_local ThreadMatchState state;
  return state;
}

int negation_callout(pcre2_callout_block* block, void* data);

// Enters one nesting level for the duration of a match.
class MatchScope {
 public:
  MatchScope(const PcreRegex* regex, bool byte_mode) : state_(match_state()) {
    if (state_.depth == 0) state_.callouts = 0;
    if (state_.levels.size() <= state_.depth) state_.levels.emplace_back();
    level_ = &state_.levels[state_.depth];
    level_->frame.regex = regex;
    level_->frame.byte_mode = byte_mode;
    pcre2_set_callout(level_->context, negation_callout, &level_->frame);
    ++state_.depth;
  }
  ~MatchScope() {
    if (large_jit_stack_) {
      pcre2_jit_stack_assign(level_->context, nullptr, level_->jit_stack);
      pcre2_jit_stack_free(large_jit_stack_);
    }
    --state_.depth;
  }
  MatchScope(const MatchScope&) = delete;
  MatchScope& operator=(const MatchScope&) = delete;
  pcre2_match_context* context() const { return level_->context; }
  // A deep match (a repeated group over a long text) can need more stack
  // than the level keeps: it runs once more on a stack sized by the text,
  // which lives only for that match.
  bool use_larger_jit_stack(size_t text_size) {
    constexpr size_t kMin = size_t{16} << 20, kMax = size_t{128} << 20;
    size_t want = std::clamp(text_size * 128, kMin, kMax);
    large_jit_stack_ = pcre2_jit_stack_create(64 * 1024, want, nullptr);
    if (!large_jit_stack_) return false;
    pcre2_jit_stack_assign(level_->context, nullptr, large_jit_stack_);
    return true;
  }
  // Match data with room for at least `pairs` offset pairs, reused.
  pcre2_match_data* data(uint32_t pairs) {
    pairs = std::max<uint32_t>(pairs, 16);
    if (level_->data_pairs < pairs) {
      level_->data.reset(pcre2_match_data_create(pairs, nullptr));
      level_->data_pairs = pairs;
    }
    return level_->data.get();
  }

 private:
  ThreadMatchState& state_;
  MatchLevel* level_ = nullptr;
  pcre2_jit_stack* large_jit_stack_ = nullptr;
};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

class PcreRegex final : public Regex {
 public:
  PcreRegex(std::string source, bool case_insensitive, bool bytes)
      : source_(std::move(source)), ci_(case_insensitive), bytes_only_(bytes) {}

  // Compiles the character-wise form; texts that are not valid UTF-8 get
  // a byte-wise form on first use. An expression that is not valid UTF-8
  // itself, or one meant for bytes, only has the byte-wise form.
  Result<void> compile() {
    callouts_ = source_.find("(?C`!") != std::string::npos;
    int code = 0;
    auto utf = bytes_only_ ? CodePtr() : compile_one(true, code);
    if (utf) {
      utf_ = std::move(utf);
      pcre2_pattern_info(utf_.get(), PCRE2_INFO_CAPTURECOUNT, &groups_);
      return compile_negations(utf_.get());
    }
    if (bytes_only_ || (code >= PCRE2_ERROR_UTF8_ERR21 && code <= PCRE2_ERROR_UTF8_ERR1)) {
      auto bytes = compile_one(false, code);
      if (bytes) {
        bytes_ = std::move(bytes);
        pcre2_pattern_info(bytes_.get(), PCRE2_INFO_CAPTURECOUNT, &groups_);
        std::call_once(bytes_once_, [] {});
        return compile_negations(bytes_.get());
      }
    }
    return fail(Error::with_text(ErrorKind::InvalidRegexError, pcre_error_text(code), source_));
  }

  // Compiles, once, the expression of every negation callout.
  Result<void> compile_negations(const pcre2_code* code) {
    if (!callouts_) return {};
    std::optional<Error> error;
    struct Walk {
      PcreRegex* self;
      std::optional<Error>* error;
    } walk{this, &error};
    pcre2_callout_enumerate(
        code,
        [](pcre2_callout_enumerate_block* block, void* data) -> int {
          auto* w = static_cast<Walk*>(data);
          if (!block->callout_string || block->callout_string_length == 0 || block->callout_string[0] != '!') return 0;
          std::string_view inner(reinterpret_cast<const char*>(block->callout_string) + 1,
                                 block->callout_string_length - 1);
          auto re = compile_regex_cached(inner, w->self->ci_, false, w->self->bytes_only_);
          if (!re) {
            *w->error = re.error();
            return 1;
          }
          w->self->negations_.emplace_back(block->callout_string_offset,
                                           std::static_pointer_cast<const PcreRegex>(*re));
          return 0;
        },
        &walk);
    if (error) return fail(*error);
    return {};
  }

  Result<bool> is_match(std::string_view text, TextUtf8 utf8) const override {
    auto m = run(text, 0, 0, false, utf8);
    if (!m) return fail(m.error());
    return m->has_value();
  }

  Result<std::optional<RegexMatch>> find(std::string_view text, size_t start, TextUtf8 utf8) const override {
    return run(text, start, 0, true, utf8);
  }

  size_t group_count() const override { return groups_; }
  bool uses_callouts() const override { return callouts_; }

  Result<std::optional<size_t>> match_end_at(std::string_view text, size_t start, bool longest,
                                             TextUtf8 utf8) const override {
    auto m = dfa_find(text, start, true, longest, utf8);
    if (!m) return fail(m.error());
    if (!*m) return std::optional<size_t>{};
    return std::optional<size_t>{(*m)->second};
  }

  Result<std::optional<std::pair<size_t, size_t>>> dfa_find(std::string_view text, size_t start, bool anchored,
                                                            bool longest, TextUtf8 utf8) const override {
    using Span = std::optional<std::pair<size_t, size_t>>;
    if (start > text.size()) return Span{};
    int workspace_size = 1000;
    for (int attempt = 0; attempt < 4; ++attempt, workspace_size *= 8) {
      std::vector<int> workspace(static_cast<size_t>(workspace_size));
      bool byte_mode = !utf_;
      for (int pass = 0; pass < 2; ++pass) {
        const pcre2_code* code = dfa_code(byte_mode);
        if (!code) return fail(Error::with_text(ErrorKind::RegexError, "cannot match bytes that are not UTF-8"));
        MatchScope scope(this, byte_mode);
        pcre2_match_data* md = scope.data(16);
        uint32_t options = (anchored ? PCRE2_ANCHORED : 0) | (longest ? 0 : PCRE2_DFA_SHORTEST) |
                           (byte_mode ? 0 : skip_check(text, start, utf8));
        int rc = pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, md,
                                 scope.context(), workspace.data(), workspace.size());
        if (is_utf_error(rc) && !byte_mode) {
          byte_mode = true;
          continue;
        }
        if (rc == PCRE2_ERROR_NOMATCH) return Span{};
        if (rc == PCRE2_ERROR_DFA_WSSIZE) break;
        if (rc < 0) return fail(Error::with_text(ErrorKind::RegexError, pcre_error_text(rc)));
        // All matches start at the leftmost possible start and come longest
        // first; with the shortest flag there is only one.
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        return Span{std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1]))};
      }
    }
    return fail(Error::with_text(ErrorKind::RegexError, "expression too complex to match"));
  }

  // Runs one backtracking match; `options` are pcre2_match options. The
  // groups are filled only when asked for.
  Result<std::optional<RegexMatch>> run(std::string_view text, size_t start, uint32_t options,
                                        bool want_groups = true, TextUtf8 utf8 = TextUtf8::Unknown) const {
    if (start > text.size()) return std::optional<RegexMatch>{};
    bool byte_mode = !utf_;
    for (int pass = 0; pass < 2; ++pass) {
      const pcre2_code* code = byte_mode ? byte_code() : utf_.get();
      if (!code) return fail(Error::with_text(ErrorKind::RegexError, "cannot match bytes that are not UTF-8"));
      MatchScope scope(this, byte_mode);
      pcre2_match_data* md = scope.data(groups_ + 1);
      const uint32_t match_options = options | (byte_mode ? 0 : skip_check(text, start, utf8));
      int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, match_options, md,
                           scope.context());
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT && scope.use_larger_jit_stack(text.size())) {
        rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, match_options, md,
                         scope.context());
      }
      if (is_utf_error(rc) && !byte_mode) {
        byte_mode = true;
        continue;
      }
      if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
      if (rc < 0) return fail(Error::with_text(ErrorKind::RegexError, pcre_error_text(rc)));
      RegexMatch m;
      if (!want_groups) return std::optional<RegexMatch>{std::move(m)};
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      uint32_t pairs = pcre2_get_ovector_count(md);
      m.groups.resize(groups_ + 1);
      for (uint32_t i = 0; i <= groups_ && i < pairs; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        m.groups[i] = std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1]));
      }
      return std::optional<RegexMatch>{std::move(m)};
    }
    return fail(Error::with_text(ErrorKind::RegexError, "invalid UTF-8"));
  }

  // The compiled alternatives of the negation callout at this offset.
  const PcreRegex* negation_at(size_t offset) const {
    for (const auto& [at, re] : negations_)
      if (at == offset) return re.get();
    return nullptr;
  }

  bool case_insensitive() const { return ci_; }

 private:
  CodePtr compile_one(bool utf, int& error_code, bool for_dfa = false) const {
    uint32_t options = ci_ ? PCRE2_CASELESS : 0;
    if (utf) options |= PCRE2_UTF;
    // A callout may refuse what the engine would otherwise take for
    // granted: a leading ".*" must not anchor the expression, and a
    // repetition before a callout must stay open to shorter matches.
    if (callouts_) options |= PCRE2_NO_DOTSTAR_ANCHOR | PCRE2_NO_AUTO_POSSESS;
    if (for_dfa) {
      options |= PCRE2_NO_AUTO_POSSESS;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), options,
                                       &error_code, &offset, nullptr);
      return CodePtr(code);
    }
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), options,
                                     &error_code, &offset, nullptr);
    if (!code) return nullptr;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still matches
    return CodePtr(code);
  }

  // The option that skips the encoding check of a text known to be UTF-8,
  // given a start on a character's first byte (the matcher's requirement).
  static uint32_t skip_check(std::string_view text, size_t start, TextUtf8 utf8) {
    if (utf8 != TextUtf8::Valid) return 0;
    if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return 0;
    return PCRE2_NO_UTF_CHECK;
  }

  const pcre2_code* dfa_code(bool byte_mode) const {
    int i = byte_mode ? 1 : 0;
    std::call_once(dfa_once_[i], [this, byte_mode, i] {
      int code = 0;
      if (byte_mode || utf_) dfa_[i] = compile_one(!byte_mode, code, true);
    });
    return dfa_[i].get();
  }

  const pcre2_code* byte_code() const {
    std::call_once(bytes_once_, [this] {
      int code = 0;
      bytes_ = compile_one(false, code);
    });
    return bytes_.get();
  }

  std::string source_;
  bool ci_;
  bool bytes_only_;
  bool callouts_ = false;
  uint32_t groups_ = 0;
  CodePtr utf_;
  mutable CodePtr bytes_;
  mutable std::once_flag bytes_once_;
  // The matcher without backtracking needs every repetition to stay open to
  // shorter matches, so it gets its own compilations without possessive
  // optimisation.
  mutable CodePtr dfa_[2];
  mutable std::once_flag dfa_once_[2];
  // The expressions that the negation callouts test candidates against,
  // by the offset of their callout in the source.
  std::vector<std::pair<size_t, std::shared_ptr<const PcreRegex>>> negations_;
};

// Translated `!(alternatives)` patterns capture the candidate text in a
// group and then call out with the source of an expression that matches
// exactly the alternatives; the candidate is refused when it matches.
int negation_callout(pcre2_callout_block* block, void* data) {
  if (block->callout_string == nullptr || block->callout_string_length == 0 || block->callout_string[0] != '!')
    return 0;
  auto* frame = static_cast<CalloutFrame*>(data);
  ThreadMatchState& state = match_state();
  if (++state.callouts > kCalloutBudget) return PCRE2_ERROR_MATCHLIMIT;
  uint32_t group = block->capture_last;
  if (group == 0 || group >= block->capture_top) return PCRE2_ERROR_CALLOUT;
  size_t from = block->offset_vector[2 * group];
  size_t to = block->offset_vector[2 * group + 1];
  if (from == PCRE2_UNSET || to < from) return PCRE2_ERROR_CALLOUT;
  const PcreRegex* re = frame->regex ? frame->regex->negation_at(block->callout_string_offset) : nullptr;
  if (!re) return PCRE2_ERROR_CALLOUT;
  std::string_view candidate(reinterpret_cast<const char*>(block->subject) + from, to - from);
  // A candidate of a match by characters lies on character bounds of a text
  // already found to be UTF-8.
  TextUtf8 utf8 = frame->byte_mode ? TextUtf8::Unknown : TextUtf8::Valid;
  auto m = re->run(candidate, 0, 0, false, utf8);
  if (m) return m->has_value() ? 1 : 0;
  if (re->uses_callouts()) return PCRE2_ERROR_MATCHLIMIT;
  // Too much backtracking: the matcher without backtracking decides.
  auto d = re->dfa_find(candidate, 0, true, false, utf8);
  if (!d) return PCRE2_ERROR_MATCHLIMIT;
  return d->has_value() ? 1 : 0;
}

}  // namespace

Result<std::shared_ptr<const Regex>> compile_regex_cached(std::string_view source, bool case_insensitive,
                                                          bool multiline, bool bytes) {
  thread_local vorn::base::LruCache<vorn::base::TextKey, std::shared_ptr<const Regex>> cache{kCacheCapacity};
  uint32_t bits = uint32_t{case_insensitive} | uint32_t{multiline} << 1 | uint32_t{bytes} << 2;
  if (auto* hit = cache.get(vorn::base::TextKeyRef{source, bits})) return *hit;
  std::string text = multiline ? "(?ms)" + std::string(source) : std::string(source);
  auto regex = std::make_shared<PcreRegex>(std::move(text), case_insensitive, bytes);
  if (auto ok = regex->compile(); !ok) return fail(ok.error());
  cache.put(vorn::base::TextKey{std::string(source), bits}, regex);
  return std::shared_ptr<const Regex>(std::move(regex));
}

std::string escape_regex_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || c == '_') {
      out += c;
    } else if (c == '`') {
      out += "\\x60";  // keeps expression sources free of the callout delimiter
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

namespace {

class LiteralRegex final : public Regex {
 public:
  LiteralRegex(std::string text, bool at_start, bool at_end, bool ci)
      : text_(std::move(text)), at_start_(at_start), at_end_(at_end), ci_(ci) {}

  Result<bool> is_match(std::string_view text, TextUtf8) const override { return locate(text, 0).has_value(); }
  Result<std::optional<RegexMatch>> find(std::string_view text, size_t start, TextUtf8) const override {
    auto at = locate(text, start);
    if (!at) return std::optional<RegexMatch>{};
    RegexMatch m;
    m.groups.emplace_back(std::make_pair(*at, *at + text_.size()));
    return std::optional<RegexMatch>{std::move(m)};
  }
  size_t group_count() const override { return 0; }
  Result<std::optional<size_t>> match_end_at(std::string_view text, size_t start, bool, TextUtf8) const override {
    if (start > text.size() || (at_start_ && start != 0) || !same_at(text, start)) return std::optional<size_t>{};
    if (at_end_ && start + text_.size() != text.size()) return std::optional<size_t>{};
    return std::optional<size_t>{start + text_.size()};
  }
  Result<std::optional<std::pair<size_t, size_t>>> dfa_find(std::string_view text, size_t start, bool anchored,
                                                            bool, TextUtf8) const override {
    using Span = std::optional<std::pair<size_t, size_t>>;
    auto at = anchored ? (match_end_at(text, start, true, TextUtf8::Unknown).value() ? std::optional<size_t>(start) : std::nullopt)
                       : locate(text, start);
    if (!at) return Span{};
    return Span{std::make_pair(*at, *at + text_.size())};
  }
  bool uses_callouts() const override { return false; }

 private:
  bool same_at(std::string_view text, size_t at) const {
    if (text.size() - at < text_.size()) return false;
    if (!ci_) return text.compare(at, text_.size(), text_) == 0;
    for (size_t i = 0; i < text_.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(text_[i])))
        return false;
    return true;
  }
  std::optional<size_t> locate(std::string_view text, size_t start) const {
    if (start > text.size() || text.size() - start < text_.size()) return std::nullopt;
    if (at_end_) {
      size_t at = text.size() - text_.size();
      if ((at_start_ && at != 0) || !same_at(text, at)) return std::nullopt;
      return at;
    }
    if (at_start_) return start == 0 && same_at(text, 0) ? std::optional<size_t>(0) : std::nullopt;
    if (!ci_) {
      size_t at = text.find(text_, start);
      return at == std::string_view::npos ? std::nullopt : std::optional<size_t>(at);
    }
    for (size_t at = start; at + text_.size() <= text.size(); ++at)
      if (same_at(text, at)) return at;
    return std::nullopt;
  }

  std::string text_;
  bool at_start_, at_end_, ci_;
};

}  // namespace

std::shared_ptr<const Regex> literal_ere_matcher(std::string_view ere, bool case_insensitive) {
  static constexpr std::string_view kSpecial = "\\^$.[]|()*+?{}";
  std::string text;
  bool at_start = false, at_end = false;
  size_t i = 0;
  if (!ere.empty() && ere[0] == '^') at_start = true, ++i;
  for (; i < ere.size(); ++i) {
    char c = ere[i];
    if (c == '\\') {
      // An escaped punctuation character is itself; escaped letters, digits
      // and `<`, `>`, `` ` ``, `'` are word tests, anchors and back references.
      auto next = i + 1 < ere.size() ? static_cast<unsigned char>(ere[i + 1]) : 0;
      if (next == 0 || next >= 0x80 || std::isalnum(next) || std::strchr("<>`'", next)) return nullptr;
      text += ere[++i];
      continue;
    }
    if (c == '$' && i + 1 == ere.size()) {
      at_end = true;
      break;
    }
    if (c == '\0' || kSpecial.find(c) != std::string_view::npos) return nullptr;
    if (case_insensitive && static_cast<unsigned char>(c) >= 0x80) return nullptr;
    text += c;
  }
  return std::make_shared<LiteralRegex>(std::move(text), at_start, at_end, case_insensitive);
}

std::string escape_ere_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (std::strchr("\\^$.[]|()*+?{}", c) && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

namespace {

Error ere_error(std::string what, std::string_view ere) {
  return Error::with_text(ErrorKind::InvalidRegexError, std::move(what), std::string(ere));
}

bool valid_class_name(std::string_view n) {
  static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                               "lower", "print", "punct", "space", "upper", "xdigit"};
  for (auto x : names)
    if (x == n) return true;
  return false;
}

using vorn::base::utf8::char_len;

uint32_t first_code_point(std::string_view c) { return c.empty() ? 0 : vorn::base::utf8::value_at(c, 0); }

// One member character inside a PCRE2 class.

// Bytes of the character at ere[i]: always one when every byte is a
// character of its own.
size_t ere_char_len(std::string_view ere, size_t i, bool bytes) { return bytes ? 1 : char_len(ere, i); }

// Whether a range from `lo` to `hi` runs backwards.
bool range_reversed(std::string_view lo, std::string_view hi, bool bytes) {
  if (bytes) return static_cast<unsigned char>(hi[0]) < static_cast<unsigned char>(lo[0]);
  return first_code_point(hi) < first_code_point(lo);
}

// A POSIX bracket expression at ere[i] == '['; appends the PCRE2 class.
Result<size_t> ere_bracket(std::string_view ere, size_t i, std::string& out, bool bytes) {
  size_t j = i + 1;
  bool negated = false;
  if (j < ere.size() && ere[j] == '^') {
    negated = true;
    ++j;
  }
  std::string members;
  bool first = true;
  auto read_element = [&](size_t& k, std::string& ch, bool& is_class) -> Result<void> {
    is_class = false;
    if (ere[k] == '[' && k + 1 < ere.size() && (ere[k + 1] == ':' || ere[k + 1] == '=' || ere[k + 1] == '.')) {
      char kind = ere[k + 1];
      size_t close = ere.find(std::string{kind, ']'}, k + 2);
      if (close == std::string_view::npos) return fail(ere_error("unmatched [, [^, [:, [., or [=", ere));
      std::string_view name = ere.substr(k + 2, close - k - 2);
      k = close + 2;
      if (kind == ':') {
        if (!valid_class_name(name)) return fail(ere_error("invalid character class name", ere));
        ch = "[:" + std::string(name) + ":]";
        is_class = true;
        return {};
      }
      if (name.empty() || ere_char_len(name, 0, bytes) != name.size())
        return fail(ere_error("invalid collation character", ere));
      ch = std::string(name);
      return {};
    }
    size_t n = ere_char_len(ere, k, bytes);
    ch = std::string(ere.substr(k, n));
    k += n;
    return {};
  };
  while (j < ere.size()) {
    if (ere[j] == ']' && !first) {
      if (members.empty()) out += negated ? "[\\s\\S]" : "(?!)";
      else out += (negated ? "[^" : "[") + members + "]";
      return j + 1;
    }
    first = false;
    std::string ch;
    bool is_class = false;
    if (auto r = read_element(j, ch, is_class); !r) return fail(r.error());
    if (is_class) {
      members += ch;
      if (!bytes) append_wide_class_ranges(members, std::string_view(ch).substr(2, ch.size() - 4));
      continue;
    }
    // A range: element '-' element, where the '-' is not the last member.
    if (j + 1 < ere.size() && ere[j] == '-' && ere[j + 1] != ']') {
      size_t k = j + 1;
      std::string hi;
      bool hi_class = false;
      if (auto r = read_element(k, hi, hi_class); !r) return fail(r.error());
      if (hi_class) return fail(ere_error("invalid range end", ere));
      if (range_reversed(ch, hi, bytes)) return fail(ere_error("invalid range end", ere));
      append_class_member(members, ch);
      members += '-';
      append_class_member(members, hi);
      j = k;
      continue;
    }
    append_class_member(members, ch);
  }
  return fail(ere_error("unmatched [, [^, [:, [., or [=", ere));
}

}  // namespace

Result<size_t> ere_bracket_end(std::string_view ere, size_t open, bool bytes) {
  std::string translated;
  return ere_bracket(ere, open, translated, bytes);
}

Result<std::string> posix_ere_to_regex(std::string_view ere, bool bytes) {
  std::string out = "(?s)";
  // Where the last repeatable item began in `out`, so a second repetition
  // can wrap the first one in a group; npos when nothing may be repeated
  // here (start, after '(' or '|').
  size_t atom_start = std::string::npos;
  bool atom_repeated = false;
  int open_groups = 0;  // opened so far, for back references
  std::vector<size_t> group_starts;
  auto begin_atom = [&] {
    atom_start = out.size();
    atom_repeated = false;
  };
  size_t i = 0;
  while (i < ere.size()) {
    char c = ere[i];
    switch (c) {
      case '\\': {
        if (i + 1 >= ere.size()) return fail(ere_error("trailing backslash", ere));
        size_t n = ere_char_len(ere, i + 1, bytes);
        std::string_view e = ere.substr(i + 1, n);
        i += 1 + n;
        begin_atom();
        char d = e[0];
        if (n == 1 && std::strchr("wWsS", d)) {
          out += '\\';
          out += d;
        } else if (d == 'b' || d == 'B') {
          out += '\\';
          out += d;
          atom_start = std::string::npos;
        } else if (d == '<') {
          out += "\\b(?=\\w)";
          atom_start = std::string::npos;
        } else if (d == '>') {
          out += "\\b(?<=\\w)";
          atom_start = std::string::npos;
        } else if (d == '`') {
          out += "\\A";
          atom_start = std::string::npos;
        } else if (d == '\'') {
          out += "\\z";
          atom_start = std::string::npos;
        } else if (d >= '1' && d <= '9') {
          if (d - '0' > open_groups) return fail(ere_error("invalid back reference", ere));
          out += "(?:\\g{";
          out += d;
          out += "})";
        } else {
          out += escape_regex_literal(e);
        }
        continue;
      }
      case '[': {
        begin_atom();
        auto end = ere_bracket(ere, i, out, bytes);
        if (!end) return fail(end.error());
        i = *end;
        continue;
      }
      case '(': {
        if (i + 1 < ere.size() && std::strchr("*+?{", ere[i + 1]))
          return fail(ere_error("invalid preceding regular expression", ere));
        ++open_groups;
        group_starts.push_back(out.size());
        out += '(';
        atom_start = std::string::npos;
        ++i;
        continue;
      }
      default: break;
    }
    if (c == ')') {
      if (group_starts.empty()) {  // an unmatched ')' is an ordinary character
        begin_atom();
        out += "\\)";
        ++i;
        continue;
      }
      out += ')';
      atom_start = group_starts.back();
      atom_repeated = false;
      group_starts.pop_back();
      ++i;
      continue;
    }
    if (c == '|') {
      out += '|';
      atom_start = std::string::npos;
      ++i;
      continue;
    }
    if (c == '^') {
      out += "\\A";
      atom_start = std::string::npos;
      ++i;
      continue;
    }
    if (c == '$') {
      out += "\\z";
      atom_start = std::string::npos;
      ++i;
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') {
      std::string quant;
      size_t next = i + 1;
      if (c == '{') {
        size_t k = i + 1;
        std::string lo, hi;
        while (k < ere.size() && std::isdigit(static_cast<unsigned char>(ere[k]))) lo += ere[k++];
        bool comma = k < ere.size() && ere[k] == ',';
        if (comma) {
          ++k;
          while (k < ere.size() && std::isdigit(static_cast<unsigned char>(ere[k]))) hi += ere[k++];
        }
        if (k >= ere.size() || ere[k] != '}' || (lo.empty() && !comma))
          return fail(ere_error("invalid content of \\{\\}", ere));
        if (lo.empty()) lo = "0";
        if (lo.size() > 5 || hi.size() > 5 || std::stoul(lo) > 32767 || (!hi.empty() && std::stoul(hi) > 32767))
          return fail(ere_error("regular expression too big", ere));
        if (!hi.empty() && std::stoul(hi) < std::stoul(lo)) return fail(ere_error("invalid content of \\{\\}", ere));
        quant = "{" + lo + (comma ? "," + hi : "") + "}";
        next = k + 1;
      } else {
        quant = std::string(1, c);
      }
      if (atom_start == std::string::npos) return fail(ere_error("invalid preceding regular expression", ere));
      if (atom_repeated) out.insert(atom_start, "(?:"), out += ')';
      out += quant;
      atom_repeated = true;
      i = next;
      continue;
    }
    begin_atom();
    if (c == '.') {
      out += '.';
      ++i;
      continue;
    }
    size_t n = ere_char_len(ere, i, bytes);
    out += escape_regex_literal(ere.substr(i, n));
    i += n;
  }
  if (!group_starts.empty()) return fail(ere_error("unmatched ( or \\(", ere));
  return out;
}

void append_class_member(std::string& out, std::string_view c) {
  if (c.size() == 1) {
    auto u = static_cast<unsigned char>(c[0]);
    if (!std::isalnum(u) && u < 0x80) {
      if (c[0] == '`') out += "\\x60";
      else if (c[0] == '\n') out += "\\n";
      else {
        out += '\\';
        out += c[0];
      }
      return;
    }
  }
  out.append(c);
}

}  // namespace tolv

#undef PCRE2_CODE_UNIT_WIDTH
