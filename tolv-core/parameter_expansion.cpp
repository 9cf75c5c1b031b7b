#include "tolv-core/parameter_expansion.hpp"

#include "base/case_map.hpp"
#include "base/scope_guard.hpp"
#include "base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tolv-core/arithmetic.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/options.hpp"
#include "tolv-core/prompt.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

namespace {

using parser::ParameterExpr;
using parser::ParameterRef;
using parser::ParamOp;
using RefKind = ParameterRef::Kind;

// ---------------------------------------------------------------------------
// Characters

using vorn::base::utf8::char_len;
using vorn::base::utf8::count_chars;

std::string signed_decimal(int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Small expansion builders

Expansion list_of(std::vector<std::string> items, bool concatenate) {
  Expansion e;
  e.fields.reserve(items.size());
  for (auto& s : items) e.fields.push_back(ExpansionField::of(ExpansionPiece{true, std::move(s)}));
  e.concatenate = concatenate;
  e.from_array = true;
  e.undefined = false;
  return e;
}

std::string join_with(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

Expansion undefined_value() {
  Expansion e = Expansion::of_text(std::string());
  e.undefined = true;
  return e;
}

bool all_ascii(const Expansion& e) {
  for (const auto& f : e.fields)
    for (const auto& p : f.pieces)
      if (!vorn::base::utf8::is_ascii(p.text)) return false;
  return true;
}

Error fatal(Error e) {
  e.set_fatal(true);
  return e;
}

// The length of an unbound array element under nounset abandons the command, through the
// functions it is in (the shell goes on with its next command); under errexit it ends the shell
// with status 1.
Error unbound_length(Error e, bool errexit) {
  if (errexit) return std::move(e.set_ends_command_string_with_1());
  e.set_fatal(false);
  return std::move(e.set_abandons_command());
}

// Characters that make a word need the full expander; anything else is its
// own expansion.
bool is_plain_word(std::string_view w) {
  return w.find_first_of("$`'\"\\~") == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// The context of one ${...} evaluation

class ParamEval {
 public:
  explicit ParamEval(WordExpander& ex, parser::ParameterExpr* disposable = nullptr)
      : ex_(ex), sh_(ex.shell), access_(ex.shell), disposable_(disposable) {}

  Result<Expansion> run(const ParameterExpr& expr);

 private:
  WordExpander& ex_;
  Interpreter& sh_;
  InterpreterAccess access_;
  // The expression being run when its operand may be taken (see expand_parameter).
  parser::ParameterExpr* disposable_;
  // The operand word of an expression: taken from it when the expression is disposable, else
  // borrowed (an absent word is empty).
  struct Operand {
    std::string owned;
    const std::string* borrowed = nullptr;
    std::string_view text() const { return borrowed ? std::string_view(*borrowed) : std::string_view(owned); }
  };
  Operand take_operand(const ParameterExpr& expr);

  // Values of parameters
  Result<Expansion> value_of(const ParameterRef& ref, bool unset_allowed);
  Result<ParameterRef> resolve_indirect(const ParameterRef& ref, bool unset_allowed);
  bool is_nameref(const std::string& name) const;
  Result<std::string> nameref_target(const std::string& name) const;
  // Set by ${!ref} on a name reference: the text every form works on.
  std::optional<std::string> literal_value_;
  // Set while `${#name[index]}` reads its element: a negative index before the first element
  // then ends the command string instead of drawing a complaint.
  bool counting_element_ = false;
  Result<Expansion> unset_parameter(const ParameterRef& ref, bool unset_allowed);
  Expansion special_value(char c);
  Result<std::string> evaluate_index(const std::string& name, const std::string& index);
  Result<int64_t> arithmetic(std::string_view text);
  const IntegerEvaluator* evaluator() const { return sh_.arithmetic ? &sh_.arithmetic : nullptr; }

  // Operand words
  Result<Expansion> operand_word(Operand word);
  Result<Expansion> quoted_operand(Result<Expansion> e);
  Result<Expansion> basic(std::string_view word, bool in_double_quotes);
  Result<Expansion> basic_owned(std::string word, bool in_double_quotes);
  Result<Expansion> basic(Operand word, bool in_double_quotes);
  Result<std::optional<Pattern>> pattern_word(const std::optional<std::string>& word, bool case_insensitive);
  struct Replacement {
    struct Segment {
      bool match = false;  // stands for the matched text
      std::string text;
    };
    std::vector<Segment> segments;
    bool uses_match = false;
  };
  Result<Replacement> replacement_word(const std::optional<std::string>& word);
  Status add_replacement_text(Replacement& r, std::string_view text, bool active);

  // Forms
  Result<Expansion> assign_default(const ParameterRef& ref, const ParameterExpr& expr);
  Result<Expansion> substring(const ParameterRef& ref, const ParameterExpr& expr);
  Result<Expansion> prefix_names(const ParameterExpr& expr);
  Result<Expansion> array_keys(const ParameterExpr& expr);
  Result<Expansion> remove(const ParameterRef& ref, const ParameterExpr& expr);
  Result<Expansion> remove_pattern(const ParameterRef& ref, const ParameterExpr& expr);
  Expansion joined_as_text(Expansion e);
  Result<Expansion> replace(const ParameterRef& ref, const ParameterExpr& expr);
  Result<std::optional<std::string>> replace_text(std::string_view t, const Pattern& pattern, const Replacement& rep,
                                                  parser::ReplaceKind kind);
  Result<Expansion> change_case(const ParameterRef& ref, const ParameterExpr& expr);
  Result<Expansion> transform(const ParameterRef& ref, const ParameterExpr& expr);
  Expansion command_words(std::vector<std::string> parts, size_t fixed_gaps, bool star, size_t name_length = 0);
  bool unquoted_under_null_ifs();
  ExpansionState state_of(const Expansion& e);

  // Name references are followed to the variable they name.
  const ShellVariable* variable(const std::string& name) const {
    auto direct = sh_.env.get(name);
    if (!direct || !direct->second->treat_as_nameref) return direct ? direct->second : nullptr;
    warn_if_circular_reference(sh_, ex_.params, name);
    auto v = sh_.env.get_followed(name);
    return v ? v->second : nullptr;
  }
};

// Rewrites every field's text through `step`, keeping the flags.
template <class Step>
Result<Expansion> rewrite_fields(Expansion e, Step step) {
  Expansion out;
  out.concatenate = e.concatenate;
  out.from_array = e.from_array;
  out.undefined = e.undefined;
  out.fields.reserve(e.fields.size());
  for (auto& f : e.fields) {
    std::string text;
    if (f.pieces.size() == 1) {
      text = std::move(f.pieces[0].text);
    } else {
      for (auto& p : f.pieces) text += p.text;
    }
    VORN_TRY_AS(std::string stepped, step(std::move(text)));
    out.fields.push_back(ExpansionField::of(ExpansionPiece{true, std::move(stepped)}));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Values

Expansion ParamEval::special_value(char c) {
  switch (c) {
    case '@':
    case '*': return list_of(sh_.current_positional_parameters(), c == '*');
    case '#': return Expansion::of_text(signed_decimal(int64_t(sh_.current_positional_parameters().size())));
    case '?': return Expansion::of_text(signed_decimal(sh_.last_exit_status));
    case '-': return Expansion::of_text(current_option_letters(sh_.options));
    case '$': return Expansion::of_text(signed_decimal(sh_.original_process_id.value_or(::getpid())));
    case '!': {
      // The last background job's id, kept after the job has left the table.
      if (sh_.last_background_id) return Expansion::of_text(std::to_string(*sh_.last_background_id));
      return Expansion::of_text(std::string());
    }
    case '0': return Expansion::of_text(access_.dollar_zero().value_or(std::string()));
    default: return Expansion::of_text(std::string());
  }
}

Result<Expansion> ParamEval::unset_parameter(const ParameterRef& ref, bool unset_allowed) {
  if (unset_allowed || !sh_.options.nounset) return undefined_value();
  return fail(fatal(Error::with_text(ErrorKind::ExpandingUnsetVariable, ref.display())));
}

// Literal integers skip the arithmetic evaluator: `${a[3]}` and `${v: -2}`
// are by far the common forms. A leading zero means octal there, so such
// texts go the long way.
std::optional<int64_t> literal_integer(std::string_view t) {
  size_t i = 0, n = t.size();
  while (i < n && (t[i] == ' ' || t[i] == '\t')) ++i;
  while (n > i && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
  if (i == n) return int64_t(0);
  bool neg = false;
  if (t[i] == '-' || t[i] == '+') {
    neg = t[i] == '-';
    ++i;
  }
  if (i == n || n - i > 18) return std::nullopt;
  if (t[i] == '0' && n - i > 1) return std::nullopt;
  int64_t v = 0;
  for (size_t k = i; k < n; ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
    v = v * 10 + (t[k] - '0');
  }
  return neg ? -v : v;
}

Result<int64_t> ParamEval::arithmetic(std::string_view text) {
  if (auto v = literal_integer(text)) return *v;
  return expand_and_evaluate_arithmetic(sh_, ex_.params, text, false);
}

Result<std::string> ParamEval::evaluate_index(const std::string& name, const std::string& index) {
  const ShellVariable* var = variable(name);
  if (var && var->value.keyed_by_text()) {
    if (is_plain_word(index)) return index;
    VORN_TRY_AS(auto e, basic(index, false));
    std::string key = std::move(e).joined_text();
    // An empty key only draws a complaint: the element reads as unset.
    if (key.empty()) (void)ex_.params.stderr_(sh_.open_files).write_all("error: " + name + ": bad array subscript\n");
    return key;
  }
  auto v = arithmetic(index);
  if (!v.ok()) return fail(subscript_error(std::move(v).error()));
  // A negative subscript before the first element only draws a complaint.
  if (*v < 0) {
    // Before the first element when -v passes the top index plus one, reckoned without
    // overflow (the top index may be the largest there is). A scalar counts none:
    // "${s[-1]}" complains too.
    bool before_first = true;
    if (const IndexedArray* map = var ? std::get_if<IndexedArray>(&var->value.storage()) : nullptr) {
      if (!map->empty()) before_first = *v + int64_t(map->last_index()) < -1;
    }
    if (before_first && counting_element_) {
      // The length of an unset name's element is 0, without complaint.
      if (var) {
        Error err = Error::with_text(ErrorKind::ArrayIndexOutOfRange, name + "[" + index + "]");
        return fail(std::move(err.set_ends_command_string_with_1()));
      }
    } else if (before_first) {
      (void)ex_.params.stderr_(sh_.open_files).write_all("error: " + name + ": bad array subscript\n");
    }
  }
  return signed_decimal(*v);
}

bool ParamEval::is_nameref(const std::string& name) const {
  auto v = sh_.env.get(name);
  return v && v->second->treat_as_nameref;
}

// The name at the end of a chain of references; a reference without a
// value cannot be followed.
Result<std::string> ParamEval::nameref_target(const std::string& name) const {
  if (sh_.env.follow_nameref(name).circular)
    return fail(Error::with_text(ErrorKind::WordParseError, name + ": invalid indirect expansion"));
  std::string current = name;
  for (int hop = 0; hop < 8; ++hop) {
    auto v = sh_.env.get(current);
    if (!v || !v->second->treat_as_nameref) break;
    const auto* target = std::get_if<std::string>(&v->second->value.storage());
    if (!target || target->empty()) {
      if (hop > 0) break;
      return fail(Error::with_text(ErrorKind::WordParseError, name + ": invalid indirect expansion"));
    }
    current = *target;
    if (!is_valid_variable_name(current)) break;
  }
  return current;
}

Result<Expansion> ParamEval::value_of(const ParameterRef& ref, bool unset_allowed) {
  if (literal_value_) return Expansion::of_text(*literal_value_);
  switch (ref.kind) {
    case RefKind::Special:
      // $! is unset until a job has been started (nounset, ${!-word}).
      if (ref.special == '!' && !sh_.last_background_id) return unset_parameter(ref, unset_allowed);
      return special_value(ref.special);
    case RefKind::Positional: {
      auto& args = sh_.current_positional_parameters();
      if (ref.number >= 1 && ref.number <= args.size()) return Expansion::of_text(args[ref.number - 1]);
      return unset_parameter(ref, unset_allowed);
    }
    case RefKind::Named: {
      if (!is_valid_variable_name(ref.name))
        return fail(Error::with_text(ErrorKind::BadSubstitution, ref.name));
      auto direct = sh_.env.get(ref.name);
      // A plain variable (the usual case) needs no more lookups.
      if (direct && !direct->second->treat_as_nameref) {
        const ShellVariable* var = direct->second;
        if (!var->value.is_unset())
          if (auto text = var->value.to_text(&access_)) return Expansion::of_text(std::move(*text));
        return unset_parameter(ref, unset_allowed);
      }
      if (!direct) return unset_parameter(ref, unset_allowed);
      if (auto element = sh_.env.nameref_element(ref.name)) {
        ParameterRef inner = ref;
        inner.name = std::move(element->first);
        inner.kind = RefKind::Indexed;
        if (element->second == "@" || element->second == "*") {
          inner.kind = RefKind::AllElements;
          inner.concatenate = element->second == "*";
        }
        inner.index = std::move(element->second);
        return value_of(inner, unset_allowed);
      }
      if (const ShellVariable* var = variable(ref.name)) {
        if (!var->value.is_unset())
          if (auto text = var->value.to_text(&access_)) return Expansion::of_text(std::move(*text));
      }
      return unset_parameter(ref, unset_allowed);
    }
    case RefKind::Indexed: {
      VORN_TRY_AS(auto index, evaluate_index(ref.name, ref.index));
      if (const ShellVariable* var = variable(ref.name)) {
        // A scalar has only element 0; a negative index finds nothing.
        if (var->value.is_string() && read_decimal_integer(index) < 0) return unset_parameter(ref, unset_allowed);
        auto found = var->value.get_at(index, &access_);
        if (found.ok() && *found) return Expansion::of_text(std::move(**found));
      }
      return unset_parameter(ref, unset_allowed);
    }
    case RefKind::AllElements: {
      const ShellVariable* var = variable(ref.name);
      return list_of(var ? var->value.element_values(&access_) : std::vector<std::string>{}, ref.concatenate);
    }
  }
  return Expansion::of_text(std::string());
}

// ${!p...}: the value of p names the parameter to use.
Result<ParameterRef> ParamEval::resolve_indirect(const ParameterRef& ref, bool unset_allowed) {
  // A name that no variable has names nothing, also under `set -u`.
  if (ref.kind == RefKind::Named && !variable(ref.name))
    return fail(Error::with_text(ErrorKind::WordParseError, ref.name + ": invalid indirect expansion"));
  VORN_TRY_AS(auto named, value_of(ref, unset_allowed));
  // A variable without a value (an array without element 0 too) leads to nothing: the expansion
  // is unset, not an error.
  if (named.undefined) {
    ParameterRef nothing;
    nothing.kind = RefKind::Positional;
    nothing.number = 0;
    return nothing;
  }
  std::string text = named.joined_text();
  auto parsed = parser::parse_parameter_expr(text);
  if (!parsed.ok() || parsed->op != ParamOp::Plain || parsed->indirect)
    return fail(Error::with_text(ErrorKind::WordParseError,
                                 (ref.kind == RefKind::Named ? ref.name : ref.display()) + ": invalid indirect expansion"));
  return std::move(parsed).value().param;
}

// ---------------------------------------------------------------------------
// Operand words

Result<Expansion> ParamEval::basic(std::string_view word, bool in_double_quotes) {
  auto quotes_guard = vorn::base::set_for_scope(ex_.in_double_quotes, in_double_quotes);
  return ex_.basic_expand(word);
}

Result<Expansion> ParamEval::basic_owned(std::string word, bool in_double_quotes) {
  auto quotes_guard = vorn::base::set_for_scope(ex_.in_double_quotes, in_double_quotes);
  return ex_.basic_expand_owned(std::move(word));
}

Result<Expansion> ParamEval::basic(Operand word, bool in_double_quotes) {
  if (word.borrowed) return basic(*word.borrowed, in_double_quotes);
  return basic_owned(std::move(word.owned), in_double_quotes);
}

ParamEval::Operand ParamEval::take_operand(const ParameterExpr& expr) {
  Operand o;
  if (!expr.word) return o;
  if (disposable_ != &expr) {
    o.borrowed = &*expr.word;
    return o;
  }
  // Nothing reads the operand again: the expression is expanded once, with this word last.
  o.owned = std::move(*disposable_->word);
  disposable_->word.reset();
  return o;
}

// Inside double quotes, a word of ${p-w} or ${p+w} that gives no field
// ("$@" over no parameters) leaves one empty field: the quotes around the
// whole expansion.
Result<Expansion> ParamEval::quoted_operand(Result<Expansion> e) {
  if (e.ok() && ex_.in_double_quotes && e->fields.empty()) {
    // Counts as a list with an element beside an empty "$@".
    Expansion empty = Expansion::of_text(std::string());
    empty.from_array = true;
    return empty;
  }
  return e;
}

// The word of ${p-w}, ${p=w}, ${p+w}. Inside double quotes the word is read
// as if it were double-quoted itself, unless it is one double-quoted string.
Result<Expansion> ParamEval::operand_word(Operand word) {
  std::string_view w = word.text();
  if (is_plain_word(w)) {
    return Expansion::of_piece(
        ExpansionPiece{!ex_.in_double_quotes, word.borrowed ? std::string(w) : std::move(word.owned)});
  }
  if (!ex_.in_double_quotes) return basic(std::move(word), false);
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"' && w.find('"', 1) == w.size() - 1) {
    // One inner double-quoted string: read as double-quoted text, except
    // that a backslash before any character is removed.
    std::string inner = "\"";
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == '\\' && i + 2 < w.size() && std::string_view("$`\\\n").find(w[i + 1]) == std::string_view::npos) continue;
      inner += w[i];
      if (w[i] == '\\' && i + 2 < w.size()) inner += w[++i];
    }
    inner += '"';
    std::string().swap(word.owned);  // let go of the operand's text before expanding its copy
    return basic_owned(std::move(inner), false);
  }
  // A backslash before the closing brace only protected it from ending the
  // ${...}; inside double quotes it would otherwise stay.
  // $'...' outside inner double quotes is decoded there too, and $"..."
  // reads as "...".
  std::string quoted;
  quoted.reserve(w.size() + 2);
  quoted += '"';
  bool inner_quotes = false;
  int depth = 0;  // inside a nested ${ }, $( ) or ( )
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '\\' && i + 1 < w.size()) {
      if (w[i + 1] != '}') quoted += c;
      quoted += w[++i];
      continue;
    }
    if (c == '"') inner_quotes = !inner_quotes;
    if (c == '$' && i + 1 < w.size() && (w[i + 1] == '{' || w[i + 1] == '(')) {
      ++depth;
      quoted += c;
      quoted += w[++i];
      continue;
    }
    if (depth > 0 && (c == '(' || c == '{')) ++depth;
    if (depth > 0 && (c == ')' || c == '}')) --depth;
    if (depth == 0 && !inner_quotes && c == '$' && i + 1 < w.size() && w[i + 1] == '"') continue;
    // (Not in a here-document body, where $'...' stays as it is written.)
    if (depth == 0 && !inner_quotes && c == '$' && i + 1 < w.size() && w[i + 1] == '\'' && !ex_.in_heredoc_body) {
      size_t end = i + 2;
      while (end < w.size() && w[end] != '\'') end += w[end] == '\\' ? 2 : 1;
      if (end < w.size()) {
        VORN_TRY_AS(auto decoded, expand_backslash_escapes(w.substr(i + 2, end - i - 2), EscapeMode::AnsiC,
                                                 text_is_multibyte(sh_)));
        for (char d : decoded.bytes) {
          if (d == '\0') break;
          if (d == '\\' || d == '$' || d == '`' || d == '"') quoted += '\\';
          quoted += d;
        }
        i = end;
        continue;
      }
    }
    quoted += c;
  }
  quoted += '"';
  std::string().swap(word.owned);  // let go of the operand's text before expanding its copy
  return basic_owned(std::move(quoted), true);
}

// A pattern operand reads unquoted text as pattern even inside double
// quotes; quoted parts match literally.
Result<std::optional<Pattern>> ParamEval::pattern_word(const std::optional<std::string>& word,
                                                       bool case_insensitive) {
  if (!word) return std::optional<Pattern>();
  Pattern p;
  if (is_plain_word(*word)) {
    p = Pattern::from_text(*word);
  } else {
    auto r = [&] {
      auto quotes_guard = vorn::base::set_for_scope(ex_.in_double_quotes, false);
      auto pattern_guard = vorn::base::set_for_scope(ex_.in_pattern, true);
      return ex_.expand_pattern(*word);
    }();
    if (!r.ok()) return fail(std::move(r).error());
    p = std::move(r).value();
  }
  p.enable_extended_globbing = sh_.options.extglob;
  p.multiline = true;
  p.case_insensitive = case_insensitive;
  return std::optional<Pattern>(std::move(p));
}

// Text of the replacement word. With patsub_replacement, an unquoted `&`
// stands for the matched text and an unquoted backslash protects a following
// `&` or backslash; that holds for text produced by unquoted expansions too,
// while quoted parts are always inserted as they are.
Status ParamEval::add_replacement_text(Replacement& r, std::string_view text, bool active) {
  auto literal = [&](std::string_view t) {
    if (t.empty()) return;
    if (r.segments.empty() || r.segments.back().match) r.segments.push_back({false, {}});
    r.segments.back().text += t;
  };
  if (!active || !sh_.options.patsub_replacement) {
    literal(text);
    return {};
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '&' || text[i + 1] == '\\')) {
      literal(text.substr(start, i - start));
      start = i + 1;  // keep the protected character
      ++i;
    } else if (c == '&') {
      literal(text.substr(start, i - start));
      r.segments.push_back({true, {}});
      r.uses_match = true;
      start = i + 1;
    }
  }
  literal(text.substr(start));
  return {};
}

Result<ParamEval::Replacement> ParamEval::replacement_word(const std::optional<std::string>& word) {
  Replacement r;
  if (!word || word->empty()) return r;
  if (is_plain_word(*word)) {
    VORN_TRY(add_replacement_text(r, *word, true));
    return r;
  }
  parser::WordParseOptions opts;
  opts.settings = parse_settings_for(sh_, false);
  auto parsed = parser::parse_word(*word, opts);
  if (!parsed.ok()) return fail(Error::with_text(ErrorKind::WordParseError, parsed.error().message));
  auto quotes_guard = vorn::base::set_for_scope(ex_.in_double_quotes, false);

  using PK = parser::WordPiece::Kind;
  for (const auto& piece : *parsed) {
    switch (piece.kind) {
      case PK::Text: VORN_TRY(add_replacement_text(r, piece.text, true)); break;
      case PK::SingleQuoted: VORN_TRY(add_replacement_text(r, piece.text, false)); break;
      case PK::Escape: {
        std::string_view t = piece.text;
        if (!t.empty() && t[0] == '\\') t.remove_prefix(1);
        VORN_TRY(add_replacement_text(r, t, false));
        break;
      }
      case PK::Parameter: {
        // Quoted parts of a nested operand (${v:-"&"}) stay literal.
        VORN_TRY_AS(auto e, expand_parameter(ex_, *piece.param));
        for (size_t f = 0; f < e.fields.size(); ++f) {
          if (f) VORN_TRY(add_replacement_text(r, " ", false));
          for (const auto& p : e.fields[f].pieces) VORN_TRY(add_replacement_text(r, p.text, p.splittable));
        }
        break;
      }
      case PK::DoubleQuoted:
      case PK::LocaleQuoted: {
        // Expanded here when it holds only text and parameters, so plain
        // cases do not depend on the general expander.
        bool simple = std::all_of(piece.pieces.begin(), piece.pieces.end(), [](const parser::WordPiece& p) {
          return p.kind == PK::Text || p.kind == PK::Escape || p.kind == PK::Parameter;
        });
        std::string text;
        if (simple) {
          ex_.in_double_quotes = true;
          for (const auto& inner : piece.pieces) {
            if (inner.kind == PK::Parameter) {
              VORN_TRY_AS(auto e, expand_parameter(ex_, *inner.param));
              // "$@" joins with blanks here, as any replacement does.
              text += e.joined_text();
            } else if (inner.kind == PK::Escape && inner.text.size() == 2 &&
                       std::string_view("$`\"\\\n").find(inner.text[1]) != std::string_view::npos) {
              if (inner.text[1] != '\n') text += inner.text[1];
            } else {
              text += inner.text;
            }
          }
          ex_.in_double_quotes = false;
        } else {
          VORN_TRY_AS(auto e, ex_.expand_word_piece(piece));
          text = e.joined_text();
        }
        VORN_TRY(add_replacement_text(r, text, false));
        break;
      }
      case PK::CommandSubst:
      case PK::BackquoteSubst:
      case PK::Arithmetic: {
        VORN_TRY_AS(auto e, ex_.expand_word_piece(piece));
        VORN_TRY(add_replacement_text(r, e.joined_text(), true));
        break;
      }
      default: {
        VORN_TRY_AS(auto e, ex_.expand_word_piece(piece));
        VORN_TRY(add_replacement_text(r, e.joined_text(), false));
        break;
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Forms

// "$@" and arrays with more than one element count as set when "$*" would
// not be empty.
ExpansionState ParamEval::state_of(const Expansion& e) {
  // "${a[@]}" of an array with no elements (and "$@" with no parameters)
  // counts as unset, as in bash: ${a[@]-x} gives x.
  if (e.from_array && e.fields.empty()) return ExpansionState::Undefined;
  ExpansionState s = classify_expansion(e);
  // Unquoted in an assignment's value or a here-string, a list with elements is not null.
  if (s == ExpansionState::Empty && e.from_array && !e.fields.empty() && ex_.lists_null_only_when_empty &&
      !ex_.in_double_quotes)
    return ExpansionState::NonEmpty;
  if (s == ExpansionState::Empty && e.from_array && e.fields.size() > 1) {
    auto ifs = sh_.env.get_str("IFS", &access_);
    if (!ifs || !ifs->empty()) return ExpansionState::NonEmpty;
  }
  return s;
}

Result<Expansion> ParamEval::assign_default(const ParameterRef& ref, const ParameterExpr& expr) {
  if (ref.kind != RefKind::Named && ref.kind != RefKind::Indexed)
    return fail(ErrorKind::CannotAssignToSpecialParameter);
  std::string index;
  if (ref.kind == RefKind::Indexed) {
    VORN_TRY_AS(auto i, evaluate_index(ref.name, ref.index));
    index = std::move(i);
  }
  // The value is expanded as an assignment's: an unquoted $* or ${a[*]}
  // joins its elements with IFS's first character.
  const bool was_single = ex_.single_text;
  ex_.single_text = true;
  auto expanded = operand_word(take_operand(expr));
  ex_.single_text = was_single;
  if (!expanded.ok()) return fail(std::move(expanded).error());
  std::string value = expanded->joined_text();
  Status st = ref.kind == RefKind::Named
                  ? sh_.env.update_or_add(ref.name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                          ScopeFilter::AnyScope, ScopeType::Global, evaluator())
                  : sh_.env.update_or_add_array_element(ref.name, index, value, ScopeFilter::AnyScope,
                                                        ScopeType::Global, evaluator());
  if (!st.ok()) {
    Error e = std::move(st).error();
    // A readonly name: in POSIX mode that ends the shell.
    if (e.kind() == ErrorKind::ReadonlyVariable) {
      e.set_abandons_with_status_2();
      if (sh_.options.posix) e.set_fatal();
    }
    return fail(std::move(e));
  }
  return Expansion::of_text(std::move(value));
}

Error substring_below_zero(int64_t n) {
  return Error::with_text(ErrorKind::EvalError, signed_decimal(n) + ": substring expression < 0");
}

Result<Expansion> ParamEval::substring(const ParameterRef& ref, const ParameterExpr& expr) {
  // An unset parameter (an array without elements among them) gives nothing, and its offset
  // and length are never evaluated: neither their side effects nor their errors happen. `$@`
  // and `$*` evaluate them even without positional parameters.
  const bool positional = ref.kind == RefKind::Special && (ref.special == '@' || ref.special == '*');
  std::optional<Expansion> value;
  if (!positional) {
    const ShellVariable* var = ref.kind == RefKind::AllElements ? variable(ref.name) : nullptr;
    const IndexedArray* map = var ? std::get_if<IndexedArray>(&var->value.storage()) : nullptr;
    if (!map || map->empty()) {
      VORN_TRY_AS(auto e, value_of(ref, false));
      if (state_of(e) == ExpansionState::Undefined) return expansion_sub_range(e, 0, 0, false);
      value = std::move(e);
    }
  }
  VORN_TRY_AS(auto offset, arithmetic(expr.word.value_or(std::string())));
  // The length is evaluated only when the offset falls within the value
  // (a string's end included, an array's not); past either end the result
  // is empty.
  std::optional<int64_t> count;
  auto read_count = [&](int64_t len, bool end_included) -> Result<bool> {
    int64_t from = offset < 0 ? len + offset : offset;
    if (from < 0 || from > len || (from == len && !end_included) || !expr.word2) return false;
    VORN_TRY_AS(auto n, arithmetic(*expr.word2));
    count = n;
    return true;
  };

  // Offsets into an indexed array are indices, so a sparse array is cut by
  // its indices, not by the positions of its elements.
  if (ref.kind == RefKind::AllElements) {
    const ShellVariable* var = variable(ref.name);
    const IndexedArray* map = var ? std::get_if<IndexedArray>(&var->value.storage()) : nullptr;
    if (map) {
      Expansion out;
      out.concatenate = ref.concatenate;
      out.from_array = true;
      // One past the highest index; an element at the largest index keeps
      // the top at that index rather than wrapping.
      int64_t top = 0;
      if (!map->empty()) {
        int64_t last = int64_t(map->last_index());
        top = last == INT64_MAX ? last : last + 1;
      }
      VORN_TRY(read_count(top, false));
      if (count && *count < 0) return fail(substring_below_zero(*count));
      int64_t from = offset < 0 ? top + offset : offset;
      if (from < 0) return out;
      int64_t left = count ? *count : INT64_MAX;
      for (auto it = map->lower_bound(uint64_t(from)); it != map->end() && left > 0; ++it, --left)
        out.fields.push_back(ExpansionField::of(ExpansionPiece{true, it.text()}));
      return out;
    }
  }

  if (!value) {
    VORN_TRY_AS(value, value_of(ref, false));
  }
  Expansion e = std::move(*value);
  if (positional) {
    e.fields.insert(e.fields.begin(),
                    ExpansionField::of(ExpansionPiece{true, access_.dollar_zero().value_or(std::string())}));
  }
  // ASCII text has as many characters as bytes in any locale.
  const bool multibyte = !all_ascii(e) && text_is_multibyte(sh_);
  int64_t len = int64_t(expansion_length(e, multibyte));
  // An unset parameter gives nothing, whatever the length.
  if (!e.undefined) VORN_TRY(read_count(len, true));
  // The elements of an associative array count from 1, so offsets 0 and 1
  // both start at the first.
  if (ref.kind == RefKind::AllElements && offset > 0) {
    const ShellVariable* var = variable(ref.name);
    if (var && var->value.is_assoc_kind()) --offset;
  }
  int64_t start;
  if (offset >= 0) {
    start = std::min(offset, len);
  } else {
    start = len + offset < 0 ? len : len + offset;
  }
  int64_t end = len;
  if (count) {
    if (*count >= 0) {
      end = start + std::min(len - start, *count);
    } else {
      if (e.from_array) return fail(substring_below_zero(*count));
      end = len + *count;
      if (end < start) return fail(substring_below_zero(*count));
    }
  }
  return expansion_sub_range(e, size_t(start), size_t(end), multibyte);
}

Result<Expansion> ParamEval::prefix_names(const ParameterExpr& expr) {
  if (expr.prefix.empty()) return Expansion::of_text(std::string());
  std::vector<std::string> names;
  for (const auto& [name, var] : sh_.env.visible_variables(ScopeFilter::AnyScope)) {
    // A name declared without a value is left out.
    if (var->value.is_unset()) continue;
    if (name.compare(0, expr.prefix.size(), expr.prefix) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Unquoted under a null IFS, ${!p*} is the names run together.
  if (expr.concatenate && unquoted_under_null_ifs()) return Expansion::of_text(join_with(names, ""));
  return list_of(std::move(names), expr.concatenate);
}

Result<Expansion> ParamEval::array_keys(const ParameterExpr& expr) {
  const ShellVariable* var = variable(expr.param.name);
  std::vector<std::string> keys = var ? var->value.element_keys(&access_) : std::vector<std::string>{};
  // Unquoted under a null IFS, ${!a[*]} is one word of blank-separated keys.
  if (expr.concatenate && unquoted_under_null_ifs()) return Expansion::of_text(join_with(keys, " "));
  return list_of(std::move(keys), expr.concatenate);
}

bool ParamEval::unquoted_under_null_ifs() {
  if (ex_.in_double_quotes || ex_.single_text) return false;
  auto ifs = sh_.env.get_str("IFS", &access_);
  return ifs && ifs->empty();
}

// An assignment value made of the elements of ${a[@]} or $@ after a
// transformation or pattern removal joins them with IFS's first character,
// as "${a[*]}" would; a null IFS joins with a blank.
Expansion ParamEval::joined_as_text(Expansion e) {
  if (!ex_.assignment_value || !e.from_array || e.concatenate) return e;
  auto ifs = sh_.env.get_str("IFS", &access_);
  if (ifs && !ifs->empty()) e.concatenate = true;
  return e;
}

Result<Expansion> ParamEval::remove(const ParameterRef& ref, const ParameterExpr& expr) {
  VORN_TRY_AS(auto removed, remove_pattern(ref, expr));
  // Unquoted under a null IFS, the elements of an array are one word,
  // joined with blanks.
  if (ref.kind == RefKind::AllElements && unquoted_under_null_ifs()) {
    std::vector<std::string> items;
    for (const auto& f : removed.fields) items.push_back(f.text());
    return Expansion::of_text(join_with(items, " "));
  }
  return joined_as_text(std::move(removed));
}

Result<Expansion> ParamEval::remove_pattern(const ParameterRef& ref, const ParameterExpr& expr) {
  bool longest = expr.op == ParamOp::RemoveLargestPrefix || expr.op == ParamOp::RemoveLargestSuffix;
  bool prefix = expr.op == ParamOp::RemoveSmallestPrefix || expr.op == ParamOp::RemoveLargestPrefix;
  // The usual case, a plain scalar variable and a pattern written without
  // quotes or expansions, is matched against the stored value in place; only
  // the part that stays is copied. The pattern word cannot run anything, so
  // the value read here is the one the general path would read.
  if (!literal_value_ && ref.kind == RefKind::Named && expr.word && is_plain_word(*expr.word) &&
      is_valid_variable_name(ref.name)) {
    auto direct = sh_.env.get(ref.name);
    if (direct && !direct->second->treat_as_nameref && direct->second->value.is_string()) {
      VORN_TRY_AS(auto v, remove_written_pattern(sh_, std::get<std::string>(direct->second->value.storage()), *expr.word,
                                       prefix, longest));
      return Expansion::of_text(std::string(v));
    }
  }
  VORN_TRY_AS(auto e, value_of(ref, false));
  VORN_TRY_AS(auto pattern, pattern_word(expr.word, false));
  if (!pattern) return e;
  return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
    pattern->bytes = reads_bytes(sh_, *pattern, t);
    if (prefix) {
      VORN_TRY_AS(auto n, pattern->match_prefix(t, longest));
      if (n) t.erase(0, *n);
    } else {
      VORN_TRY_AS(auto at, pattern->match_suffix(t, longest));
      if (at) t.erase(*at);
    }
    return t;
  });
}

// bash tries a pattern that can only match a fixed number of characters at that length alone, and
// while counting, it ends a bracket expression at the first ']' after a leading '!' or '^': `[^]]`
// is taken for two characters, so a fixed-length pattern holding such a bracket never matches.
bool fixed_length_miscounted(const Pattern& pattern) {
  bool miscounted = false;
  for (const auto& piece : pattern.pieces) {
    if (piece.kind != PatternPiece::Kind::Pattern) continue;
    std::string_view p = piece.text;
    for (size_t i = 0; i < p.size(); ++i) {
      const char c = p[i];
      const char next = i + 1 < p.size() ? p[i + 1] : '\0';
      if (c == '\\') {
        ++i;
      } else if (c == '*') {
        return false;
      } else if ((c == '?' || c == '+' || c == '@' || c == '!') && next == '(' && pattern.enable_extended_globbing) {
        return false;
      } else if (c == '[') {
        // The bracket's real end: a ']' right after the opening (and its '!' or '^') is a member.
        size_t j = i + 1;
        const bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
        if (negated) ++j;
        const bool leading_close = j < p.size() && p[j] == ']';
        if (leading_close) ++j;
        while (j < p.size() && p[j] != ']') {
          if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
            size_t close = p.find(std::string{p[j + 1], ']'}, j + 2);
            if (close != std::string_view::npos) {
              j = close + 2;
              continue;
            }
          }
          j += p[j] == '\\' ? 2 : 1;
        }
        if (j >= p.size()) continue;  // no bracket: a literal '['
        if (negated && leading_close) miscounted = true;
        i = j;
      }
    }
  }
  return miscounted;
}

// The text with the pattern's matches replaced; none when nothing matched.
Result<std::optional<std::string>> ParamEval::replace_text(std::string_view t, const Pattern& pattern,
                                                           const Replacement& rep, parser::ReplaceKind kind) {
  using parser::ReplaceKind;
  using Replaced = std::optional<std::string>;
  if (fixed_length_miscounted(pattern)) return Replaced{};
  // Unless anchored at the end, an empty value is replaced only by a pattern
  // that begins with an unquoted '*' ("*(a)" does, "?()" and "!(a)" do
  // not), as in bash.
  if (t.empty() && kind != ReplaceKind::Suffix) {
    auto first = std::find_if(pattern.pieces.begin(), pattern.pieces.end(),
                              [](const PatternPiece& p) { return !p.text.empty(); });
    if (first != pattern.pieces.end() &&
        (first->kind != PatternPiece::Kind::Pattern || first->text.front() != '*'))
      return Replaced{};
  }
  auto emit = [&](std::string& out, std::string_view match) {
    for (const auto& s : rep.segments) out += s.match ? match : std::string_view(s.text);
  };
  std::string out;
  switch (kind) {
    case ReplaceKind::Prefix: {
      VORN_TRY_AS(auto n, pattern.match_prefix(t, true));
      if (!n) return Replaced{};
      emit(out, t.substr(0, *n));
      out.append(t.substr(*n));
      return Replaced{std::move(out)};
    }
    case ReplaceKind::Suffix: {
      VORN_TRY_AS(auto at, pattern.match_suffix(t, true));
      if (!at) return Replaced{};
      out.assign(t.substr(0, *at));
      emit(out, t.substr(*at));
      return Replaced{std::move(out)};
    }
    case ReplaceKind::First: {
      VORN_TRY_AS(auto m, pattern.find_longest(t, 0));
      if (!m) return Replaced{};
      out.assign(t.substr(0, m->first));
      emit(out, t.substr(m->first, m->second - m->first));
      out.append(t.substr(m->second));
      return Replaced{std::move(out)};
    }
    case ReplaceKind::All: {
      if (t.empty()) {
        VORN_TRY_AS(auto m, pattern.find_longest(t, 0));
        if (m) emit(out, {});
        return Replaced{std::move(out)};
      }
      size_t pos = 0;
      uint64_t steps = 0;
      // Whether the text is UTF-8, read once rather than at every match.
      bool utf8 = pattern.bytes || vorn::base::utf8::is_valid(t);
      while (pos < t.size()) {
        // A replacement that grows the text without bound fails instead
        // of exhausting memory, and a long one stays cancellable.
        if (out.size() > ex_.shell.capture_limit) return fail(ErrorKind::TooMuchData);
        if (++steps % 4096 == 0 && ex_.params.cancelled()) return fail(ErrorKind::Interrupted);
        VORN_TRY_AS(auto m, pattern.find_longest(t, pos, utf8));
        if (!m || m->first >= t.size()) break;
        auto [s, end] = *m;
        out.append(t.substr(pos, s - pos));
        emit(out, t.substr(s, end - s));
        if (end == s) {
          // An empty match replaces nothing; step over one character.
          size_t n = pattern.bytes ? 1 : char_len(t, s);
          out.append(t.substr(s, n));
          end = s + n;
        }
        pos = end;
      }
      if (pos < t.size()) out.append(t.substr(pos));
      if (out.size() > ex_.shell.capture_limit) return fail(ErrorKind::TooMuchData);
      return Replaced{std::move(out)};
    }
  }
  return Replaced{};
}

Result<Expansion> ParamEval::replace(const ParameterRef& ref, const ParameterExpr& expr) {
  using parser::ReplaceKind;
  const ReplaceKind kind = expr.replace;
  // As for pattern removal, a plain scalar variable with a pattern and a
  // replacement written without quotes or expansions is matched in place;
  // neither word can run anything that changes the variable.
  if (!literal_value_ && ref.kind == RefKind::Named && expr.word && !expr.word->empty() && is_plain_word(*expr.word) &&
      (!expr.word2 || is_plain_word(*expr.word2)) && is_valid_variable_name(ref.name)) {
    auto direct = sh_.env.get(ref.name);
    if (direct && !direct->second->treat_as_nameref && direct->second->value.is_string()) {
      VORN_TRY_AS(auto rep, replacement_word(expr.word2));
      std::string_view t = std::get<std::string>(direct->second->value.storage());
      thread_local Pattern pattern = Pattern::from_text(std::string());
      pattern.pieces.resize(1);
      pattern.pieces[0].kind = PatternPiece::Kind::Pattern;
      pattern.pieces[0].text.assign(*expr.word);
      pattern.enable_extended_globbing = sh_.options.extglob;
      pattern.multiline = true;
      pattern.case_insensitive = sh_.options.nocasematch;
      pattern.bytes = reads_bytes(sh_, pattern, t);
      VORN_TRY_AS(auto replaced, replace_text(t, pattern, rep, kind));
      return Expansion::of_text(replaced ? std::move(*replaced) : std::string(t));
    }
  }
  VORN_TRY_AS(auto e, value_of(ref, false));
  // The anchor begins the pattern word as written, so a tilde after it
  // starts no tilde prefix.
  std::optional<std::string> anchored;
  if ((kind == ReplaceKind::Prefix || kind == ReplaceKind::Suffix) && expr.word && expr.word->starts_with('~')) {
    anchored = "\\" + *expr.word;
  }
  VORN_TRY_AS(auto pattern, pattern_word(anchored ? anchored : expr.word, sh_.options.nocasematch));
  VORN_TRY_AS(auto rep, replacement_word(expr.word2));
  // An unset parameter stays empty: even an anchored empty pattern has
  // nothing to match at.
  if (e.undefined) return e;
  // An empty pattern matches nothing except at an anchor.
  if (!pattern || ((kind == ReplaceKind::First || kind == ReplaceKind::All) && pattern->is_empty())) return e;
  return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
    pattern->bytes = reads_bytes(sh_, *pattern, t);
    VORN_TRY_AS(auto replaced, replace_text(t, *pattern, rep, kind));
    return replaced ? std::move(*replaced) : std::move(t);
  });
}

// Case changes: each character's Unicode mapping in a UTF-8 locale, ASCII letters only
// in the C locale.
std::string all_case(std::string_view t, bool upper, bool multibyte) {
  if (!multibyte) return upper ? vorn::base::to_upper_ascii(t) : vorn::base::to_lower_ascii(t);
  return upper ? vorn::base::to_upper_simple(t) : vorn::base::to_lower_simple(t);
}

std::string first_char_case(std::string_view c, bool upper, bool multibyte = true) {
  if (!multibyte) return all_case(c.substr(0, 1), upper, false);
  std::string mapped = upper ? vorn::base::to_upper_simple(c) : vorn::base::to_lower_simple(c);
  if (mapped.empty()) return std::string(c);
  return mapped.substr(0, char_len(mapped, 0));
}

namespace {
char toggled_byte(unsigned char b) {
  std::string c;
  vorn::base::utf8::append_utf8(c, static_cast<char32_t>(b));
  std::string low = vorn::base::to_lower_simple(c);
  std::string mapped = !low.empty() && low != c ? low : vorn::base::to_upper_simple(c);
  if (mapped.empty()) return static_cast<char>(b);
  return static_cast<char>(vorn::base::utf8::value_at(mapped, 0) & 0xFF);
}

// The text from `i` on, with only the bytes that start no character toggled.
void toggle_bytes_after(const std::string& t, size_t i, std::string& out) {
  for (size_t n = 0; i < t.size(); i += n) {
    n = char_len(t, i);
    bool invalid = static_cast<unsigned char>(t[i]) >= 0x80 && !vorn::base::utf8::decode_at(t, i).valid();
    if (invalid) out += toggled_byte(static_cast<unsigned char>(t[i]));
    else out.append(t, i, n);
  }
}
}  // namespace

Result<Expansion> ParamEval::change_case(const ParameterRef& ref, const ParameterExpr& expr) {
  VORN_TRY_AS(auto e, value_of(ref, false));
  VORN_TRY_AS(auto pattern, pattern_word(expr.word, false));
  const bool upper = expr.op == ParamOp::UppercaseFirst || expr.op == ParamOp::UppercaseAll;
  const bool toggle = expr.op == ParamOp::ToggleFirst || expr.op == ParamOp::ToggleAll;
  const bool all = expr.op == ParamOp::UppercaseAll || expr.op == ParamOp::LowercaseAll || expr.op == ParamOp::ToggleAll;
  const bool any = !pattern || pattern->is_empty();
  // ASCII text maps alike in every locale: the locale is looked up only
  // for other text, or to read a pattern.
  const bool multibyte = (pattern || !all_ascii(e)) && text_is_multibyte(sh_);
  return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
    if (t.empty()) return t;
    if (all && any && !toggle) return all_case(t, upper, multibyte);
    if (pattern) pattern->bytes = !multibyte;
    // With a pattern, each character (only the first for ^ and ,) is
    // converted when the pattern matches that one character.
    std::string out;
    size_t i = 0;
    while (i < t.size()) {
      size_t n = multibyte ? char_len(t, i) : 1;
      std::string_view c = std::string_view(t).substr(i, n);
      if (toggle && any && multibyte && static_cast<unsigned char>(c[0]) >= 0x80 &&
          !vorn::base::utf8::decode_at(t, i).valid()) {
        // A byte that starts no character is toggled as the Latin-1
        // character of its value, keeping the low byte of the result,
        // wherever it stands.
        out += toggled_byte(static_cast<unsigned char>(c[0]));
        i += n;
        if (all) continue;
        toggle_bytes_after(t, i, out);
        break;
      }
      bool convert = any;
      if (!convert) {
        auto m = pattern->exactly_matches(c);
        if (!m.ok()) {
          if (m.error().kind() == ErrorKind::RegexError || m.error().kind() == ErrorKind::InvalidRegexError ||
              m.error().kind() == ErrorKind::Unimplemented || m.error().kind() == ErrorKind::InvalidPattern)
            return fail(std::move(m).error());
          return fail(Error::with_text(ErrorKind::RegexError, m.error().message()));
        }
        convert = *m;
      }
      if (!convert) {
        out += c;
      } else if (toggle) {
        // A character with a lowercase mapping is uppercase (a title-case
        // one too), and the reverse.
        std::string low = first_char_case(c, false, multibyte);
        out += low != c ? low : first_char_case(c, true, multibyte);
      } else {
        out += first_char_case(c, upper, multibyte);
      }
      i += n;
      if (!all) {
        if (!(toggle && any && multibyte)) {
          out.append(t, i);
          break;
        }
        toggle_bytes_after(t, i, out);
        break;
      }
    }
    return out;
  });
}

// ${a[@]@K}: "key value" pairs with the values double-quoted, as one text
// per array; ${a[@]@k}: keys and values as separate words.
Result<Expansion> key_value_pairs(const ShellValue& value, InterpreterAccess* access, bool separate_words,
                                  bool concatenate) {
  ShellValue v = value.resolved_clone(access);
  std::vector<std::string> keys = v.element_keys(access);
  std::vector<std::string> values = v.element_values(access);
  std::vector<std::string> words;
  const bool multibyte = !access || text_is_multibyte(access->interpreter());
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    if (separate_words) {
      words.push_back(keys[i]);
      words.push_back(values[i]);
    } else {
      words.push_back(v.is_assoc() ? quote_assoc_key(keys[i], multibyte) : keys[i]);
      words.push_back(quote_for_reuse(values[i], {true, QuoteStyle::DoubleQuote, multibyte}));
    }
  }
  if (separate_words) return list_of(std::move(words), concatenate);
  // No elements give no word, as "${a[@]}" does; an associative array's
  // pairs end with a blank, as in its declare listing.
  if (words.empty()) return list_of({}, concatenate);
  std::string text = join_words_with_space(words);
  if (v.is_assoc()) text += ' ';
  return Expansion::of_text(std::move(text));
}

// The words of ${a[@]@A} and ${@@A}, a command that recreates the
// variable. The values in it (every part from `fixed_gaps` on, after the
// first `name_length` characters) never split;
// a gap between parts is a blank for the first `fixed_gaps` gaps and IFS's
// first character between positional parameters (none for "$*" under a
// null IFS). Quoted with [@], or with [*] beside a "@" list in the same
// quotes, the command is split at IFS characters outside the values (at
// blanks when IFS is null); unquoted, it is one text that is split as usual,
// or its parts when IFS is null.
Expansion ParamEval::command_words(std::vector<std::string> parts, size_t fixed_gaps, bool star,
                                   size_t name_length) {
  auto ifs = sh_.env.get_str("IFS", &access_);
  const bool null_ifs = ifs && ifs->empty();
  const std::string parameter_gap = !ifs ? std::string(" ") : null_ifs ? std::string(star ? "" : " ") : sh_.ifs_first_char();
  auto gap = [&](size_t i) { return i < fixed_gaps ? std::string(" ") : parameter_gap; };
  if (ex_.in_double_quotes && (!star || ex_.star_beside_list) && !ex_.single_text) {
    std::string_view delimiters = !ifs ? std::string_view(" \t\n") : null_ifs ? std::string_view(" ") : *ifs;
    std::vector<std::string> words;
    std::string current;
    bool has_content = false, after_blank = false;
    auto emit = [&] {
      words.push_back(std::move(current));
      current.clear();
      has_content = false;
    };
    auto add_splittable = [&](std::string_view text) {
      for (char c : text) {
        if (delimiters.find(c) == std::string_view::npos) {
          current += c;
          has_content = true;
          after_blank = false;
        } else if (c == ' ' || c == '\t' || c == '\n') {
          if (has_content) {
            emit();
            after_blank = true;
          }
        } else if (after_blank && !has_content) {
          after_blank = false;
        } else {
          emit();
          after_blank = false;
        }
      }
    };
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) add_splittable(gap(i - 1));
      if (i < fixed_gaps) {
        add_splittable(parts[i]);
      } else {
        // The variable's name before its value splits too.
        size_t open = i == fixed_gaps ? std::min(name_length, parts[i].size()) : 0;
        add_splittable(std::string_view(parts[i]).substr(0, open));
        current += std::string_view(parts[i]).substr(open);
        has_content = true;
        after_blank = false;
      }
    }
    if (has_content) emit();
    return list_of(std::move(words), false);
  }
  if (!ex_.in_double_quotes && null_ifs && !ex_.single_text) return list_of(std::move(parts), false);
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += gap(i - 1);
    text += parts[i];
  }
  return Expansion::of_text(std::move(text));
}

Result<Expansion> ParamEval::transform(const ParameterRef& ref, const ParameterExpr& expr) {
  const char op = expr.transform;
  if (op == '\0') {
    // An unknown operator: nothing when the parameter is unset or has no
    // elements, a bad substitution otherwise.
    VORN_TRY_AS(auto e, value_of(ref, true));
    if (e.undefined || (e.from_array && e.fields.empty())) return e;
    return fail(fatal(Error::with_text(ErrorKind::BadSubstitution, ref.display())));
  }
  const bool positional = ref.kind == RefKind::Special && (ref.special == '@' || ref.special == '*');
  const bool all = positional || ref.kind == RefKind::AllElements;
  const bool star = positional ? ref.special == '*' : ref.concatenate;
  if ((op == 'a' || op == 'A') && positional) {
    const auto& args = sh_.current_positional_parameters();
    // Parameters have no attributes: one empty word each.
    if (op == 'a') return list_of(std::vector<std::string>(args.size()), star);
    if (args.empty()) return list_of({}, star);
    std::vector<std::string> parts{"set", "--"};
    for (const auto& a : args)
      parts.push_back(quote_for_reuse(a, QuoteOptions{true, QuoteStyle::SingleQuote, text_is_multibyte(sh_)}));
    return command_words(std::move(parts), 2, star);
  }
  if (op == 'a' || op == 'A') {
    if (ref.kind != RefKind::Named && ref.kind != RefKind::Indexed && ref.kind != RefKind::AllElements)
      return Expansion::of_text(std::string());
    // A name reference stands for the variable it names.
    std::string name = literal_value_ ? *literal_value_ : ref.name;
    if (!literal_value_ && is_nameref(name)) {
      std::string target = sh_.env.resolve_nameref(name);
      auto target_var = sh_.env.get(target);
      if (target_var && target_var->second->treat_as_nameref) {
        // A reference to an array element or to nothing valid.
        const auto* text = std::get_if<std::string>(&target_var->second->value.storage());
        if (text && !text->empty() && !is_valid_variable_name(*text)) return Expansion::of_text(std::string());
      }
      name = std::move(target);
    }
    const ShellVariable* var = variable(name);
    if (!var) return all ? list_of({}, star) : Expansion::of_text(std::string());
    std::string flags = var->attribute_flags(&access_);
    const auto& st = var->value.storage();
    const bool scalar = std::holds_alternative<std::string>(st) || std::holds_alternative<ShellValue::Unset>(st);
    if (op == 'a') {
      if (!all) return Expansion::of_text(std::move(flags));
      // One word per element; a scalar is one element, or none when it has
      // no attributes to show.
      size_t n = scalar ? (flags.empty() ? 0 : 1) : var->value.element_values(&access_).size();
      return list_of(std::vector<std::string>(n, flags), star);
    }
    if (literal_value_ && scalar) {
      // ${!ref@A}: the referenced name assigned its own name.
      std::string value = quote_always(*literal_value_, QuoteStyle::SingleQuote);
      if (flags.empty()) return Expansion::of_text(name + "=" + value);
      return Expansion::of_text("declare -" + flags + " " + name + "=" + value);
    }
    std::optional<std::string_view> index;
    if (ref.kind == RefKind::Named) index = "0";
    if (ref.kind == RefKind::Indexed) index = ref.index;
    std::string evaluated_index;
    if (ref.kind == RefKind::Indexed) {
      VORN_TRY_AS(auto i, evaluate_index(name, ref.index));
      evaluated_index = std::move(i);
      index = evaluated_index;
    }
    // A scalar has only element 0.
    if (std::holds_alternative<std::string>(st) && ref.kind == RefKind::Indexed && evaluated_index != "0")
      return Expansion::of_text(std::string());
    VORN_TRY_AS(auto rendered, var->value.format_for_declare(index, &access_));
    if (flags.empty()) flags = "-";
    if (std::holds_alternative<std::string>(st)) {
      if (flags == "-") return Expansion::of_text(name + "=" + rendered);
      return Expansion::of_text("declare -" + flags + " " + name + "=" + rendered);
    }
    std::string assignment = name;
    if (!std::holds_alternative<ShellValue::Unset>(st) && !rendered.empty()) assignment += "=" + rendered;
    // A whole array gives the words of the command, as bash does.
    if (ref.kind == RefKind::AllElements)
      return command_words({"declare", "-" + flags, std::move(assignment)}, 2, star, name.size());
    return Expansion::of_text("declare -" + flags + " " + assignment);
  }
  if ((op == 'K' || op == 'k') && ref.kind == RefKind::AllElements) {
    const ShellVariable* var = variable(ref.name);
    if (var && (var->value.is_indexed() || var->value.is_assoc() || var->value.is_dynamic()))
      return key_value_pairs(var->value, &access_, op == 'k', ref.concatenate);
  }
  VORN_TRY_AS(auto e, value_of(ref, false));
  const bool undefined = e.undefined;
  switch (op) {
    case 'U':
    case 'L':
      return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
        return all_case(t, op == 'U', text_is_multibyte(sh_));
      });
    case 'u':
      return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
        // Only the first character of the value, as a word-initial capital.
        if (t.empty()) return t;
        const bool multibyte = text_is_multibyte(sh_);
        size_t n = multibyte ? char_len(t, 0) : 1;
        return first_char_case(std::string_view(t).substr(0, n), true, multibyte) + t.substr(n);
      });
    case 'Q':
    case 'K':
    case 'k': {
      // Quoting may make a text up to four times as long: the room it could
      // take is measured before it is made, against the capture limit, as
      // are all the quoted fields together.
      size_t total = 0;
      return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
        if (undefined) return std::string();
        size_t most = t.size() + 3;
        if (t.size() > (sh_.capture_limit - total) / 4)
          for (unsigned char c : t) most += (c == '\'' || c < 0x20 || c >= 0x7f) ? 3 : 0;
        if (most > sh_.capture_limit - total) return fail(ErrorKind::TooMuchData);
        std::string quoted = quote_for_reuse(t, QuoteOptions{true, QuoteStyle::SingleQuote, text_is_multibyte(sh_)});
        total += std::min(quoted.size(), sh_.capture_limit - total);
        return quoted;
      });
    }
    case 'E':
      return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
        // The decoded bytes stay as they are, as for $'...'.
        VORN_TRY_AS(auto r, expand_backslash_escapes(t, EscapeMode::AnsiC, text_is_multibyte(sh_)));
        return std::move(r.bytes);
      });
    case 'P':
      return rewrite_fields(std::move(e), [&](std::string t) -> Result<std::string> {
        return expand_prompt(sh_, ex_.params, t);
      });
    default: return fail(Error::with_text(ErrorKind::BadSubstitution, std::string(1, op)));
  }
}

Result<Expansion> ParamEval::run(const ParameterExpr& expr) {
  switch (expr.op) {
    // In an assignment the names join as "${a[*]}" does, quoted or not;
    // the keys only when quoted.
    case ParamOp::PrefixNames: {
      VORN_TRY_AS(auto e, prefix_names(expr));
      return joined_as_text(std::move(e));
    }
    case ParamOp::ArrayKeys: {
      VORN_TRY_AS(auto e, array_keys(expr));
      return ex_.in_double_quotes ? joined_as_text(std::move(e)) : e;
    }
    default: break;
  }
  const bool tests_value = expr.op == ParamOp::UseDefault || expr.op == ParamOp::AssignDefault ||
                           expr.op == ParamOp::ErrorIfUnset || expr.op == ParamOp::UseAlternative;
  ParameterRef ref = expr.param;
  if (expr.indirect && ref.kind == RefKind::Named && is_nameref(ref.name)) {
    // ${!ref} on a name reference is the name it refers to, not the
    // value of the variable that name holds.
    VORN_TRY_AS(auto target, nameref_target(ref.name));
    literal_value_ = std::move(target);
  } else if (expr.indirect) {
    VORN_TRY_AS(auto resolved, resolve_indirect(expr.param, tests_value));
    ref = std::move(resolved);
  }

  switch (expr.op) {
    case ParamOp::Plain: return value_of(ref, false);
    case ParamOp::UseDefault:
    case ParamOp::AssignDefault:
    case ParamOp::ErrorIfUnset: {
      VORN_TRY_AS(auto e, value_of(ref, true));
      ExpansionState s = state_of(e);
      bool applies = s == ExpansionState::Undefined || (s == ExpansionState::Empty && expr.colon);
      if (!applies) return e;
      if (expr.op == ParamOp::UseDefault) {
        auto used = quoted_operand(operand_word(take_operand(expr)));
        // In place of a list with (empty) elements, it stays a list's word beside an empty "$@".
        const bool at_list = (ref.kind == RefKind::Special && ref.special == '@') ||
                             (ref.kind == RefKind::AllElements && !ref.concatenate);
        if (used.ok() && at_list && ex_.in_double_quotes && e.from_array && !e.fields.empty() &&
            !used->fields.empty())
          used->from_array = true;
        return used;
      }
      if (expr.op == ParamOp::AssignDefault) return assign_default(ref, expr);
      std::string message;
      if (Operand word = take_operand(expr); !word.text().empty()) {
        if (is_plain_word(word.text())) {
          message = word.text();
        } else {
          VORN_TRY_AS(auto m, basic(std::move(word), false));
          message = m.joined_text();
        }
      }
      return fail(fatal(Error::with_text(ErrorKind::CheckedExpansionError, message)));
    }
    case ParamOp::UseAlternative: {
      VORN_TRY_AS(auto e, value_of(ref, true));
      ExpansionState s = state_of(e);
      if (s != ExpansionState::Undefined && (s == ExpansionState::NonEmpty || !expr.colon))
        return quoted_operand(operand_word(take_operand(expr)));
      // "${a[@]+x}" over no elements is no word at all, as "${a[@]}" is.
      if (e.fields.empty() && !e.concatenate) {
        e.undefined = false;
        return e;
      }
      // A list with elements that are all empty stays a list: "${@:+x}" with one empty
      // parameter is one empty word even beside an empty "$@".
      Expansion none = Expansion::of_text(std::string());
      none.from_array = e.from_array && !e.fields.empty();
      return none;
    }
    case ParamOp::Length: {
      if (ref.kind == RefKind::AllElements && !literal_value_) {
        // The count of an array's elements, without copying them.
        const ShellVariable* var = variable(ref.name);
        const ShellValue* value = var ? &var->value : nullptr;
        ShellValue resolved{ShellValue::Unset{}};
        if (value && value->is_dynamic()) {
          resolved = value->resolved_clone(&access_);
          value = &resolved;
        }
        if (value) {
          if (const auto* m = std::get_if<IndexedArray>(&value->storage()))
            return Expansion::of_text(signed_decimal(int64_t(m->size())));
          if (const auto* m = std::get_if<AssociativeMap>(&value->storage()))
            return Expansion::of_text(signed_decimal(int64_t(m->size())));
        }
        // Under nounset only an array has elements to count: a scalar is
        // as unbound here as an unset name.
        if (sh_.options.nounset) {
          auto unset = unset_parameter(ref, false);
          if (!unset.ok()) return fail(unbound_length(std::move(unset).error(), sh_.options.errexit));
          return unset;
        }
        if (value == &resolved) return Expansion::of_text(resolved.is_string() ? "1" : "0");
      }
      if (ref.kind == RefKind::Indexed && !is_plain_word(ref.index)) {
        // The length of an element under an empty key ends the command string.
        const ShellVariable* var = variable(ref.name);
        if (var && var->value.keyed_by_text()) {
          VORN_TRY_AS(auto key, basic(ref.index, false));
          if (key.joined_text().empty()) {
            Error err = Error::with_text(ErrorKind::ArrayIndexOutOfRange, ref.name + "[" + ref.index + "]");
            return fail(std::move(err.set_ends_command_string_with_1()));
          }
        }
      }
      bool allowed = false;
      const bool of_elements = ref.kind == RefKind::Indexed || ref.kind == RefKind::AllElements;
      if (of_elements) allowed = variable(ref.name) != nullptr;
      counting_element_ = ref.kind == RefKind::Indexed;
      auto value = value_of(ref, allowed);
      counting_element_ = false;
      if (!value.ok() && of_elements && value.error().kind() == ErrorKind::ExpandingUnsetVariable)
        return fail(unbound_length(std::move(value).error(), sh_.options.errexit));
      VORN_TRY_AS(auto e, std::move(value));
      return Expansion::of_text(signed_decimal(int64_t(expansion_length(e, text_is_multibyte(sh_)))));
    }
    case ParamOp::Substring: {
      VORN_TRY_AS(auto e, substring(ref, expr));
      // Quoted, a slice of a list in an assignment joins as "${a[*]}" does.
      return ex_.in_double_quotes ? joined_as_text(std::move(e)) : e;
    }
    case ParamOp::RemoveSmallestPrefix:
    case ParamOp::RemoveLargestPrefix:
    case ParamOp::RemoveSmallestSuffix:
    case ParamOp::RemoveLargestSuffix: return remove(ref, expr);
    // Quoted, a replacement or case change of a list in an assignment joins
    // as "${a[*]}" does.
    case ParamOp::Replace: {
      VORN_TRY_AS(auto e, replace(ref, expr));
      return ex_.in_double_quotes ? joined_as_text(std::move(e)) : e;
    }
    case ParamOp::UppercaseFirst:
    case ParamOp::UppercaseAll:
    case ParamOp::LowercaseFirst:
    case ParamOp::LowercaseAll:
    case ParamOp::ToggleFirst:
    case ParamOp::ToggleAll: {
      VORN_TRY_AS(auto e, change_case(ref, expr));
      return ex_.in_double_quotes ? joined_as_text(std::move(e)) : e;
    }
    case ParamOp::Transform: {
      VORN_TRY_AS(auto e, transform(ref, expr));
      return joined_as_text(std::move(e));
    }
    default: break;
  }
  return fail(Error::with_text(ErrorKind::BadSubstitution, expr.param.display()));
}

}  // namespace

ExpansionState classify_expansion(const Expansion& e) {
  if (e.undefined) return ExpansionState::Undefined;
  for (const auto& f : e.fields)
    for (const auto& p : f.pieces)
      if (!p.text.empty()) return ExpansionState::NonEmpty;
  return ExpansionState::Empty;
}

size_t expansion_length(const Expansion& e, bool multibyte) {
  if (e.from_array) return e.fields.size();
  size_t n = 0;
  for (const auto& f : e.fields)
    for (const auto& p : f.pieces) n += multibyte ? count_chars(p.text) : p.text.size();
  return n;
}

Expansion expansion_sub_range(const Expansion& e, size_t start, size_t end, bool multibyte) {
  auto step = [multibyte](std::string_view t, size_t b) { return multibyte ? char_len(t, b) : 1; };
  Expansion out;
  out.concatenate = e.concatenate;
  out.undefined = e.undefined;
  out.from_array = e.from_array;
  if (e.from_array) {
    size_t stop = end < start ? e.fields.size() : std::min(end, e.fields.size());
    for (size_t i = start; i < stop; ++i) out.fields.push_back(e.fields[i]);
    return out;
  }
  size_t skip = start;
  size_t take = end < start ? SIZE_MAX : end - start;
  for (const auto& f : e.fields) {
    ExpansionField nf;
    for (const auto& p : f.pieces) {
      if (take == 0) break;
      std::string_view t = p.text;
      size_t b = 0;
      while (skip > 0 && b < t.size()) {
        b += step(t, b);
        --skip;
      }
      if (b >= t.size()) continue;
      size_t s = b;
      while (take > 0 && b < t.size()) {
        b += step(t, b);
        --take;
      }
      nf.pieces.push_back(ExpansionPiece{p.splittable, std::string(t.substr(s, b - s))});
    }
    if (!nf.pieces.empty()) out.fields.push_back(std::move(nf));
  }
  return out;
}

Result<std::string_view> remove_written_pattern(const Interpreter& shell, std::string_view value,
                                                std::string_view pattern_text, bool prefix, bool longest) {
  // One pattern object per thread, refilled: its text and flags are the
  // key of the compiled-pattern cache, so nothing else is kept.
  thread_local Pattern pattern = Pattern::from_text(std::string());
  pattern.pieces.resize(1);
  pattern.pieces[0].kind = PatternPiece::Kind::Pattern;
  pattern.pieces[0].text.assign(pattern_text);
  pattern.enable_extended_globbing = shell.options.extglob;
  pattern.multiline = true;
  pattern.case_insensitive = false;
  pattern.bytes = reads_bytes(shell, pattern, value);
  if (prefix) {
    VORN_TRY_AS(auto n, pattern.match_prefix(value, longest));
    if (n) value.remove_prefix(*n);
  } else {
    VORN_TRY_AS(auto at, pattern.match_suffix(value, longest));
    if (at) value = value.substr(0, *at);
  }
  return value;
}

Result<Expansion> expand_parameter(WordExpander& expander, const parser::ParameterExpr& expr) {
  return expand_parameter(expander, expr, nullptr);
}

Result<Expansion> expand_parameter(WordExpander& expander, const parser::ParameterExpr& expr,
                                   parser::ParameterExpr* disposable) {
  ParamEval eval(expander, disposable);
  auto r = eval.run(expr);
  if (r.ok() && expander.in_double_quotes) {
    for (auto& f : r->fields)
      for (auto& p : f.pieces) p.splittable = false;
  }
  return r;
}

}  // namespace tolv

