/*
 * Feeds shell text to the word parser and the ${...} expression parser and compares the structure
 * that comes back with tables of expected values. Word tests go through pieces(), which parses and
 * records a failure, and often through kinds(), which reduces the result to its sequence of piece
 * kinds so that a row can state the expected shape. Tests that look inside a piece index the
 * result afterwards, so they first check its size, its kinds or that it is not empty. Parameter
 * and failure tests call the parsers directly because they need the result object and its error.
 */
#include <gtest/gtest.h>

#include "tolv-parser/word.hpp"

using namespace tolv::parser;
using K = WordPiece::Kind;

namespace {

// A parse failure is recorded with EXPECT and an empty list is returned, because ASSERT cannot be
// used in a function that returns a value. The calling test therefore goes on running and must
// check the list before indexing it.
WordPieces pieces(std::string_view text, WordParseOptions o = {}) {
  auto r = parse_word(text, o);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : WordPieces{};
}

std::vector<K> kinds(const WordPieces& ps) {
  std::vector<K> out;
  for (auto& p : ps) out.push_back(p.kind);
  return out;
}

}  // namespace

TEST(Word, PieceKinds) {
  struct Case {
    const char* text;
    std::vector<K> kinds;
  };
  // Rows worth knowing before changing the parser: "$(echo ))" closes at the first unmatched
  // parenthesis and leaves the second one as text. "a~" has no tilde piece since the tilde does
  // not open the word. The last row gives two Text pieces, because the removed line continuation
  // leaves a gap between their spans, 0..1 and 3..4, and text is joined only when spans touch.
  const Case cases[] = {
      {"plain", {K::Text}},
      {"a'b c'd", {K::Text, K::SingleQuoted, K::Text}},
      {"$'a\\'b'", {K::AnsiC}},
      {"\"x $y\"", {K::DoubleQuoted}},
      {"$\"loc\"", {K::LocaleQuoted}},
      {"~/dir", {K::Tilde, K::Text}},
      {"a~", {K::Text}},
      {"$x$1${y:-z}$@", {K::Parameter, K::Parameter, K::Parameter, K::Parameter}},
      {"$(echo ))", {K::CommandSubst, K::Text}},
      {"`a \\` b`", {K::BackquoteSubst}},
      {"\\*", {K::Escape}},
      {"$((1 + (2)))", {K::Arithmetic}},
      {"$( (ls) )", {K::CommandSubst}},
      {"<(ls)x", {K::ProcessSubst, K::Text}},
      {"$", {K::Text}},
      {"a\\\nb", {K::Text, K::Text}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(pieces(c.text)), c.kinds) << c.text;
}

TEST(Word, ContentsOfPieces) {
  auto ps = pieces("a\"b $c \\$ \\x\"`x \\$y`$(z)$((1+2))$'q'");
  // Fatal on purpose, since the lines below index up to ps[5].
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps[0].text, "a");
  const auto& dq = ps[1].pieces;
  ASSERT_EQ(kinds(dq), (std::vector<K>{K::Text, K::Parameter, K::Text, K::Escape, K::Text}));
  EXPECT_EQ(dq[3].text, "\\$");
  EXPECT_EQ(dq[4].text, " \\x");  // a backslash before an ordinary character stays literal
  // The backslash before the dollar sign is gone: backquotes strip one level of escaping while the
  // command text is extracted. An Escape piece, like dq[3] above, keeps its backslash.
  EXPECT_EQ(ps[2].text, "x $y");
  EXPECT_EQ(ps[3].text, "z");
  EXPECT_EQ(ps[4].text, "1+2");
  EXPECT_EQ(ps[5].text, "q");
  // Spans include the delimiters: the opening quote is at offset 1 and the closing one at 12, so
  // the end, which is exclusive, is 13.
  EXPECT_EQ(ps[1].span.start, 1u);
  EXPECT_EQ(ps[1].span.end, 13u);
}

TEST(Word, TildePrefixes) {
  struct Case {
    const char* text;
    TildeKind kind;
    const char* user;
    uint64_t n;
    bool plus, minus;
  };
  const Case cases[] = {
      {"~", TildeKind::Home, "", 0, false, false},      {"~bob/x", TildeKind::User, "bob", 0, false, false},
      {"~+", TildeKind::Plus, "", 0, false, false},     {"~-", TildeKind::Minus, "", 0, false, false},
      {"~2", TildeKind::DirStack, "", 2, false, false}, {"~+3", TildeKind::DirStack, "", 3, true, false},
      {"~-4/y", TildeKind::DirStack, "", 4, false, true},
  };
  for (const auto& c : cases) {
    auto ps = pieces(c.text);
    // A failed parse yields an empty list, so this has to stop the test before ps[0] is read.
    ASSERT_FALSE(ps.empty());
    ASSERT_EQ(ps[0].kind, K::Tilde) << c.text;
    EXPECT_EQ(ps[0].tilde.kind, c.kind) << c.text;
    EXPECT_EQ(ps[0].tilde.user, c.user) << c.text;
    EXPECT_EQ(ps[0].tilde.number, c.n) << c.text;
    EXPECT_EQ(ps[0].tilde.plus, c.plus) << c.text;
    EXPECT_EQ(ps[0].tilde.minus, c.minus) << c.text;
  }
  // A quote before the first '/' or ':' cancels the prefix, and the tilde comes back as ordinary
  // text.
  EXPECT_EQ(kinds(pieces("~'q'")), (std::vector<K>{K::Text, K::SingleQuoted}));
  WordParseOptions assign;
  assign.tilde_after_colon = true;
  // The first tilde stops at '/', the text "/a:" follows, and the second tilde is recognised
  // because it comes right after a colon. The last colon has no tilde behind it, so ":c" stays one
  // Text piece.
  EXPECT_EQ(kinds(pieces("~/a:~b:c", assign)), (std::vector<K>{K::Tilde, K::Text, K::Tilde, K::Text}));
  WordParseOptions off;
  off.settings.expand_tilde = false;
  EXPECT_EQ(kinds(pieces("~/a", off)), (std::vector<K>{K::Text}));
}

TEST(Word, ParameterForms) {
  struct Case {
    const char* inner;
    ParamOp op;
    const char* param;  // display text
    bool indirect, colon;
    const char* word;
    const char* word2;
  };
  // A null word means the operand is absent, while "" means it is present but empty, as in "x-"
  // and "x^". The space in "x: -1" is what makes it a substring; without it, ":-" would be read as
  // the default-value operator.
  const Case cases[] = {
      {"x", ParamOp::Plain, "${x}", false, false, nullptr, nullptr},
      {"10", ParamOp::Plain, "$10", false, false, nullptr, nullptr},
      {"#", ParamOp::Plain, "$#", false, false, nullptr, nullptr},
      {"x:-d e", ParamOp::UseDefault, "${x}", false, true, "d e", nullptr},
      {"x-", ParamOp::UseDefault, "${x}", false, false, "", nullptr},
      {"x:=v", ParamOp::AssignDefault, "${x}", false, true, "v", nullptr},
      {"x?msg", ParamOp::ErrorIfUnset, "${x}", false, false, "msg", nullptr},
      {"x:+alt", ParamOp::UseAlternative, "${x}", false, true, "alt", nullptr},
      {"#x", ParamOp::Length, "${x}", false, false, nullptr, nullptr},
      {"#a[@]", ParamOp::Length, "${a[@]}", false, false, nullptr, nullptr},
      {"x#*/", ParamOp::RemoveSmallestPrefix, "${x}", false, false, "*/", nullptr},
      {"x##*/", ParamOp::RemoveLargestPrefix, "${x}", false, false, "*/", nullptr},
      {"x%.*", ParamOp::RemoveSmallestSuffix, "${x}", false, false, ".*", nullptr},
      {"x%%.*", ParamOp::RemoveLargestSuffix, "${x}", false, false, ".*", nullptr},
      {"x:1:2", ParamOp::Substring, "${x}", false, false, "1", "2"},
      {"x: -1", ParamOp::Substring, "${x}", false, false, " -1", nullptr},
      {"a[i+1]:${n:-0}", ParamOp::Substring, "${a[i+1]}", false, false, "${n:-0}", nullptr},
      {"x@Q", ParamOp::Transform, "${x}", false, false, nullptr, nullptr},
      {"x^", ParamOp::UppercaseFirst, "${x}", false, false, "", nullptr},
      {"x,,[ab]", ParamOp::LowercaseAll, "${x}", false, false, "[ab]", nullptr},
      {"x//a/b", ParamOp::Replace, "${x}", false, false, "a", "b"},
      {"x/${y/a/b}/c", ParamOp::Replace, "${x}", false, false, "${y/a/b}", "c"},
      {"x/%a", ParamOp::Replace, "${x}", false, false, "a", nullptr},
      {"!ref", ParamOp::Plain, "${ref}", true, false, nullptr, nullptr},
      {"!ref:-d", ParamOp::UseDefault, "${ref}", true, true, "d", nullptr},
      {"!pre*", ParamOp::PrefixNames, "${}", false, false, nullptr, nullptr},
      {"!arr[@]", ParamOp::ArrayKeys, "${arr[@]}", false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_parameter_expr(c.inner);
    ASSERT_TRUE(r.ok()) << c.inner;
    const ParameterExpr& e = *r;
    EXPECT_EQ(e.op, c.op) << c.inner;
    // The prefix form stores its name in e.prefix and leaves e.param unfilled, so the "${}" in
    // that row is not compared.
    if (e.op != ParamOp::PrefixNames) {
      EXPECT_EQ(e.param.display(), c.param) << c.inner;
    }
    EXPECT_EQ(e.indirect, c.indirect) << c.inner;
    EXPECT_EQ(e.colon, c.colon) << c.inner;
    EXPECT_EQ(e.word.has_value(), c.word != nullptr) << c.inner;
    // The presence check above does not stop the test, so both sides are tested again before the
    // optional is dereferenced.
    if (c.word && e.word) {
      EXPECT_EQ(*e.word, c.word) << c.inner;
    }
    EXPECT_EQ(e.word2.has_value(), c.word2 != nullptr) << c.inner;
    if (c.word2 && e.word2) {
      EXPECT_EQ(*e.word2, c.word2) << c.inner;
    }
  }
  // These three fields have no column in the table: the transform letter, the anchor of a
  // replacement and the name prefix.
  EXPECT_EQ(parse_parameter_expr("x@Q")->transform, 'Q');
  EXPECT_EQ(parse_parameter_expr("x/#a/b")->replace, ReplaceKind::Prefix);
  EXPECT_EQ(parse_parameter_expr("!pre@")->prefix, "pre");
  // An unknown transform is judged when the parameter is expanded: it is
  // kept as operator zero.
  for (const char* unknown : {"x@Z", "x@QQ", "x@"}) {
    auto r = parse_parameter_expr(unknown);
    ASSERT_TRUE(r.ok()) << unknown;
    EXPECT_EQ(r->op, ParamOp::Transform) << unknown;
    EXPECT_EQ(r->transform, '\0') << unknown;
  }
  // In order: no parameter at all, a colon without an offset, leftover text after the special
  // parameter $-, and a character that is no operator after a name.
  for (const char* bad : {"", "x:", "-x-", "x!y"}) {
    auto r = parse_parameter_expr(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "bad substitution");
    }
  }
}

TEST(Word, HereDocumentBodyKeepsQuotes) {
  WordParseOptions o;
  o.heredoc = true;
  // In a here-document the apostrophe and double quotes are plain text; read as a word, the lone
  // apostrophe would be an unclosed quote. The backslash stays literal before q but forms an
  // escape before the dollar sign.
  auto ps = pieces("it's \"$x\" \\q \\$", o);
  ASSERT_EQ(kinds(ps), (std::vector<K>{K::Text, K::Parameter, K::Text, K::Escape}));
  EXPECT_EQ(ps[0].text, "it's \"");
  EXPECT_EQ(ps[2].text, "\" \\q ");
}

TEST(Word, UnclosedFormsFail) {
  for (const char* bad : {"'x", "\"x", "$(x", "${x", "`x", "$'x"}) {
    auto r = parse_word(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // Covers the three quoting styles in one word: single quotes, a bare backslash, and an escaped
  // quote within double quotes.
  EXPECT_EQ(unquote_literal("'a b'\\c\"d\\\"e\""), "a bcd\"e");
}
