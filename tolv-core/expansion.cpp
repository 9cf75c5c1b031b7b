// Word expansion driver: brace expansion, the pieces of a parsed word, the
// folding of their results into fields, field splitting and the
// pathname-expansion step.
#include "tolv-core/expansion.hpp"

#include "base/ascii.hpp"
#include "base/scope_guard.hpp"

#include <algorithm>
#include <limits>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/lru.hpp"
#include "base/utf8.hpp"
#include "tolv-core/arithmetic.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/parameter_expansion.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/sys/unix/users.hpp"
#include "tolv-parser/brace.hpp"

namespace tolv {

using parser::WordPiece;
using parser::WordPieces;

// ---------------------------------------------------------------------------
// Expansion values

std::string ExpansionField::text() const {
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}
Expansion Expansion::of_piece(ExpansionPiece piece) {
  Expansion e;
  e.fields.push_back(ExpansionField::of(std::move(piece)));
  return e;
}
Expansion Expansion::of_text(std::string text) { return of_piece({true, std::move(text)}); }
std::string Expansion::joined_text() const& {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    for (const auto& p : fields[i].pieces) out += p.text;
  }
  return out;
}
std::string Expansion::joined_text() && {
  if (fields.empty() || fields[0].pieces.empty()) return std::as_const(*this).joined_text();
  // s="$s..." grows the first piece in place instead of copying it.
  std::string out = std::move(fields[0].pieces[0].text);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    for (size_t j = i == 0 ? 1 : 0; j < fields[i].pieces.size(); ++j) out += fields[i].pieces[j].text;
  }
  return out;
}

namespace {

Expansion unsplittable(std::string text) { return Expansion::of_piece({false, std::move(text)}); }

// Folds a piece's expansion into the word so far: the first field continues
// the word's last field, further fields start new ones.
// Adds the text `e` brings to `total`; past the session's capture limit
// the word fails rather than grow on (a value doubled in a loop).
// A piece counts with what it costs beyond its text, so that a word of
// many short fields ("$@" "$@" doubled in a loop) stops there as well.
Status count_text(const Interpreter& shell, size_t& total, const Expansion& e) {
  for (const auto& f : e.fields)
    for (const auto& p : f.pieces) total += p.text.size() + 128;
  if (total > shell.capture_limit) return fail(ErrorKind::TooMuchData);
  return {};
}

void fold_into(Expansion& acc, Expansion&& e) {
  size_t first = 0;
  if (!e.fields.empty() && !acc.fields.empty()) {
    auto& last = acc.fields.back().pieces;
    for (auto& p : e.fields[0].pieces) last.push_back(std::move(p));
    first = 1;
  }
  for (size_t i = first; i < e.fields.size(); ++i) acc.fields.push_back(std::move(e.fields[i]));
  acc.concatenate = e.concatenate;
  acc.from_array = e.from_array;
}

using parser::ParameterRef;
using parser::ParamOp;

// "$@", "${a[@]…}", "${!a[@]}", "${!p@}": a list expanded in double quotes.
bool is_quoted_list_piece(const WordPiece& piece) {
  if (piece.kind != WordPiece::Kind::Parameter || !piece.param) return false;
  const auto& p = *piece.param;
  if (p.op == ParamOp::Length) return false;
  if (p.op == ParamOp::PrefixNames || p.op == ParamOp::ArrayKeys) return !p.concatenate;
  if (p.indirect) return false;
  return (p.param.kind == ParameterRef::Kind::Special && p.param.special == '@') ||
         (p.param.kind == ParameterRef::Kind::AllElements && !p.param.concatenate);
}

// "${*op}", "${a[*]op}", "${!a[*]}", "${!p*}" with an operator that works element by element.
bool is_operated_star_piece(const WordPiece& piece) {
  if (piece.kind != WordPiece::Kind::Parameter || !piece.param) return false;
  const auto& p = *piece.param;
  if (p.op == ParamOp::PrefixNames || p.op == ParamOp::ArrayKeys) return p.concatenate;
  if (p.indirect) return false;
  const bool star = (p.param.kind == ParameterRef::Kind::Special && p.param.special == '*') ||
                    (p.param.kind == ParameterRef::Kind::AllElements && p.param.concatenate);
  if (!star) return false;
  switch (p.op) {
    case ParamOp::RemoveSmallestPrefix: case ParamOp::RemoveLargestPrefix:
    case ParamOp::RemoveSmallestSuffix: case ParamOp::RemoveLargestSuffix:
    case ParamOp::Substring: case ParamOp::UppercaseFirst: case ParamOp::UppercaseAll:
    case ParamOp::LowercaseFirst: case ParamOp::LowercaseAll: case ParamOp::ToggleFirst:
    case ParamOp::ToggleAll: case ParamOp::Replace:
      return true;
    case ParamOp::Transform: return p.transform != 'A' && p.transform != 'K';
    default: return false;
  }
}

// The elements of such a list as fields. Under a blank separator, empty elements
// collapse as blanks do in splitting: none lead, and a run of them after the last
// element leaves one empty field.
void keep_star_elements(Expansion& e, const std::string& separator) {
  if (separator != " " && separator != "\t" && separator != "\n") return;
  std::vector<ExpansionField> kept;
  bool trailing = false;
  for (auto& f : e.fields) {
    if (f.text().empty()) {
      trailing = !kept.empty();
      continue;
    }
    trailing = false;
    kept.push_back(std::move(f));
  }
  if (trailing || kept.empty()) kept.push_back(ExpansionField::of(ExpansionPiece{false, {}}));
  e.fields = std::move(kept);
}

// Merges all fields into one, with `separator` between them ("$*").
void join_fields(Expansion& e, const std::string& separator) {
  ExpansionField merged;
  for (size_t i = 0; i < e.fields.size(); ++i) {
    if (i) merged.pieces.push_back({false, separator});
    for (auto& p : e.fields[i].pieces) merged.pieces.push_back(std::move(p));
  }
  if (merged.pieces.empty()) merged.pieces.push_back({false, {}});
  e.fields.assign(1, std::move(merged));
}

// An unquoted list that is split joins its elements with IFS's first
// character first: with IFS=: the elements a, '' and b give three fields.
// A null IFS splits nothing, and the elements stay fields of their own.
void join_for_splitting(Expansion& e, const Interpreter& shell) {
  std::string separator = shell.ifs_first_char();
  if (separator.empty()) return;
  ExpansionField merged;
  for (size_t i = 0; i < e.fields.size(); ++i) {
    if (i) merged.pieces.push_back({true, separator});
    for (auto& p : e.fields[i].pieces) merged.pieces.push_back(std::move(p));
  }
  e.fields.assign(1, std::move(merged));
}

// In a here-document body, lists join as bash joins them there: $* (also
// with a default or a substring) and the keys of an array with a blank, a
// plain ${a[*]} (also with a default) with IFS's first character, a
// replacement or case change with a blank (nothing under a null IFS), and
// any other operator with a blank.
std::string heredoc_list_separator(const parser::ParameterExpr& expr, const std::string& ifs_separator) {
  using parser::ParamOp;
  const auto& ref = expr.param;
  const std::string blank_unless_null = ifs_separator.empty() ? std::string() : std::string(" ");
  const bool star = ref.kind == parser::ParameterRef::Kind::Special && ref.special == '*';
  switch (expr.op) {
    case ParamOp::ArrayKeys: return " ";
    case ParamOp::PrefixNames: return blank_unless_null;
    case ParamOp::Plain:
    case ParamOp::UseDefault:
    case ParamOp::AssignDefault:
    case ParamOp::ErrorIfUnset:
    case ParamOp::UseAlternative: return star ? std::string(" ") : ifs_separator;
    case ParamOp::Replace:
    case ParamOp::UppercaseFirst:
    case ParamOp::UppercaseAll:
    case ParamOp::LowercaseFirst:
    case ParamOp::LowercaseAll:
    case ParamOp::ToggleFirst:
    case ParamOp::ToggleAll: return blank_unless_null;
    default: return " ";
  }
}

// The variable's text, or none when it does not exist or has no value.
std::optional<std::string> variable_text(const Interpreter& shell, std::string_view name) {
  auto v = shell.env.get(name);
  if (!v || v->second->value.is_unset()) return std::nullopt;
  auto t = v->second->value.to_text(nullptr);
  return t ? std::move(*t) : std::string();
}

// ---------------------------------------------------------------------------
// The process-wide cache of parsed words.

using CachedPieces = std::shared_ptr<const WordPieces>;

struct WordCache {
  std::mutex lock;
  vorn::base::LruCache<vorn::base::TextKey, CachedPieces> entries{64};
};
WordCache& word_cache() {
  static WordCache* cache = new WordCache();  // never destroyed: threads may expand during exit
  return *cache;
}

parser::WordParseOptions word_parse_options(const ParserOptions& o) {
  parser::WordParseOptions w;
  w.settings = o.settings;
  w.settings.expand_tilde = true;
  w.tilde_at_start = o.tilde_expansion_at_word_start;
  w.tilde_after_colon = o.tilde_expansion_after_colon;
  w.tilde_in_assignment_words = o.tilde_in_assignment_words;
  return w;
}

uint32_t option_bits(const ParserOptions& o) {
  return o.settings.bits() | uint32_t{o.tilde_expansion_at_word_start} << 8 |
         uint32_t{o.tilde_expansion_after_colon} << 9 | uint32_t{o.tilde_in_assignment_words} << 11;
}

// Words longer than this are parsed afresh each time: the cache would keep a copy of each one
// (and of its operands) after the command that used it.
constexpr size_t kLargestCachedWord = 4096;

// `shared` (when given) is told whether the pieces came from or went into the cache; pieces that
// did not are the caller's alone.
Result<CachedPieces> parse_word_cached(std::string_view text, const ParserOptions& options, bool heredoc = false,
                                       bool* shared = nullptr) {
  uint32_t bits = option_bits(options) | uint32_t{heredoc} << 10;
  auto& cache = word_cache();
  const bool cacheable = text.size() <= kLargestCachedWord;
  if (shared) *shared = cacheable;
  if (cacheable) {
    std::lock_guard<std::mutex> g(cache.lock);
    if (auto* hit = cache.entries.get(vorn::base::TextKeyRef{text, bits})) return *hit;
  }
  auto parse_options = word_parse_options(options);
  parse_options.heredoc = heredoc;
  auto parsed = parser::parse_word(text, parse_options);
  // A bad substitution is found when the word is expanded; like other
  // expansion failures it abandons the whole top-level command.
  if (!parsed) {
    return fail(Error::with_text(ErrorKind::WordParseError, parsed.error().message)
                    .set_abandons_command()
                    .set_ends_under_errexit());
  }
  auto pieces = std::make_shared<const WordPieces>(std::move(parsed).value());
  if (!cacheable) return pieces;
  std::lock_guard<std::mutex> g(cache.lock);
  cache.entries.put(vorn::base::TextKey{std::string(text), bits}, pieces);
  return pieces;
}

// Characters that send a word through the parser.
bool needs_parsing(std::string_view word, bool heredoc) {
  for (char c : word) {
    switch (c) {
      case '$': case '`': case '\\': return true;
      case '\'': case '"': case '~': case '{': case '<': case '>':
        if (!heredoc) return true;
        break;
      default: break;
    }
  }
  return false;
}

ParserOptions parser_options_of(const Interpreter& shell) {
  ParserOptions o;
  o.settings = parse_settings_for(shell, false);
  o.tilde_expansion_at_word_start = true;
  return o;
}

// ---------------------------------------------------------------------------
// Brace expansion

// Whether a "{" meets a later "}" outside ${...} (or a stray "}" came before
// an unclosed "{"): only such words are worth parsing for braces.
bool brace_candidate(std::string_view word) {
  bool open = false, stray_close = false, after_dollar = false, after_backslash = false;
  for (char c : word) {
    if (!after_dollar) {
      if (c == '{') {
        open = true;
      } else if (c == '}') {
        if (open) return true;
        stray_close = true;
        open = false;
      }
    }
    after_dollar = c == '$' && !after_backslash;
    after_backslash = c == '\\' && !after_backslash;
  }
  return open && stray_close;
}

// Cap on the words one brace expression may produce; beyond it the word
// stays as written rather than exhausting memory.
constexpr size_t kMaxBraceWords = size_t{1} << 22;

struct BraceOverflow {};

std::vector<std::string> brace_words(const std::vector<parser::BracePiece>& pieces);

void push_word(std::vector<std::string>& out, std::string w) {
  if (out.size() >= kMaxBraceWords) throw BraceOverflow{};
  out.push_back(std::move(w));
}

std::vector<std::string> member_words(const parser::BraceMember& m) {
  using Kind = parser::BraceMember::Kind;
  std::vector<std::string> out;
  if (m.kind == Kind::Alternative) return brace_words(m.pieces);
  // Sequences run from start towards end in steps of |increment| (0 counts
  // as 1), whichever way the ends lie.
  __int128 d = m.increment < 0 ? -static_cast<__int128>(m.increment) : m.increment;
  if (d == 0) d = 1;
  __int128 v = m.start, end = m.end;
  bool down = end < v;
  if ((down ? v - end : end - v) / d >= static_cast<__int128>(kMaxBraceWords)) throw BraceOverflow{};
  for (; down ? v >= end : v <= end; v += down ? -d : d) {
    auto n = static_cast<int64_t>(v);
    if (m.kind == Kind::NumberSequence) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%0*" PRId64, m.width, n);
      push_word(out, buf);
    } else {
      // Characters between the letters ("[", "\", "`" ...) must stay literal
      // when the word is parsed.
      char c = static_cast<char>(n);
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // bash leaves the backslash itself unquoted, so quote removal takes
      // it away: "{Y..b}" has an empty (but present) word in its place.
      if (c == '\\') push_word(out, "''");
      else push_word(out, plain ? std::string(1, c) : std::string{'\\', c});
    }
  }
  return out;
}

std::vector<std::string> brace_words(const std::vector<parser::BracePiece>& pieces) {
  // Every piece's alternatives first, so that a product too large to build
  // is refused before any of it is built.
  std::vector<std::vector<std::string>> all;
  all.reserve(pieces.size());
  size_t product = 1;
  for (const auto& piece : pieces) {
    std::vector<std::string> alts;
    if (piece.kind == parser::BracePiece::Kind::Text) {
      alts.push_back(piece.text);
    } else {
      for (const auto& m : piece.members) {
        for (auto& w : member_words(m)) push_word(alts, std::move(w));
      }
    }
    if (!alts.empty() && product > kMaxBraceWords / alts.size()) throw BraceOverflow{};
    product *= std::max<size_t>(alts.size(), 1);
    all.push_back(std::move(alts));
  }
  std::vector<std::string> words{std::string()};
  for (const auto& alts : all) {
    if (alts.size() == 1) {
      for (auto& w : words) w += alts[0];
      continue;
    }
    std::vector<std::string> next;
    next.reserve(words.size() * alts.size());
    for (const auto& w : words) {
      for (const auto& a : alts) next.push_back(w + a);
    }
    words = std::move(next);
  }
  return words;
}

}  // namespace

std::vector<std::string> expand_braces(const WordExpander& expander, std::string_view word) {
  std::vector<std::string> single{std::string(word)};
  if (expander.disable_brace_expansion || !expander.shell.options.braceexpand || word.empty()) return single;
  if (!brace_candidate(word)) return single;
  auto pieces = parser::parse_braces(word);
  if (!parser::has_brace_expression(pieces)) return single;
  try {
    return brace_words(pieces);
  } catch (const BraceOverflow&) {
    return single;
  } catch (const std::bad_alloc&) {
    return single;
  }
}

// ---------------------------------------------------------------------------
// Tilde prefixes

Result<std::string> expand_tilde_prefix(const Interpreter& shell, const parser::TildePrefix& t) {
  using parser::TildeKind;
  switch (t.kind) {
    case TildeKind::Home: {
      auto home = shell.home_dir();
      if (!home) return fail(Error(ErrorKind::TildeWithoutValidHome));
      return vorn::base::utf8::decode_lossy(*home);
    }
    case TildeKind::User: {
      auto home = get_user_home_dir(t.user);
      if (!home) return "~" + t.user;
      return vorn::base::utf8::decode_lossy(*home);
    }
    case TildeKind::Plus: {
      // The current directory as PWD names it, which a script may have set.
      auto pwd = variable_text(shell, "PWD");
      return pwd ? *pwd : std::string("~+");
    }
    case TildeKind::Minus: {
      auto old = variable_text(shell, "OLDPWD");
      return old ? *old : std::string("~-");
    }
    case TildeKind::DirStack: {
      uint64_t n = t.number;
      uint64_t len = shell.directory_stack.size();
      if (t.minus) {
        if (n < len) return shell.directory_stack[n];
        if (n == len) {
          auto pwd = variable_text(shell, "PWD");
          return pwd ? *pwd : "~-" + std::to_string(n);
        }
        return "~-" + std::to_string(n);
      }
      if (n == 0) {
        auto pwd = variable_text(shell, "PWD");
        return pwd ? *pwd : std::string(t.plus ? "~+" : "~") + "0";
      }
      if (n <= len) return shell.directory_stack[len - n];
      return std::string(t.plus ? "~+" : "~") + std::to_string(n);
    }
  }
  return std::string("~");
}

std::optional<std::string> Interpreter::home_dir() const {
  if (auto home = variable_text(*this, "HOME")) return home;
  return get_current_user_home_dir();
}

std::string Interpreter::ifs_first_char() const {
  auto ifs = variable_text(*this, "IFS");
  if (!ifs) return " ";
  if (ifs->empty()) return {};
  // In the C locale the first byte is the first character.
  if (static_cast<unsigned char>((*ifs)[0]) >= 0x80 && !text_is_multibyte(*this)) return ifs->substr(0, 1);
  return ifs->substr(0, vorn::base::utf8::char_len(*ifs, 0));
}

// ---------------------------------------------------------------------------
// The expander

WordExpander::WordExpander(Interpreter& s, ExecutionParameters& p) : shell(s), params(p) {}

Result<Expansion> WordExpander::basic_expand(std::string_view word) { return expand_basic(word, nullptr); }

Result<Expansion> WordExpander::basic_expand_owned(std::string word) { return expand_basic(word, &word); }

// `owned`, when given, holds `word`, which is the expander's to let go.
Result<Expansion> WordExpander::expand_basic(std::string_view word, std::string* owned) {
  const bool join_lists = std::exchange(join_unquoted_lists, false);
  bool heredoc = parse_as_heredoc;
  if (!needs_parsing(word, heredoc)) {
    parse_as_heredoc = false;
    ExpansionPiece piece{true, owned ? std::move(*owned) : std::string(word), true};
    return Expansion::of_piece(std::move(piece));
  }
  std::vector<std::string> words;
  if (heredoc) {
    words.emplace_back(owned ? std::move(*owned) : std::string(word));
  } else {
    words = expand_braces(*this, word);
  }
  if (owned) std::string().swap(*owned);  // `word` is gone from here on

  Expansion result;
  result.fields.clear();
  for (auto& w : words) {
    Expansion acc;
    if (!needs_parsing(w, heredoc)) {
      if (!w.empty()) acc = Expansion::of_piece({true, std::move(w), true});
    } else {
      CachedPieces pieces;
      bool shared = false;
      if (heredoc) {
        parse_as_heredoc = false;
        heredoc = false;
        parser::WordParseOptions o = word_parse_options(parser_options);
        o.heredoc = true;
        o.tilde_at_start = false;
        auto parsed = parser::parse_word(w, o);
        if (!parsed) return fail(Error::with_text(ErrorKind::WordParseError, parsed.error().message));
        pieces = std::make_shared<const WordPieces>(std::move(parsed).value());
      } else {
        auto cached = parse_word_cached(w, parser_options, false, &shared);
        if (!cached) return fail(cached.error());
        pieces = std::move(cached).value();
      }
      // The pieces hold all they need of the text.
      std::string().swap(w);
      size_t total = 0;
      for (const auto& piece : *pieces) {
        disposable_piece = !shared;
        auto e = expand_word_piece(piece);
        if (!e) return fail(e.error());
        if (auto counted = count_text(shell, total, *e); !counted) return fail(std::move(counted).error());
        if (single_text && e->concatenate && e->fields.size() > 1) {
          std::string separator = shell.ifs_first_char();
          if (separator.empty() && blank_joins_lists) separator = " ";
          join_fields(*e, separator);
        }
        if (join_lists && !in_double_quotes && e->from_array && e->fields.size() > 1) join_for_splitting(*e, shell);
        fold_into(acc, std::move(e).value());
      }
    }
    if (words.size() == 1) return acc;
    for (auto& f : acc.fields) result.fields.push_back(std::move(f));
    result.concatenate = acc.concatenate;
    result.from_array = acc.from_array;
  }
  return result;
}

Result<Expansion> WordExpander::expand_quoted_sequence(const WordPieces& pieces, bool disposable) {
  // Quotes inside quotes ("${v:-"…"}") are one text with the outer ones.
  const bool nested = in_double_quotes;
  auto quotes_guard = vorn::base::set_for_scope(in_double_quotes, true);
  std::string separator = shell.ifs_first_char();
  Expansion out;
  out.fields.clear();
  size_t total = 0;
  // Beside a list expansion ("$@", "${a[@]}") in the same quotes, a "*" list that went through an
  // operator keeps its elements as fields of their own, as the "@" list does.
  const bool beside_list = !separator.empty() && !in_heredoc_body && !star_lists_joined &&
                           std::any_of(pieces.begin(), pieces.end(), is_quoted_list_piece);
  auto star_guard = vorn::base::set_for_scope(
      star_beside_list, !in_heredoc_body && !star_lists_joined && !single_text &&
                            std::any_of(pieces.begin(), pieces.end(), is_quoted_list_piece));
  bool ends_in_split_empty = false;
  // Quotes around a "@" list that has no elements, where every other expansion gives
  // nothing either (no text, and no list with elements), give no field, as "$@" alone does.
  bool has_list = false, nothing = true;
  for (const auto& piece : pieces) {
    disposable_piece = disposable;
    auto r = expand_word_piece(piece);
    if (!r) return fail(r.error());
    Expansion e = std::move(r).value();
    if (auto counted = count_text(shell, total, e); !counted) return fail(std::move(counted).error());
    if (nothing) {
      const bool list = is_quoted_list_piece(piece);
      has_list = has_list || list;
      // A list's elements count even when empty; a "*" list through an operator is text.
      if (!is_operated_star_piece(piece) && e.from_array && !e.fields.empty()) nothing = false;
      for (const auto& f : e.fields)
        for (const auto& p : f.pieces)
          if (!p.text.empty()) nothing = false;
    }
    if (!e.fields.empty()) ends_in_split_empty = false;
    if (e.concatenate && beside_list && is_operated_star_piece(piece)) {
      keep_star_elements(e, separator);
      ends_in_split_empty = e.fields.size() > 1 && e.fields.back().text().empty();
      e.concatenate = false;
    } else if (e.concatenate) {
      join_fields(e, in_heredoc_body && piece.kind == WordPiece::Kind::Parameter
                         ? heredoc_list_separator(*piece.param, separator)
                         : separator);
    }
    for (auto& f : e.fields) {
      for (auto& p : f.pieces) {
        p.splittable = false;
        p.script_text = false;
      }
    }
    fold_into(out, std::move(e));
  }
  if (pieces.empty()) out.fields.assign(1, ExpansionField::of(ExpansionPiece{false, {}}));
  if (has_list && nothing && !nested && !in_heredoc_body) out.fields.clear();
  // An empty last element with nothing after it is no field.
  if (ends_in_split_empty && out.fields.size() > 1) out.fields.pop_back();
  out.concatenate = false;
  out.from_array = false;
  out.undefined = false;
  return out;
}

namespace {

// $(...) and `...`: runs the program on an interpreter copy and captures
// its output byte for byte (output that is not UTF-8 keeps its bytes).
Result<std::string> command_substitution(WordExpander& ex, std::string_view command) {
  if (ex.disable_command_substitution) return std::string();
  auto r = run_in_subshell_with_output(ex.shell, ex.params, command);
  if (!r) return fail(r.error());
  ex.shell.set_last_exit_status(r->exit_code.status());
  std::string text = std::move(r->bytes);
  if (text.find('\0') != std::string::npos) {
    auto err = ex.params.stderr_(ex.shell.open_files);
    auto w = err.write_all("warning: command substitution: ignored null byte in input\n");
    if (!w) return fail(w.error());
    std::erase(text, '\0');
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

Result<Expansion> WordExpander::expand_word_piece(const WordPiece& piece) {
  using Kind = WordPiece::Kind;
  const bool disposable = std::exchange(disposable_piece, false);
  switch (piece.kind) {
    case Kind::Text: return Expansion::of_piece({true, piece.text, !in_double_quotes});
    case Kind::SingleQuoted: return unsplittable(piece.text);
    case Kind::AnsiC: {
      // The decoded bytes are kept as they are, like bash ($'\xff' is one
      // byte 0xff, not a replacement character).
      auto decoded = expand_backslash_escapes(piece.text, EscapeMode::AnsiC, text_is_multibyte(shell));
      if (!decoded) return fail(decoded.error());
      return unsplittable(std::move(decoded->bytes));
    }
    case Kind::DoubleQuoted:
    case Kind::LocaleQuoted: return expand_quoted_sequence(piece.pieces, disposable);
    case Kind::Tilde: {
      auto t = expand_tilde_prefix(shell, piece.tilde);
      if (!t) return fail(t.error());
      return unsplittable(std::move(t).value());
    }
    case Kind::Parameter: {
      // A failed parameter expansion abandons the whole top-level command,
      // through any function calls, as in bash.
      if (!piece.param) {
        return fail(
            Error::with_text(ErrorKind::BadSubstitution, piece.text).set_abandons_command().set_ends_under_errexit());
      }
      // The expression of a piece that is this expansion's alone may give up its operand.
      auto e = disposable && piece.param.use_count() == 1
                   ? expand_parameter(*this, *piece.param, const_cast<parser::ParameterExpr*>(piece.param.get()))
                   : expand_parameter(*this, *piece.param);
      if (!e) {
        Error err = std::move(e).error();
        err.set_abandons_command();
        // A malformed expansion, unlike a failed evaluation, ends the shell
        // under errexit.
        if (!err.fatal() && (err.kind() == ErrorKind::BadSubstitution || err.kind() == ErrorKind::WordParseError))
          err.set_ends_under_errexit();
        return fail(std::move(err));
      }
      // Whatever came out of a parameter is an expansion result, never
      // script text, even when an operand word supplied it.
      for (auto& f : e->fields) {
        for (auto& p : f.pieces) p.script_text = false;
      }
      return e;
    }
    case Kind::CommandSubst:
    case Kind::BackquoteSubst: {
      auto t = command_substitution(*this, piece.text);
      if (!t) return fail(t.error());
      return Expansion::of_text(std::move(t).value());
    }
    case Kind::Escape: {
      if (piece.text.empty() || piece.text[0] != '\\') return unsplittable(piece.text);
      if (!in_double_quotes && in_pattern) return Expansion::of_text(piece.text);
      return unsplittable(piece.text.substr(1));
    }
    case Kind::Arithmetic: {
      auto text = expand_arithmetic_text(piece.text);
      if (!text) return fail(text.error());
      auto params_guard = vorn::base::set_for_scope(shell.arithmetic_params, &params);
      auto v = evaluate_arithmetic(shell, *text);
      if (!v) return fail(v.error());
      return Expansion::of_text(std::to_string(*v));
    }
    case Kind::ProcessSubst: {
      if (disable_command_substitution) return unsplittable({});  // runs nothing, like $(...)
      auto path = start_process_substitution(shell, params, piece.text, piece.write);
      if (!path) return fail(path.error());
      return unsplittable(std::move(path).value());
    }
  }
  return fail(Error::unimplemented("word piece"));
}

namespace {

// --- words that need no expansion machinery ----------------------------------
// Most words a loop runs are plain text or one reference to a variable or
// positional parameter holding text. They are recognised by a scan of the
// word as written and answered directly; every other word (and every case
// these cannot answer exactly: unset, arrays, name references, dynamic
// values, text that splitting or globbing would change) takes the full path.

// Characters after which a word is no plain text: quoting, expansions,
// tildes, braces, redirections and glob syntax.
bool plain_text_word(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    switch (word[i]) {
      case '$': case '`': case '\\': case '\'': case '"': case '~': case '{': case '}':
      case '<': case '>': case '*': case '?': case '(': case ')':
        return false;
      case '[':
        // Without a closing bracket after it, "[" matches itself (the `[` command).
        if (word.find(']', i + 1) != std::string_view::npos) return false;
        break;
      default: break;
    }
  }
  return true;
}

// $name ${name} $N ${N}, optionally inside one pair of double quotes; also
// ${#name} and ${name#pat} ${name##pat} ${name%pat} ${name%%pat} with a
// pattern of plain characters (no quoting, expansions, braces or blanks).
struct SimpleReference {
  std::string_view name;
  bool quoted = false;
  bool length = false;  // ${#name}: the length of the text
  char removal = 0;     // '#' or '%': the pattern removal operator
  bool longest = false;  // ## or %%
  std::string_view pattern;
};

// Characters a removal pattern may hold and still be matched as written:
// the parser gives such a word back unchanged.
bool plain_pattern_char(char c) {
  switch (c) {
    case '$': case '`': case '\\': case '\'': case '"': case '~': case '{': case '}': case '(': case ')':
    case '|': case '<': case '>': case '&': case ';': case ' ': case '\t': case '\n':
      return false;
    default: return true;
  }
}

std::optional<SimpleReference> simple_reference(std::string_view w) {
  SimpleReference ref;
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
    ref.quoted = true;
    w = w.substr(1, w.size() - 2);
  }
  if (w.size() < 2 || w[0] != '$') return std::nullopt;
  w.remove_prefix(1);
  bool braced = w.front() == '{';
  if (braced) {
    if (w.size() < 3 || w.back() != '}') return std::nullopt;
    w = w.substr(1, w.size() - 2);
    if (w.size() >= 2 && w[0] == '#') {
      ref.length = true;
      w.remove_prefix(1);
    } else if (size_t op = w.find_first_of("#%"); op != std::string_view::npos && op > 0) {
      std::string_view pattern = w.substr(op + 1);
      ref.removal = w[op];
      if (!pattern.empty() && pattern[0] == ref.removal) {
        ref.longest = true;
        pattern.remove_prefix(1);
      }
      if (pattern.empty() || !std::all_of(pattern.begin(), pattern.end(), plain_pattern_char)) return std::nullopt;
      ref.pattern = pattern;
      w = w.substr(0, op);
    }
  }
  if (w[0] >= '1' && w[0] <= '9') {
    // $1..$9; braces allow more digits ($10 is ${1}0).
    if (!braced && w.size() != 1) return std::nullopt;
    for (char c : w)
      if (c < '0' || c > '9') return std::nullopt;
  } else if (!is_valid_variable_name(w)) {
    return std::nullopt;
  }
  ref.name = w;
  return ref;
}

// The text a simple reference stands for, when it is plain stored text.
const std::string* simple_reference_text(Interpreter& shell, std::string_view name) {
  if (name[0] >= '0' && name[0] <= '9') {
    if (name.size() > 6) return nullptr;
    size_t n = 0;
    for (char c : name) n = n * 10 + static_cast<size_t>(c - '0');
    auto& args = shell.current_positional_parameters();
    return n >= 1 && n <= args.size() ? &args[n - 1] : nullptr;
  }
  auto found = shell.env.get(name);
  if (!found) return nullptr;
  const ShellVariable& var = *found->second;
  if (var.treat_as_nameref) return nullptr;
  return std::get_if<std::string>(&var.value.storage());
}

// What a simple reference expands to, when its variable holds plain text.
std::optional<std::string> simple_reference_value(Interpreter& shell, const SimpleReference& ref) {
  const std::string* text = simple_reference_text(shell, ref.name);
  if (!text) return std::nullopt;
  if (ref.removal) {
    // A pattern the matcher cannot take is left to the full path, which
    // reports it.
    auto kept = remove_written_pattern(shell, *text, ref.pattern, ref.removal == '#', ref.longest);
    if (!kept.ok()) return std::nullopt;
    return std::string(*kept);
  }
  if (!ref.length) return *text;
  // ASCII text has as many characters as bytes in any locale.
  bool count_bytes = vorn::base::utf8::is_ascii(*text) || !text_is_multibyte(shell);
  return std::to_string(count_bytes ? text->size() : vorn::base::utf8::count_chars(*text));
}

// A word that becomes one text (assignment values, redirection targets).
std::optional<std::string> expand_simple_text(Interpreter& shell, std::string_view word) {
  if (plain_text_word(word)) return std::optional<std::string>(std::in_place, word);
  auto ref = simple_reference(word);
  if (!ref) return std::nullopt;
  return simple_reference_value(shell, *ref);
}

// An assignment value made only of literal text, double-quoted literal text
// and references to stored text ($name, ${name}, $N, ${N}), as in
// s="${s}ab-": the concatenation, without the expander. Anything else
// (other quoting, special parameters, operators, substitutions, tildes,
// braces, pattern characters) takes the full path.
// `too_much` is set (and nothing returned) when the value would pass the
// session's capture limit.
std::optional<std::string> expand_concatenated_references(Interpreter& shell, std::string_view word, bool& too_much) {
  std::string out;
  bool quoted = false;
  size_t i = 0;
  using vorn::base::is_alnum_or_underscore;
  while (i < word.size()) {
    char c = word[i];
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (c == '$') {
      size_t j = i + 1;
      std::string_view name;
      if (j < word.size() && word[j] == '{') {
        size_t close = word.find('}', j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        name = word.substr(j + 1, close - j - 1);
        j = close + 1;
        if (name.empty()) return std::nullopt;
        if (name[0] >= '0' && name[0] <= '9') {
          if (name[0] == '0') return std::nullopt;
          for (char d : name)
            if (d < '0' || d > '9') return std::nullopt;
        } else if (!is_valid_variable_name(name)) {
          return std::nullopt;
        }
      } else if (j < word.size() && word[j] >= '1' && word[j] <= '9') {
        name = word.substr(j, 1);
        ++j;
      } else {
        size_t k = j;
        while (k < word.size() && is_alnum_or_underscore(word[k])) ++k;
        name = word.substr(j, k - j);
        if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return std::nullopt;
        j = k;
      }
      const std::string* text = simple_reference_text(shell, name);
      if (!text) return std::nullopt;
      if (out.size() + text->size() > shell.capture_limit) {
        too_much = true;
        return std::nullopt;
      }
      out += *text;
      i = j;
      continue;
    }
    if (c == '\\' || c == '`') return std::nullopt;
    if (!quoted) {
      switch (c) {
        case '\'': case '~': case '{': case '}': case '<': case '>': case '*': case '?': case '[': case ']':
        case '(': case ')':
          return std::nullopt;
        default: break;
      }
    }
    out += c;
    ++i;
  }
  if (quoted) return std::nullopt;
  return out;
}

// A word that becomes fields: plain text is one field; a quoted reference
// one field; an unquoted one only when splitting and globbing leave its
// (non-empty) text whole.
std::optional<std::string> simple_field(Interpreter& shell, std::string_view word) {
  if (plain_text_word(word)) return std::optional<std::string>(std::in_place, word);
  auto ref = simple_reference(word);
  if (!ref) return std::nullopt;
  auto value = simple_reference_value(shell, *ref);
  if (!value) return std::nullopt;
  const std::string* text = &*value;
  if (!ref->quoted) {
    if (text->empty()) return std::nullopt;
    if (!shell.options.noglob && vorn::base::contains_any_byte_of(*text, "*?[(\\")) return std::nullopt;
    auto ifs = shell.env.get("IFS");
    std::string_view separators = " \t\n";
    if (ifs) {
      const auto* value = std::get_if<std::string>(&ifs->second->value.storage());
      if (!value) return std::nullopt;
      separators = *value;
    }
    if (vorn::base::contains_any_byte_of(*text, separators)) return std::nullopt;
  }
  return value;
}

// An arithmetic text whose only expansions are simple references to plain
// text ($1, $n, ${n}): the references replaced by their texts.
// Characters that an expansion's result has quoted with a backslash inside an array subscript of an
// arithmetic text: the subscript is expanded again when it is used, and its brackets must not end it.
constexpr const char* kSubscriptQuoted = "[]\\$`'\"";

void append_subscript_quoted(std::string& out, std::string_view text) {
  for (char c : text) {
    if (std::strchr(kSubscriptQuoted, c) && c != '\0') out += '\\';
    out += c;
  }
}

std::optional<std::string> expand_simple_arithmetic_text(Interpreter& shell, std::string_view text) {
  if (vorn::base::contains_any_byte_of(text, "`\\\"'")) return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    size_t j = dollar + 1;
    if (j < text.size() && text[j] == '{') {
      size_t close = text.find('}', j);
      if (close == std::string_view::npos) return std::nullopt;
      j = close + 1;
    } else if (j < text.size() && text[j] >= '1' && text[j] <= '9') {
      ++j;
    } else {
      while (j < text.size() && (text[j] == '_' || (text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z') ||
                                  (text[j] >= '0' && text[j] <= '9')))
        ++j;
    }
    auto ref = simple_reference(text.substr(dollar, j - dollar));
    if (!ref) return std::nullopt;
    if (ref->length || ref->removal) {
      auto length = simple_reference_value(shell, *ref);
      if (!length) return std::nullopt;
      out.append(*length);
    } else {
      const std::string* value = simple_reference_text(shell, ref->name);
      if (!value) return std::nullopt;
      // A value that a subscript would have to quote takes the general path.
      if (vorn::base::contains_any_byte_of(*value, kSubscriptQuoted)) return std::nullopt;
      out.append(*value);
    }
    i = j;
  }
  return out;
}

}  // namespace

Result<std::string> WordExpander::expand_arithmetic_text(std::string_view text) {
  // The expression reads like a double-quoted text whose own double quotes
  // are removed; single quotes stay for the evaluator to reject (as bash
  // does), except around an array subscript. The here-document grammar
  // keeps "<(" and quotes literal.
  if (!needs_parsing(text, true) && !vorn::base::contains_any_byte_of(text, "\"'")) return std::string(text);
  if (auto simple = expand_simple_arithmetic_text(shell, text)) return std::move(*simple);
  ParserOptions o = parser_options;
  o.tilde_expansion_at_word_start = false;
  o.tilde_expansion_after_colon = false;
  auto parsed = parse_word_cached(text, o, true);
  if (!parsed) return fail(parsed.error());
  const WordPieces* pieces = parsed->get();
  WordPieces unquoted;
  if (text.find_first_of("\"'\\") != std::string_view::npos) {
    // Single-quoted text is kept as written, expansions in it included: in
    // an array subscript without its quotes (an associative array's key),
    // elsewhere with them.
    bool in_single = false;
    int brackets = 0;
    std::string pending;
    // Per open subscript: whether its quotes stay. Only an associative array's key loses them;
    // an indexed array's subscript is an expression, where a single quote fails as it does
    // outside (a['1'] is an error, as in bash). A name that cannot be seen keeps the old rule.
    std::vector<bool> keeps_quotes;
    auto subscript_keeps_quotes = [&] {
      size_t end = pending.size(), start = end;
      while (start > 0 && (std::isalnum(static_cast<unsigned char>(pending[start - 1])) || pending[start - 1] == '_'))
        --start;
      std::string_view name = std::string_view(pending).substr(start, end - start);
      if (!is_valid_variable_name(name)) return false;
      auto var = shell.env.get_followed(name);
      return !var || !var->second->value.keyed_by_text();
    };
    auto flush = [&] {
      if (pending.empty()) return;
      WordPiece t;
      t.kind = WordPiece::Kind::Text;
      t.text = std::move(pending);
      pending.clear();
      unquoted.push_back(std::move(t));
    };
    for (const auto& p : **parsed) {
      if (p.kind != WordPiece::Kind::Text) {
        if (in_single) {
          if (brackets > 0 && !keeps_quotes.back()) {
            append_subscript_quoted(pending, text.substr(p.span.start, p.span.size()));
          } else {
            pending += text.substr(p.span.start, p.span.size());
          }
          continue;
        }
        flush();
        unquoted.push_back(p);
        continue;
      }
      for (size_t i = 0; i < p.text.size(); ++i) {
        char c = p.text[i];
        if (c == '\'') {
          in_single = !in_single;
          if (brackets == 0 || keeps_quotes.back()) pending += c;
          continue;
        }
        bool key = brackets > 0 && !keeps_quotes.back();
        if (in_single) {
          // A key's quoted text is kept from the expansion the key goes through when it is used.
          if (key && std::strchr(kSubscriptQuoted, c)) pending += '\\';
        } else {
          if (c == '"') continue;
          // A subscript loses its backslashes as a key loses its quotes.
          if (c == '\\' && brackets > 0 && i + 1 < p.text.size()) {
            c = p.text[++i];
            if (c == '"') continue;
            if (key && std::strchr(kSubscriptQuoted, c)) pending += '\\';
          } else if (c == '[') {
            keeps_quotes.push_back(subscript_keeps_quotes());
            ++brackets;
          } else if (c == ']' && brackets > 0) {
            keeps_quotes.pop_back();
            --brackets;
          }
        }
        pending += c;
      }
    }
    flush();
    pieces = &unquoted;
  }
  auto pattern_guard = vorn::base::set_for_scope(in_pattern, false);
  // The results of expansions inside a subscript are quoted, so that a key holding brackets,
  // quotes or dollars reads as written ("h[$k]" with k='a]b').
  bool in_subscript = false;
  for (const auto& p : *pieces) {
    if (p.kind == WordPiece::Kind::Text && p.text.find('[') != std::string::npos) {
      in_subscript = true;
      break;
    }
  }
  if (!in_subscript) {
    auto e = expand_quoted_sequence(*pieces);
    if (!e) return fail(e.error());
    return std::move(*e).joined_text();
  }
  std::string out;
  int level = 0;
  WordPieces one(1);
  for (const auto& p : *pieces) {
    if (p.kind == WordPiece::Kind::Text) {
      for (size_t i = 0; i < p.text.size(); ++i) {
        char c = p.text[i];
        if (c == '\\') {
          ++i;
        } else if (c == '[') {
          ++level;
        } else if (c == ']' && level > 0) {
          --level;
        }
      }
      out += p.text;
      continue;
    }
    one[0] = p;
    auto e = expand_quoted_sequence(one);
    if (!e) return fail(e.error());
    std::string t = std::move(*e).joined_text();
    if (level > 0) {
      append_subscript_quoted(out, t);
    } else {
      out += t;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Field splitting

namespace {

bool is_ifs_whitespace(std::string_view ch) { return ch == " " || ch == "\t" || ch == "\n"; }

// Fields as pieces (kept for the pathname step) or, when no field can hold
// glob syntax, as plain texts: the cheaper form for long split values.
struct PieceFields {
  std::vector<ExpansionField> out;
  ExpansionField current;
  void emit() {
    out.push_back(std::move(current));
    current = ExpansionField{};
  }
  void append(const ExpansionPiece& like, std::string_view text) {
    auto& ps = current.pieces;
    if (!ps.empty() && ps.back().splittable == like.splittable && ps.back().script_text == like.script_text) {
      ps.back().text.append(text);
    } else {
      ps.push_back({like.splittable, std::string(text), like.script_text});
    }
  }
  void append_piece(ExpansionPiece&& p) { current.pieces.push_back(std::move(p)); }
};

struct TextFields {
  std::vector<std::string> out;
  std::string current;
  void emit() {
    out.push_back(std::move(current));
    current.clear();
  }
  void append(const ExpansionPiece&, std::string_view text) { current.append(text); }
  void append_piece(ExpansionPiece&& p) { current.append(p.text); }
};

template <class Sink>
struct Splitter {
  std::string_view ifs;
  bool ascii_separator[256] = {};  // single-byte IFS characters
  // Bytes beyond ASCII that IFS holds, alone or in a character: in a UTF-8
  // locale a byte of the text that begins no valid character separates when
  // it is one of them (a stray 0xA9 splits where IFS is "é").
  bool stray_separator[256] = {};
  bool bytes = false;              // every byte is a character (the C locale)
  Sink sink;
  bool has_content = false;
  bool after_whitespace_delimiter = false;
  size_t most_fields = std::numeric_limits<size_t>::max();
  bool too_many = false;  // the fields passed most_fields: the list stops there

  Splitter(std::string_view ifs_text, bool bytes_are_characters, size_t most)
      : ifs(ifs_text), bytes(bytes_are_characters), most_fields(most) {
    for (unsigned char c : ifs) {
      if (c < 0x80 || bytes) {
        ascii_separator[c] = true;
      } else {
        stray_separator[c] = true;
      }
    }
  }
  void emit() {
    sink.emit();
    has_content = false;
    if (sink.out.size() > most_fields) too_many = true;
  }
  void append(const ExpansionPiece& like, std::string_view text) {
    sink.append(like, text);
    has_content = true;
    after_whitespace_delimiter = false;
  }
  bool is_separator(std::string_view ch) const {
    if (ch.size() == 1) {
      auto c = static_cast<unsigned char>(ch[0]);
      return ascii_separator[c] || stray_separator[c];
    }
    for (size_t i = 0, n = 0; i < ifs.size(); i += n) {
      n = vorn::base::utf8::char_len(ifs, i);
      if (n == ch.size() && ifs.substr(i, n) == ch) return true;
    }
    return false;
  }
  void split_piece(const ExpansionPiece& p) {
    size_t run = 0;  // start of the pending run of ordinary characters
    size_t i = 0;
    auto flush = [&](size_t upto) {
      if (upto > run) append(p, std::string_view(p.text).substr(run, upto - run));
    };
    while (i < p.text.size() && !too_many) {
      unsigned char c = static_cast<unsigned char>(p.text[i]);
      if ((c < 0x80 || bytes) && !ascii_separator[c]) {
        ++i;
        continue;
      }
      size_t n = bytes ? 1 : vorn::base::utf8::char_len(p.text, i);
      std::string_view ch = std::string_view(p.text).substr(i, n);
      if (!is_separator(ch)) {
        i += n;
        continue;
      }
      flush(i);
      if (is_ifs_whitespace(ch)) {
        if (has_content) {
          emit();
          after_whitespace_delimiter = true;
        }
      } else if (after_whitespace_delimiter && !has_content) {
        after_whitespace_delimiter = false;  // "a : b": one delimiter
      } else {
        emit();
        after_whitespace_delimiter = false;
      }
      i += n;
      run = i;
    }
    flush(i);
  }

  void run(std::vector<ExpansionField>& fields) {
    // Room for every field up front: the list can be long, and growing it
    // step by step costs more than counting.
    size_t estimate = fields.size();
    for (const auto& f : fields) {
      for (const auto& p : f.pieces) {
        if (!p.splittable || p.script_text || ifs.empty()) continue;
        for (unsigned char c : p.text) estimate += c >= 0x80 || ascii_separator[c];
      }
    }
    sink.out.reserve(std::min(estimate, most_fields));
    for (auto& field : fields) {
      if (too_many) break;
      has_content = false;
      after_whitespace_delimiter = false;
      for (auto& p : field.pieces) {
        if (!p.splittable) {
          sink.append_piece(std::move(p));
          has_content = true;
          after_whitespace_delimiter = false;
        } else if (p.script_text || ifs.empty()) {
          if (!p.text.empty()) append(p, p.text);
        } else {
          split_piece(p);
        }
      }
      if (has_content) emit();
      sink.current = {};
    }
  }
};

std::string ifs_separators(const WordExpander& expander) {
  auto ifs_value = variable_text(expander.shell, "IFS");
  return ifs_value ? *ifs_value : std::string(" \t\n");
}

// Whether splitting reads bytes: only an IFS beyond ASCII can tell bytes
// from characters, so the locale is looked up only then.
bool split_reads_bytes(const WordExpander& expander, std::string_view ifs) {
  return !vorn::base::utf8::is_ascii(ifs) && !text_is_multibyte(expander.shell);
}

}  // namespace

std::vector<ExpansionField> split_fields_by_ifs(const WordExpander& expander, std::vector<ExpansionField> fields,
                                               bool* too_many) {
  std::string ifs = ifs_separators(expander);
  Splitter<PieceFields> s(ifs, split_reads_bytes(expander, ifs), max_expansion_fields(expander.shell));
  s.run(fields);
  if (too_many) *too_many = s.too_many;
  return std::move(s.sink.out);
}

size_t max_expansion_fields(const Interpreter& shell) { return std::max<size_t>(shell.capture_limit / 128, 4096); }

// ---------------------------------------------------------------------------
// Pathname expansion step

Result<std::vector<std::string>> expand_pathnames_in_field(WordExpander& expander, const ExpansionField& field) {
  Pattern pattern;
  for (const auto& p : field.pieces) {
    pattern.pieces.push_back({p.splittable ? PatternPiece::Kind::Pattern : PatternPiece::Kind::Literal, p.text});
  }
  const auto& opts = expander.shell.options;
  // Set before the syntax check: with extglob, @(a|b) alone is glob syntax.
  pattern.enable_extended_globbing = opts.extglob;
  pattern.multiline = true;
  pattern.case_insensitive = opts.nocaseglob;
  if (!pattern.has_glob_syntax()) return std::vector<std::string>{field.text()};
  auto paths = expand_pathname_pattern(expander.shell, pattern, &expander.params);
  if (!paths && (paths.error().kind() == ErrorKind::Interrupted || paths.error().kind() == ErrorKind::TooMuchData))
    return fail(std::move(paths).error());
  if (paths && !paths->empty()) return std::move(paths).value();
  // As in bash, the rest of the command line is abandoned, through any
  // function calls it is in.
  if (paths && opts.failglob) return fail(Error::with_text(ErrorKind::NoMatch, field.text()).set_abandons_command().set_ends_under_errexit());
  if (opts.nullglob) return std::vector<std::string>{};
  return std::vector<std::string>{field.text()};
}

// ---------------------------------------------------------------------------
// Whole words

namespace {

// Whether an unquoted piece of the field holds a character that can start
// glob syntax; fields without one skip the pattern machinery entirely.
bool may_hold_glob(const ExpansionField& f) {
  for (const auto& p : f.pieces) {
    if (p.splittable && p.text.find_first_of("*?[(") != std::string::npos) return true;
  }
  return false;
}

std::string take_text(ExpansionField& f) {
  if (f.pieces.size() == 1) return std::move(f.pieces[0].text);
  return f.text();
}

// A word that is one arithmetic expansion, `$((...))` or `"$((...))"`
// (counters, arguments computed from arguments): its expression piece.
// Its value is the expansion's whole result, so no expansion records or
// brace pass are needed to reach it.
struct ArithmeticWord {
  CachedPieces parsed;    // keeps `text` alive when it is the parser's
  std::string_view text;  // the expression, as the parser reads it
  bool quoted = false;
};

// The expression of `$((expression))` read straight from the word when
// nothing in it can stand for more than itself to the parser: no quote,
// backslash or backquote, and no `$` that opens a substitution or a brace.
// Parentheses inside must pair up, with none closing the `$((` early.
// Anything else is left to the parser.
std::optional<std::string_view> plain_arithmetic_body(std::string_view inner) {
  int depth = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    switch (inner[i]) {
      case '\'': case '"': case '\\': case '`': return std::nullopt;
      case '$':
        if (i + 1 < inner.size()) {
          const char n = inner[i + 1];
          if (n == '(' || n == '{' || n == '[' || n == '\'' || n == '"') return std::nullopt;
        }
        break;
      case '(': ++depth; break;
      case ')':
        if (depth == 0) return std::nullopt;
        --depth;
        break;
      default: break;
    }
  }
  if (depth != 0) return std::nullopt;
  return inner;
}

std::optional<ArithmeticWord> lone_arithmetic(const WordExpander& ex, std::string_view word) {
  if (ex.parse_as_heredoc) return std::nullopt;
  ArithmeticWord w;
  w.quoted = !word.empty() && word[0] == '"';
  std::string_view body = w.quoted ? word.substr(1) : word;
  if (!body.starts_with("$((") || !word.ends_with(w.quoted ? "))\"" : "))")) return std::nullopt;
  const size_t close = w.quoted ? 3 : 2;
  if (body.size() >= 3 + close) {
    if (auto inner = plain_arithmetic_body(body.substr(3, body.size() - 3 - close))) {
      w.text = *inner;
      return w;
    }
  }
  auto parsed = parse_word_cached(word, ex.parser_options);
  if (!parsed) return std::nullopt;  // the full path reports it
  w.parsed = std::move(parsed).value();
  if (w.parsed->size() != 1) return std::nullopt;
  const WordPiece* p = &w.parsed->front();
  if (w.quoted) {
    if (p->kind != WordPiece::Kind::DoubleQuoted || p->pieces.size() != 1) return std::nullopt;
    p = &p->pieces.front();
  }
  if (p->kind != WordPiece::Kind::Arithmetic) return std::nullopt;
  w.text = p->text;
  return w;
}

Result<std::string> arithmetic_word_value(WordExpander& ex, const ArithmeticWord& w) {
  auto quotes_guard = vorn::base::set_for_scope(ex.in_double_quotes, ex.in_double_quotes || w.quoted);
  auto text = ex.expand_arithmetic_text(w.text);
  if (!text) return fail(text.error());
  auto params_guard = vorn::base::set_for_scope(ex.shell.arithmetic_params, &ex.params);
  auto v = evaluate_arithmetic(ex.shell, *text);
  if (!v) return fail(v.error());
  return std::to_string(*v);
}

}  // namespace

Result<std::vector<std::string>> WordExpander::full_expand_with_splitting(std::string_view word) {
  Result<Expansion> e = Expansion{};
  if (auto arith = lone_arithmetic(*this, word)) {
    auto value = arithmetic_word_value(*this, *arith);
    if (!value) return fail(value.error());
    // Quoted, the value is one field; unquoted, it is split as any
    // expansion is (IFS may hold digits or '-').
    if (arith->quoted) return std::vector<std::string>{std::move(value).value()};
    // Digits and a sign hold no glob syntax: without an IFS character among
    // them the value is one field.
    std::string_view separators = " \t\n";
    auto ifs = shell.env.get("IFS");
    const auto* ifs_text = ifs ? std::get_if<std::string>(&ifs->second->value.storage()) : nullptr;
    if (ifs_text) separators = *ifs_text;
    if ((!ifs || ifs_text) && !vorn::base::contains_any_byte_of(*value, separators))
      return std::vector<std::string>{std::move(value).value()};
    e = Expansion::of_text(std::move(value).value());
  } else {
    join_unquoted_lists = true;
    e = basic_expand(word);
  }
  if (!e) return fail(e.error());
  bool glob = !disable_pathname_expansion && !shell.options.noglob;
  if (!glob || std::none_of(e->fields.begin(), e->fields.end(), may_hold_glob)) {
    std::string ifs = ifs_separators(*this);
    Splitter<TextFields> s(ifs, split_reads_bytes(*this, ifs), max_expansion_fields(shell));
    s.run(e->fields);
    if (s.too_many) return fail(ErrorKind::TooMuchData);
    return std::move(s.sink.out);
  }
  bool too_many = false;
  auto fields = split_fields_by_ifs(*this, std::move(e->fields), &too_many);
  if (too_many) return fail(ErrorKind::TooMuchData);
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (auto& f : fields) {
    if (!may_hold_glob(f)) {
      out.push_back(take_text(f));
      continue;
    }
    auto paths = expand_pathnames_in_field(*this, f);
    if (!paths) return fail(paths.error());
    for (auto& p : *paths) out.push_back(std::move(p));
  }
  return out;
}

Result<Pattern> WordExpander::expand_pattern(std::string_view word, bool first_field) {
  auto e = basic_expand(word);
  if (!e) return fail(e.error());
  Pattern pattern;
  // Only fields that a quoted list ("$@") separates are cut off; an unquoted
  // list is one word here, its elements joined with blanks.
  if (first_field && e->fields.size() > 1) {
    auto quoted_end = [](const ExpansionField& f, bool back) {
      if (f.pieces.empty()) return true;
      return !(back ? f.pieces.back() : f.pieces.front()).splittable;
    };
    if (quoted_end(e->fields[0], true) && quoted_end(e->fields[1], false)) e->fields.resize(1);
  }
  for (size_t i = 0; i < e->fields.size(); ++i) {
    if (i) pattern.pieces.push_back({PatternPiece::Kind::Pattern, " "});
    for (auto& p : e->fields[i].pieces) {
      pattern.pieces.push_back(
          {p.splittable ? PatternPiece::Kind::Pattern : PatternPiece::Kind::Literal, std::move(p.text)});
    }
  }
  pattern.multiline = true;
  return pattern;
}

Result<std::string> WordExpander::expand_to_str(Interpreter& shell, ExecutionParameters& params,
                                                const WordExpansionOptions& options, std::string_view word) {
  WordExpander ex(shell, params);
  ex.parser_options = parser_options_of(shell);
  ex.parser_options.tilde_expansion_at_word_start = options.tilde_expansion;
  ex.disable_brace_expansion = !options.brace_expansion;
  ex.disable_command_substitution = !options.command_substitution;
  ex.disable_pathname_expansion = !options.pathname_expansion;
  auto e = ex.basic_expand(word);
  if (!e) return fail(e.error());
  return std::move(*e).joined_text();
}

namespace {

WordExpander text_expander(Interpreter& shell, ExecutionParameters& params) {
  WordExpander ex(shell, params);
  ex.parser_options = parser_options_of(shell);
  // Only words that become fields are brace-expanded (bash leaves
  // assignment values, case words and here-strings alone).
  ex.disable_brace_expansion = true;
  ex.single_text = true;
  return ex;
}

}  // namespace

Result<std::string> expand_word_to_text(Interpreter& shell, ExecutionParameters& params, std::string_view word,
                                        bool assignment_words) {
  if (auto simple = expand_simple_text(shell, word)) return std::move(*simple);
  auto ex = text_expander(shell, params);
  ex.parser_options.tilde_in_assignment_words = assignment_words;
  auto e = ex.basic_expand(word);
  if (!e) return fail(e.error());
  return std::move(*e).joined_text();
}

Result<std::string> expand_here_string(Interpreter& shell, ExecutionParameters& params, std::string_view word) {
  if (auto simple = expand_simple_text(shell, word)) return std::move(*simple);
  auto ex = text_expander(shell, params);
  ex.star_lists_joined = true;
  ex.lists_null_only_when_empty = true;
  auto e = ex.basic_expand(word);
  if (!e) return fail(e.error());
  return std::move(*e).joined_text();
}

Result<std::string> expand_name_string_key(Interpreter& shell, std::string_view subscript) {
  ExecutionParameters params;
  return expand_word_to_text(shell, params, subscript);
}

Result<std::string> expand_assignment_value(Interpreter& shell, ExecutionParameters& params, std::string_view word,
                                            ListElement element) {
  if (auto simple = expand_simple_text(shell, word)) return std::move(*simple);
  bool too_much = false;
  if (auto joined = expand_concatenated_references(shell, word, too_much)) return std::move(*joined);
  if (too_much) return fail(ErrorKind::TooMuchData);
  auto ex = text_expander(shell, params);
  ex.parser_options.tilde_expansion_after_colon = true;
  ex.assignment_value = true;
  ex.star_lists_joined = true;
  ex.blank_joins_lists = element == ListElement::Indexed;
  ex.lists_null_only_when_empty = element == ListElement::None;
  if (auto arith = lone_arithmetic(ex, word)) return arithmetic_word_value(ex, *arith);
  auto e = ex.basic_expand(word);
  if (!e) return fail(e.error());
  return std::move(*e).joined_text();
}

Result<std::vector<std::string>> expand_and_split_word(Interpreter& shell, ExecutionParameters& params,
                                                       std::string_view word, bool assignment_words) {
  if (auto simple = simple_field(shell, word)) return std::vector<std::string>{std::move(*simple)};
  WordExpander ex(shell, params);
  ex.parser_options = parser_options_of(shell);
  ex.parser_options.tilde_in_assignment_words = assignment_words;
  return ex.full_expand_with_splitting(word);
}

std::optional<std::string> expand_simple_field(Interpreter& shell, std::string_view word) {
  return simple_field(shell, word);
}

Result<Pattern> expand_word_to_pattern(Interpreter& shell, ExecutionParameters& params, std::string_view word,
                                       bool first_field) {
  auto ex = text_expander(shell, params);
  ex.in_pattern = true;
  ex.parser_options.tilde_in_assignment_words = true;
  auto p = ex.expand_pattern(word, first_field);
  if (!p) return fail(p.error());
  p->enable_extended_globbing = shell.options.extglob;
  return p;
}

Result<std::string> expand_heredoc_body(Interpreter& shell, ExecutionParameters& params, std::string_view body) {
  auto ex = text_expander(shell, params);
  if (!needs_parsing(body, true)) return std::string(body);
  parser::WordParseOptions o = word_parse_options(ex.parser_options);
  o.heredoc = true;
  o.tilde_at_start = false;
  auto parsed = parser::parse_word(body, o);
  if (!parsed) return fail(Error::with_text(ErrorKind::WordParseError, parsed.error().message));
  // The body reads like one double-quoted sequence.
  ex.in_heredoc_body = true;
  auto e = ex.expand_quoted_sequence(*parsed);
  if (!e) return fail(e.error());
  return std::move(*e).joined_text();
}

Result<int64_t> expand_and_evaluate_arithmetic(Interpreter& shell, ExecutionParameters& params, std::string_view text,
                                               bool as_command) {
  auto ex = text_expander(shell, params);
  auto expanded = ex.expand_arithmetic_text(text);
  if (!expanded) return fail(expanded.error());
  auto params_guard = vorn::base::set_for_scope(shell.arithmetic_params, &params);
  if (!as_command) return evaluate_arithmetic(shell, *expanded);
  if (shell.options.xtrace) trace_command(shell, params, "(( " + *expanded + " ))");
  return evaluate_arithmetic_command(shell, *expanded);
}

}  // namespace tolv
