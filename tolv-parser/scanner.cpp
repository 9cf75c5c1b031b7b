// The scanner: steps over quotes and expansions to find where they end, and cuts the text into
// words and operator tokens.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-parser/parser_internal.hpp"

namespace tolv::parser::detail {

size_t Parser::scan(ScanWhat what, size_t i) const {
  switch (what) {
    case ScanWhat::Dollar: return skip_dollar(i);
    case ScanWhat::SingleQuote: return skip_single_quote(i);
    case ScanWhat::AnsiQuote: return skip_ansi_quote(i);
    case ScanWhat::DoubleQuote: return skip_double_quote(i);
    case ScanWhat::Backquote: return skip_backquote(i);
    case ScanWhat::CommandSubst: return skip_comsub(i);
    case ScanWhat::ParenGroup: return skip_paren_group(i);
    case ScanWhat::Arith: return skip_arith(i, true);
    case ScanWhat::ParamBrace: return skip_param_brace(i);
    case ScanWhat::ParamBraceInDq: return skip_param_brace(i, true);
    case ScanWhat::ArithBracket: return skip_balanced(i, '[', ']');
  }
  return i;
}

// Skips blanks, escaped newlines and a comment; stops at a newline or token.
size_t Parser::skip_space(size_t i) const {
  for (;;) {
    char c = at(i);
    if (is_space_or_tab(c)) { ++i; continue; }
    if (c == '\\' && at(i + 1) == '\n') { i += 2; continue; }
    if (c == '#') {
      while (!eof(i) && src_[i] != '\n') ++i;
      continue;
    }
    return i;
  }
}

// An unclosed quote is reported where it opens, as the reference shell does.
size_t Parser::skip_single_quote(size_t i) const {  // i after the opening quote
  size_t e = src_.find('\'', i);
  if (e == std::string_view::npos) {
    throw Fail{i > 0 ? i - 1 : 0, "unexpected EOF while looking for matching `''", false, true};
  }
  return e + 1;
}

size_t Parser::skip_ansi_quote(size_t i) const {  // i after $'
  size_t start = i;
  while (!eof(i)) {
    if (src_[i] == '\\') { i += 2; continue; }
    if (src_[i] == '\'') {
      if (ansi_quotes_) ansi_quotes_->push_back({start, i});
      return i + 1;
    }
    ++i;
  }
  throw Fail{start >= 2 ? start - 2 : 0, "unexpected EOF while looking for matching `''", false, true};
}

size_t Parser::skip_double_quote(size_t i) const {  // i after the opening quote
  const size_t open = i > 0 ? i - 1 : 0;
  while (!eof(i)) {
    char c = src_[i];
    if (c == '\\') { i += 2; continue; }
    if (c == '"') return i + 1;
    if (c == '$') { i = skip_dollar(i, true); continue; }
    if (c == '`') { i = skip_backquote(i + 1); continue; }
    ++i;
  }
  throw Fail{open, "unexpected EOF while looking for matching `\"'", false, true};
}

size_t Parser::skip_backquote(size_t i) const {  // i after the opening backquote
  const size_t open = i > 0 ? i - 1 : 0;
  while (!eof(i)) {
    char c = src_[i];
    if (c == '\\') { i += 2; continue; }
    if (c == '`') return i + 1;
    ++i;
  }
  throw Fail{open, "unexpected EOF while looking for matching ``'", false, true};
}

// i at a backslash, quote, backquote or '$': the offset after the escape,
// quoted text or expansion it starts; npos at any other character.
size_t Parser::skip_quoted(size_t i) const {
  switch (src_[i]) {
    case '\\': return i + 2;
    case '\'': return skip_single_quote(i + 1);
    case '"': return skip_double_quote(i + 1);
    case '`': return skip_backquote(i + 1);
    case '$': return skip_dollar(i);
    default: return std::string_view::npos;
  }
}

// Skips to the bracket that closes an already opened one, stepping over
// quotes and expansions: i after the opening bracket.
size_t Parser::skip_balanced(size_t i, char open, char close) const {
  int depth = 1;
  while (!eof(i)) {
    if (size_t past = skip_quoted(i); past != std::string_view::npos) {
      i = past;
      continue;
    }
    char c = src_[i];
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  throw Fail{src_.size(), std::string("unexpected EOF while looking for matching `") + close + "'", false, true};
}

// ${ ... }: i after "${". A plain '{' inside does not nest: the first
// unquoted '}' ends the expansion, as in bash.
// In POSIX mode a single quote inside a double-quoted ${ ... } is an ordinary character, unless
// the operator is one that takes a pattern (# % / ^ ,).
size_t Parser::skip_param_brace(size_t i, bool in_dq) const {
  if (!(in_dq && st_.posix)) return skip_balanced(i, '\0', '}');
  static constexpr std::string_view kOps = "#%^,~:-=?+/";
  enum { Param, Op, Word, Pattern } state = Param;
  const size_t start = i;
  while (!eof(i)) {
    char c = src_[i];
    if (state == Param && i > start && (c == '%' || c == '#' || c == '/' || c == '^' || c == ',')) {
      state = Pattern;
    } else if (state == Param && kOps.find(c) != std::string_view::npos) {
      state = Op;
    } else if (state == Op && kOps.find(c) == std::string_view::npos) {
      state = Word;
    }
    switch (c) {
      case '\\': i += 2; continue;
      case '\'':
        if (state == Pattern) {
          i = skip_single_quote(i + 1);
          continue;
        }
        ++i;
        continue;
      case '"': i = skip_double_quote(i + 1); continue;
      case '`': i = skip_backquote(i + 1); continue;
      case '$': i = skip_dollar(i, true); continue;
      case '}': return i + 1;
      default: ++i;
    }
  }
  throw Fail{src_.size(), "unexpected EOF while looking for matching `}'", false, true};
}

// $( ... ): i after "$(". Parses the inner program to find its end. A
// token is lexed more than once (peeked, then taken), so the ends found
// are remembered for the whole text: without that, each level of nested
// substitutions would multiply the work of the levels inside it.
size_t Parser::skip_comsub(size_t i) const {
  if (!comsub_ends_) comsub_ends_ = std::make_shared<ComsubEnds>();
  // While $'…' quotes are being collected every substitution is read again.
  if (auto it = comsub_ends_->find(i); !ansi_quotes_ && it != comsub_ends_->end()) {
    if (it->second.failure) throw *it->second.failure;
    return it->second.end;
  }
  Parser sub(src_, i, st_, true, depth_ + 1);
  sub.comsub_ends_ = comsub_ends_;
  sub.ansi_quotes_ = ansi_quotes_;
  try {
    sub.parse_program();
    size_t end = sub.close_paren_end();
    if (!sub.pending_at_close_.empty()) {
      // Read again with the bodies in it.
      if (take_heredoc_bodies(end - 1, sub.pending_at_close_)) return skip_comsub(i);
      if (comsub_ && !ansi_quotes_) {
        // Inside another $( ): the bodies follow the line of the outer one's ')' when it
        // closes on this line, and its next line otherwise. Not remembered, so that a
        // new reading waits for them again.
        if (std::find(handed_on_.begin(), handed_on_.end(), i) == handed_on_.end()) {
          handed_on_.push_back(i);
          for (auto& h : sub.pending_at_close_) pending_.push_back(std::move(h));
        }
        for (const auto& h : sub.cut_off_) note_cut_off(h);
        return end;
      }
      sub.pending_ = std::move(sub.pending_at_close_);
      sub.finish_pending_heredocs_at_end();
    }
    for (const auto& h : sub.cut_off_) note_cut_off(h);
    (*comsub_ends_)[i] = ComsubEnd{end, std::nullopt};
    return end;
  } catch (Fail& f) {
    if (!f.at_eof) f.in_substitution = true;
    (*comsub_ends_)[i] = ComsubEnd{0, f};
    throw;
  }
}

// Balanced arithmetic text: i after "((". Returns the offset after "))",
// or npos when the parentheses do not close as "))".
size_t Parser::skip_arith(size_t i, bool split_close) const {
  int depth = 0;
  while (!eof(i)) {
    if (size_t past = skip_quoted(i); past != std::string_view::npos) {
      i = past;
      continue;
    }
    switch (src_[i]) {
      case '(': ++depth; ++i; continue;
      case ')':
        if (depth == 0) {
          // A line continuation may split the closing "))" of "$(( ))", not that of "(( ))".
          size_t j = split_close ? past_continuations(i + 1) : i + 1;
          return at(j) == ')' ? j + 1 : std::string_view::npos;
        }
        --depth;
        ++i;
        continue;
      default: ++i;
    }
  }
  throw Fail{src_.size(), "unexpected EOF while looking for matching `)'", false, true};
}

// i at '$'. Returns the offset after the construct.
size_t Parser::skip_dollar(size_t i, bool in_dq) const {
  // Every construct that nests inside another is stepped over through here.
  DepthGuard g(depth_, i);
  // Line continuations after the '$' are no part of the word: `$\<newline>(` is `$(`.
  if (size_t k = past_continuations(i + 1); k > i + 1) return eof(k) ? k : skip_dollar(k - 1, in_dq);
  char n = at(i + 1);
  if (n == '\'' && !in_dq) return skip_ansi_quote(i + 2);
  if (n == '"' && !in_dq) return skip_double_quote(i + 2);
  if (n == '{') return skip_param_brace(i + 2, in_dq);
  if (n == '[') return skip_balanced(i + 2, '[', ']');
  if (n == '(') {
    if (size_t k = past_continuations(i + 2); at(k) == '(') {
      size_t e = skip_arith(k + 1, true);
      if (e != std::string_view::npos) return e;
    }
    return skip_comsub(i + 2);
  }
  return i + 1;
}

// Pattern group or process substitution body: i after '('.
size_t Parser::skip_paren_group(size_t i) const { return skip_balanced(i, '(', ')'); }

// Compound array value: i after '('.
size_t Parser::skip_array_value(size_t i) const {
  try {
    return skip_array_words(i);
  } catch (Fail& f) {
    // Text ending anywhere inside the list fails with status 1.
    if (f.at_eof || f.offset >= src_.size()) {
      f.at_eof = true;
      f.status = 1;
    }
    throw;
  }
}

size_t Parser::skip_array_words(size_t i) const {
  for (;;) {
    i = skip_space(i);
    char c = at(i);
    if (eof(i)) throw Fail{src_.size(), "unexpected EOF while looking for matching `)'"};
    if (c == '\n') { ++i; continue; }
    if (c == ')') return i + 1;
    if (is_meta(c) && !((c == '<' || c == '>') && at(i + 1) == '(')) {
      Fail f{i, "syntax error near unexpected token `" + std::string(src_.substr(i, 1)) + "'"};
      f.in_compound_assignment = true;
      throw f;
    }
    size_t next = scan_word(i, false, false);
    // A word that consumes nothing would loop here for ever.
    if (next <= i) {
      Fail f{i, "syntax error near unexpected token `" + std::string(src_.substr(i, 1)) + "'"};
      f.in_compound_assignment = true;
      throw f;
    }
    i = next;
  }
}

// The `]` that closes the subscript opened at i, or npos. Blanks, quotes
// and expansions may sit inside; a newline may not.
size_t Parser::subscript_close(size_t i) const {
  size_t k = i + 1;
  int depth = 1;
  while (!eof(k)) {
    char c = src_[k];
    if (c == '\\') { k += 2; continue; }
    if (c == '\'') { k = skip_single_quote(k + 1); continue; }
    if (c == '"') { k = skip_double_quote(k + 1); continue; }
    if (c == '$') { k = skip_dollar(k); continue; }
    if (c == '`') { k = skip_backquote(k + 1); continue; }
    if (c == '\n') return std::string_view::npos;
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return k;
    ++k;
  }
  return std::string_view::npos;
}

// Length of a name[...]= / name+= / name= prefix at i, or 0.
// Line continuations may sit anywhere in the prefix.
size_t Parser::assignment_prefix(size_t i) const {
  if (!is_alpha_or_underscore(at(i))) return 0;
  size_t j = i;
  while (is_alnum_or_underscore(at(j))) j = past_continuations(j + 1);
  if (at(j) == '[') {
    size_t close = subscript_close(j);
    if (close == std::string_view::npos) return 0;
    j = past_continuations(close + 1);
  }
  if (at(j) == '+') {
    size_t k = past_continuations(j + 1);
    return at(k) == '=' ? k + 1 - i : 0;
  }
  if (at(j) == '=') return j + 1 - i;
  return 0;
}

// Scans one word from i; returns its end. `assign_ok` lets name=( ... )
// and name[sub with blanks]= belong to the word.
size_t Parser::scan_word(size_t i, bool assign_ok, bool cond) const {
  size_t start = i;
  bool extglob = st_.extglob || cond;
  if (assign_ok) {
    size_t p = assignment_prefix(i);
    if (p > 0) {
      i += p;
      if (size_t k = past_continuations(i); at(k) == '(') return skip_array_value(k + 1);
    }
  }
  while (!eof(i)) {
    char c = src_[i];
    switch (c) {
      case '\\':
        i = std::min(src_.size(), i + 2);
        continue;
      case '\'': i = skip_single_quote(i + 1); continue;
      case '"': i = skip_double_quote(i + 1); continue;
      case '`': i = skip_backquote(i + 1); continue;
      case '$': i = skip_dollar(i); continue;
      case '<':
      case '>':
        if (at(i + 1) == '(' && !st_.posix) {
          i = skip_comsub(i + 2);
          continue;
        }
        return i;
      case '(':
        if (extglob && i > start) {
          char p = src_[i - 1];
          if (p == '?' || p == '*' || p == '+' || p == '@' || p == '!') {
            i = skip_paren_group(i + 1);
            continue;
          }
        }
        return i;
      default:
        if (is_meta(c)) return i;
        ++i;
    }
  }
  return i;
}

// ---- tokens -----------------------------------------------------------------

Token Parser::lex(size_t i, bool assign_ok) const {
  i = skip_space(i);
  Token t;
  t.start = i;
  if (eof(i)) {
    t.kind = Tok::End;
    t.end = i;
    return t;
  }
  char c = src_[i];
  auto op = [&](Tok k, size_t len) {
    t.kind = k;
    t.end = i + len;
    return t;
  };
  auto redir = [&](size_t j, RedirectKind rk, size_t len) {
    t.kind = Tok::Redirect;
    t.rk = rk;
    t.end = j + len;
    return t;
  };
  // A descriptor prefix: digits or {name} directly before < or >.
  size_t j = i;
  if (is_ascii_digit(c)) {
    while (is_ascii_digit(at(j))) j = past_continuations(j + 1);
    if (at(j) == '<' || at(j) == '>') {
      std::string_view num = src_.substr(i, j - i);
      long v = 0;
      for (char d : num) {
        if (d == '\\' || d == '\n') continue;  // line continuations
        v = v * 10 + (d - '0');
        if (v > 2147483647L) { v = -1; break; }
      }
      if (v >= 0) t.fd = static_cast<int>(v);
      if (v < 0) j = i;  // too large: a plain word
    } else {
      j = i;
    }
  } else if (c == '{' && !st_.posix && is_alpha_or_underscore(at(i + 1))) {
    size_t k = i + 1;
    while (is_alnum_or_underscore(at(k))) ++k;
    if (at(k) == '[') {  // {name[index]}: an array element receives the number
      int depth = 0;
      size_t m = k;
      for (; m < src_.size(); ++m) {
        char ch = src_[m];
        if (ch == ' ' || ch == '\t' || ch == '\n') break;
        if (ch == '[') ++depth;
        if (ch == ']' && --depth == 0) break;
      }
      if (m < src_.size() && src_[m] == ']' && m > k + 1) k = m + 1;
    }
    if (at(k) == '}' && (at(k + 1) == '<' || at(k + 1) == '>')) {
      t.fd_var = std::string(src_.substr(i + 1, k - i - 1));
      j = k + 1;
    }
  }
  // The characters of an operator may be split by line continuations: n(k) is the offset of
  // the character that follows the one at k.
  auto n = [&](size_t k) { return past_continuations(k + 1); };
  char d = at(j);
  if (j != i || d == '<' || d == '>') {
    size_t j1 = n(j), j2 = n(j1);
    if (d == '<') {
      if (at(j + 1) == '(' && j == i && !st_.posix) {
        t.kind = Tok::Word;
        t.end = scan_word(i, false, false);
        return t;
      }
      if (at(j1) == '<') {
        if (at(j2) == '<') return redir(j2, RedirectKind::HereString, 1);
        if (at(j2) == '-') {
          t.strip_tabs = true;
          return redir(j2, RedirectKind::HereDoc, 1);
        }
        return redir(j1, RedirectKind::HereDoc, 1);
      }
      if (at(j1) == '&') return redir(j1, RedirectKind::DuplicateInput, 1);
      if (at(j1) == '>') return redir(j1, RedirectKind::ReadWrite, 1);
      return redir(j, RedirectKind::Read, 1);
    }
    if (d == '>') {
      if (at(j + 1) == '(' && j == i && !st_.posix) {
        t.kind = Tok::Word;
        t.end = scan_word(i, false, false);
        return t;
      }
      if (at(j1) == '>') return redir(j1, RedirectKind::Append, 1);
      if (at(j1) == '&') return redir(j1, RedirectKind::DuplicateOutput, 1);
      if (at(j1) == '|') return redir(j1, RedirectKind::Clobber, 1);
      return redir(j, RedirectKind::Write, 1);
    }
  }
  const size_t i1 = n(i), i2 = n(i1);
  auto op_to = [&](Tok k, size_t last) { return op(k, last + 1 - i); };
  switch (c) {
    case '\n': return op(Tok::Newline, 1);
    case ';':
      if (at(i1) == ';') return at(i2) == '&' ? op_to(Tok::DSemiAnd, i2) : op_to(Tok::DSemi, i1);
      if (at(i1) == '&') return op_to(Tok::SemiAnd, i1);
      return op(Tok::Semi, 1);
    case '&':
      if (at(i1) == '&') return op_to(Tok::AndAnd, i1);
      if (at(i1) == '>') {
        t.fd.reset();
        if (at(i2) == '>') {
          t.append = true;
          return redir(i2, RedirectKind::OutputAndError, 1);
        }
        return redir(i1, RedirectKind::OutputAndError, 1);
      }
      return op(Tok::Amp, 1);
    case '|':
      if (at(i1) == '|') return op_to(Tok::OrOr, i1);
      if (at(i1) == '&') return op_to(Tok::PipeAmp, i1);
      return op(Tok::Pipe, 1);
    case '(': return op(Tok::LParen, 1);
    case ')': return op(Tok::RParen, 1);
    default: break;
  }
  t.kind = Tok::Word;
  t.end = scan_word(i, assign_ok, false);
  return t;
}

bool Parser::is_word(const Token& t, std::string_view w) const {
  if (t.kind != Tok::Word) return false;
  std::string_view s = text(t);
  return s == w || (s.find("\\\n") != std::string_view::npos && joined_lines(s) == w);
}

// A word with its line continuations taken out: a reserved word split by
// them (`i\<newline>f`) is still one.
std::string Parser::joined_lines(std::string_view s) {
  std::string joined;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == '\n') {
      ++k;
      continue;
    }
    joined.push_back(s[k]);
  }
  return joined;
}

// The offset after any line continuations at i.
size_t Parser::past_continuations(size_t i) const {
  while (at(i) == '\\' && at(i + 1) == '\n') i += 2;
  return i;
}

// The text of a word as it is kept. With the charset known, each $'…'
// quote outside backquotes has its \u and \U escapes decoded now, into
// octal escapes of the bytes they stand for (or, for a character a
// single-byte locale lacks, into the escape's own text): the word then
// expands alike in any locale, as one read in that locale does.
// Marks the line continuations of src_[i, end) that are no part of the word's text: those
// outside single quotes, $'...' and command substitutions (whose texts are read again when
// they run, where their own are taken out).
void Parser::mark_continuations(size_t i, size_t end, bool in_dq, std::vector<size_t>& cuts) const {
  while (i < end) {
    char c = src_[i];
    if (c == '\\') {
      if (at(i + 1) == '\n') cuts.push_back(i);
      i += 2;
      continue;
    }
    if (c == '\'' && !in_dq) { i = skip_single_quote(i + 1); continue; }
    if (c == '`') {
      size_t e = skip_backquote(i + 1);
      for (size_t m = i + 1; m + 1 < e; ++m) {
        if (src_[m] != '\\') continue;
        if (src_[m + 1] == '\n') cuts.push_back(m);
        ++m;
      }
      i = e;
      continue;
    }
    if (c == '"') {
      size_t e = skip_double_quote(i + 1);
      mark_continuations(i + 1, e - 1, true, cuts);
      i = e;
      continue;
    }
    if ((c == '<' || c == '>') && at(i + 1) == '(') { i = skip_comsub(i + 2); continue; }
    if (c != '$') { ++i; continue; }
    size_t k = past_continuations(i + 1);
    for (size_t m = i + 1; m < k; m += 2) cuts.push_back(m);
    char n = at(k);
    size_t e = skip_dollar(i, in_dq);
    if (n == '{' || n == '[' || (n == '(' && at(past_continuations(k + 1)) == '(' && e <= end && src_[e - 1] == ')' &&
                                 skip_arith(past_continuations(k + 1) + 1, true) == e)) {
      mark_continuations(k + 1, e - 1, in_dq, cuts);
    }
    i = e;
  }
}

std::string Parser::word_text(size_t start, size_t end) const {
  std::string_view raw = src_.substr(start, end - start);
  if (raw.find("\\\n") == std::string_view::npos) return word_text_unjoined(start, end);
  std::vector<size_t> cuts;
  try {
    mark_continuations(start, end, false, cuts);
  } catch (const Fail&) {
    cuts.clear();
  }
  if (cuts.empty()) return word_text_unjoined(start, end);
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  size_t from = start;
  for (size_t c : cuts) {
    if (c < from || c + 2 > end) continue;
    out += word_text_unjoined(from, c);
    from = c + 2;
  }
  out += word_text_unjoined(from, end);
  return out;
}

std::string Parser::word_text_unjoined(size_t start, size_t end) const {
  std::string_view t = src_.substr(start, end - start);
  if (st_.charset == ParseSettings::Charset::Unknown || ansi_quotes_ || t.find("$'") == std::string_view::npos ||
      (t.find("\\u") == std::string_view::npos && t.find("\\U") == std::string_view::npos))
    return std::string(t);
  std::vector<std::pair<size_t, size_t>> quotes;
  ansi_quotes_ = &quotes;
  try {
    for (size_t i = start; i < end;) {
      switch (src_[i]) {
        case '\\': i += 2; break;
        case '\'': i = skip_single_quote(i + 1); break;
        case '"': i = skip_double_quote(i + 1); break;
        case '`': i = skip_backquote(i + 1); break;
        case '$': i = skip_dollar(i); break;
        default: ++i;
      }
    }
  } catch (const Fail&) {
    quotes.clear();
  }
  ansi_quotes_ = nullptr;
  std::sort(quotes.begin(), quotes.end());
  quotes.erase(std::unique(quotes.begin(), quotes.end()), quotes.end());
  std::string out;
  size_t at = start;
  for (auto [qs, qe] : quotes) {
    if (qs < at || qe > end) continue;
    out.append(src_.substr(at, qs - at));
    decode_unicode_escapes(out, src_.substr(qs, qe - qs), st_.charset == ParseSettings::Charset::Utf8);
    at = qe;
  }
  out.append(src_.substr(at, end - at));
  return out;
}

// Copies the body of a $'…' quote with its \u and \U escapes decoded,
// stepping over the other escapes as the expansion reads them.
void Parser::decode_unicode_escapes(std::string& out, std::string_view body, bool utf8) {
  using vorn::base::hex_digit_value;
  const size_t n = body.size();
  for (size_t i = 0; i < n;) {
    if (body[i] != '\\' || i + 1 >= n) {
      out += body[i++];
      continue;
    }
    char e = body[i + 1];
    if (e == 'c') {
      // \c takes the next character, and a second backslash after "\c\".
      size_t j = std::min(n, i + 3);
      if (i + 2 < n && body[i + 2] == '\\' && j < n && body[j] == '\\') ++j;
      out.append(body.substr(i, j - i));
      i = j;
      continue;
    }
    if (e != 'u' && e != 'U') {
      out.append(body.substr(i, 2));
      i += 2;
      continue;
    }
    size_t limit = e == 'u' ? 4 : 8;
    size_t k = i + 2;
    uint32_t value = 0;
    while (k < n && k - (i + 2) < limit && hex_digit_value(body[k]) >= 0) value = value * 16 + static_cast<uint32_t>(hex_digit_value(body[k++]));
    if (k == i + 2) {
      out.append(body.substr(i, 2));
      i += 2;
      continue;
    }
    std::string bytes;
    if (!utf8 && value > 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, value > 0xFFFF ? "\\\\U%08X" : "\\\\u%04X", value);
      out += buf;
    } else {
      vorn::base::utf8::append_utf8_any(bytes, value);
      for (unsigned char b : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", b);
        out += buf;
      }
    }
    i = k;
  }
}

Word Parser::make_word(const Token& t) const {
  Word w;
  w.text = word_text(t.start, t.end);
  w.span = Span{static_cast<uint32_t>(t.start), static_cast<uint32_t>(t.end)};
  return w;
}

}  // namespace tolv::parser::detail
