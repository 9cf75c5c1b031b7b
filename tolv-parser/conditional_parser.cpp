// The parser of [[ ]] conditional commands.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "tolv-parser/parser_internal.hpp"
#include "tolv-parser/test_operators.hpp"

namespace tolv::parser::detail {

// Newlines inside [[ ]] are skipped only where an operand may start.
Parser::CondTok Parser::cond_lex(size_t i, bool regex, bool skip_newlines) const {
  // Blanks may follow a skipped newline, so both are skipped in turn until neither is left.
  for (;;) {
    i = skip_space(i);
    if (skip_newlines && at(i) == '\n') { ++i; continue; }
    break;
  }
  CondTok t{CondTok::End, i, i};
  if (eof(i)) return t;
  char c = src_[i];
  if (regex) {
    // The right side of =~: parentheses and '|' belong to the word.
    size_t j = i;
    // Inside parentheses blanks and operators do not end the word, so "(a b)|c" is read as one
    // pattern. At depth 0 a single '|' still belongs to the word, while "||" ends it.
    int depth = 0;
    while (!eof(j)) {
      char d = src_[j];
      if (d == '\\') { j = std::min(src_.size(), j + 2); continue; }
      if (d == '\'') { j = skip_single_quote(j + 1); continue; }
      if (d == '"') { j = skip_double_quote(j + 1); continue; }
      if (d == '$') { j = skip_dollar(j); continue; }
      if (d == '`') { j = skip_backquote(j + 1); continue; }
      if (d == '(') { ++depth; ++j; continue; }
      if (d == ')') {
        // This ')' was not opened by the pattern, so it must be left to close a surrounding group.
        if (depth == 0) break;
        --depth;
        ++j;
        continue;
      }
      if (depth == 0 && (d == ' ' || d == '\t' || d == '\n')) break;
      if (depth == 0 && (d == '&' && at(j + 1) == '&')) break;
      if (depth == 0 && (d == '|' && at(j + 1) == '|')) break;
      if (depth == 0 && (d == ';' || d == '&')) break;
      ++j;
    }
    // When nothing was consumed, as before a ')' or ';', the ordinary rules below classify the
    // character and the caller rejects it.
    if (j > i) return CondTok{CondTok::Word, i, j};
  }
  // A line continuation may split "&&" and "||" as it may any operator.
  if (c == '&' || c == '|') {
    // The token's end comes from j, not i + 2, so that a continuation between the two characters
    // is consumed with it. A lone '&' or '|' falls through to Other.
    if (size_t j = past_continuations(i + 1); at(j) == c) return CondTok{c == '&' ? CondTok::And : CondTok::Or, i, j + 1};
  }
  if (c == '(') return CondTok{CondTok::LParen, i, i + 1};
  if (c == ')') return CondTok{CondTok::RParen, i, i + 1};
  // Returned as words so that cond_term looks them up like the spelled-out binary operators.
  if (c == '<' || c == '>') return CondTok{CondTok::Word, i, i + 1};
  if (c == ';' || c == '&' || c == '|' || c == '\n') return CondTok{CondTok::Other, i, i + 1};
  size_t e = scan_word(i, false, true);
  // The comparison sees the text with its quotes, so a quoted "]]" or "!" remains an ordinary
  // word.
  std::string w = cond_text(CondTok{CondTok::Word, i, e});
  if (w == "]]") return CondTok{CondTok::Close, i, e};
  if (w == "!") return CondTok{CondTok::Not, i, e};
  return CondTok{CondTok::Word, i, e};
}

// The token's text with its line continuations taken out, as operators are matched.
std::string Parser::cond_text(const CondTok& t) const {
  std::string_view s = src_.substr(t.start, t.end - t.start);
  return s.find("\\\n") == std::string_view::npos ? std::string(s) : joined_lines(s);
}

std::string Parser::cond_token_text(const CondTok& t) const {
  std::string tok(src_.substr(t.start, t.end - t.start));
  return tok == "\n" ? "newline" : tok;
}

// The newline ending the text counts as its end.
bool Parser::cond_ends_text(const CondTok& t) const {
  return src_.substr(t.start, t.end - t.start) == "\n" && t.end >= src_.size();
}

// Throws on both paths, and callers rely on that: the code after a call assumes the token had the
// wanted kind. For End the message is fixed and `what` is ignored, which is why some callers pass
// an empty one.
void Parser::cond_fail(const CondTok& t, const char* what) const {
  if (t.k == CondTok::End) throw Fail{t.start, "unexpected EOF while looking for `]]'", false, true};
  throw Fail{t.start, std::string(what) + " `" + cond_token_text(t) + "'", false, cond_ends_text(t)};
}

// A complete term may be followed by newlines (and comments) before the
// next operator or the closing "]]".
void Parser::cond_skip_newlines() { pos_ = cond_lex(pos_, false, true).start; }

// Leaves pos_ alone; a caller accepts the token by setting pos_ to its end. The same position can
// therefore be read again under other rules.
Parser::CondTok Parser::cond_peek(bool regex, bool nl) const { return cond_lex(pos_, regex, nl); }

Word Parser::cond_word(const CondTok& t) const {
  Word w;
  w.text = word_text(t.start, t.end);
  w.span = Span{static_cast<uint32_t>(t.start), static_cast<uint32_t>(t.end)};
  return w;
}

// Precedence follows from the call chain: cond_or joins what cond_and returns, and cond_and joins
// what cond_term returns, so "a || b && c" becomes Or(a, And(b, c)). The chain stops at the first
// token it cannot use, which has to be "]]".
CondCommand Parser::parse_cond(const Token& kw) {
  advance(kw);
  CondCommand c;
  try {
    // An empty test ("[[ ]]") is a syntax error, as every malformed
    // expression is: nothing empty reaches the evaluator.
    c.expression = cond_or();
    CondTok t = cond_peek();
    if (t.k != CondTok::Close) cond_fail(t, "syntax error in conditional expression: unexpected token");
    pos_ = t.end;
  } catch (Fail& f) {
    // Marks failures from any level of the expression in one place; the bare throw passes on the
    // same object with the flag set.
    f.conditional = true;
    throw;
  }
  return c;
}

CondRef Parser::cond_or() {
  DepthGuard g(depth_, pos_);
  CondRef l = cond_and();
  for (;;) {
    CondTok t = cond_peek();
    if (t.k != CondTok::Or) return l;
    pos_ = t.end;
    auto n = std::make_shared<CondExpr>();
    n->kind = CondExpr::Kind::Or;
    // The tree built so far becomes the left operand, so "a || b || c" groups as Or(Or(a, b), c).
    n->left = l;
    n->right = cond_and();
    l = n;
  }
}

CondRef Parser::cond_and() {
  CondRef l = cond_term();
  for (;;) {
    CondTok t = cond_peek();
    if (t.k != CondTok::And) return l;
    pos_ = t.end;
    auto n = std::make_shared<CondExpr>();
    n->kind = CondExpr::Kind::And;
    n->left = l;
    n->right = cond_term();
    l = n;
  }
}

bool Parser::is_cond_unary(std::string_view w) { return find_unary_test_operator(w).has_value(); }

bool Parser::is_cond_binary(std::string_view w) { return find_binary_test_operator(w, true).has_value(); }

CondRef Parser::cond_term() {
  DepthGuard g(depth_, pos_);
  CondTok t = cond_peek(false, true);
  auto n = std::make_shared<CondExpr>();
  if (t.k == CondTok::Not) {
    pos_ = t.end;
    n->kind = CondExpr::Kind::Not;
    // The operand is a whole term, so "! a == b" negates the comparison, and "! a && b" negates
    // just a.
    n->left = cond_term();
    return n;
  }
  if (t.k == CondTok::LParen) {
    pos_ = t.end;
    n->kind = CondExpr::Kind::Group;
    n->left = cond_or();
    CondTok r = cond_peek();
    if (r.k != CondTok::RParen) cond_fail(r, "syntax error in conditional expression: unexpected token");
    pos_ = r.end;
    cond_skip_newlines();
    return n;
  }
  if (t.k != CondTok::Word) cond_fail(t, "unexpected token");
  std::string w = cond_text(t);
  if (is_cond_unary(w)) {
    // Read without skipping newlines: the operand must start on the operator's line. A "]]" is
    // refused here, so "[[ -f ]]" is an error and not a test of the word "-f".
    CondTok a = cond_lex(t.end, false);
    std::string aw = cond_text(a);
    // A unary operator takes the next word as its operand whatever it is, a binary operator too
    // ("-f == x" is "-f" of "==", then a stray word); only '<' and '>' are no words here.
    if ((a.k == CondTok::Word && aw != "<" && aw != ">") || a.k == CondTok::Not) {
      pos_ = a.end;
      n->kind = CondExpr::Kind::Unary;
      n->op = std::string(w);
      n->word = cond_word(a);
      cond_skip_newlines();
      return n;
    } else {
      if (a.k == CondTok::End) cond_fail(a, "");
      throw Fail{a.start, "unexpected argument `" + cond_token_text(a) + "' to conditional unary operator", false,
                 cond_ends_text(a)};
    }
  }
  pos_ = t.end;
  Word left = cond_word(t);
  CondTok o = cond_peek();
  if (o.k == CondTok::Word) {
    std::string ow = cond_text(o);
    // Two words in a row need an operator as the second: "[[ a b ]]" fails at b.
    if (!is_cond_binary(ow)) cond_fail(o, "conditional binary operator expected, found");
    pos_ = o.end;
    // The operator decides how its right side is read, so it has to be known before this token is
    // lexed; after "=~" the pattern rules apply.
    CondTok r = cond_peek(ow == "=~");
    // A bare "!" is accepted as an ordinary right operand.
    if (r.k != CondTok::Word && !(r.k == CondTok::Not)) {
      if (r.k == CondTok::End) cond_fail(r, "");
      throw Fail{r.start, "unexpected argument `" + cond_token_text(r) + "' to conditional binary operator", false,
                 cond_ends_text(r)};
    }
    pos_ = r.end;
    n->kind = CondExpr::Kind::Binary;
    n->op = std::string(ow);
    n->word = std::move(left);
    n->word2 = cond_word(r);
    cond_skip_newlines();
    return n;
  }
  if (o.k == CondTok::Not) cond_fail(o, "conditional binary operator expected, found");
  // A newline arrives here as Other, so a lone word, unlike a finished unary or binary test,
  // cannot be followed by a line break.
  if (o.k == CondTok::Other || o.k == CondTok::LParen) {
    throw Fail{o.start, "unexpected token `" + cond_token_text(o) + "', conditional binary operator expected", false,
               cond_ends_text(o)};
  }
  // What remains after the word is "&&", "||", ")", "]]" or the end of the text, and the callers
  // judge whether it fits.
  n->kind = CondExpr::Kind::Word;
  n->word = std::move(left);
  return n;
}

}  // namespace tolv::parser::detail
