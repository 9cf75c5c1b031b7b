/*
 * Runs short strings through the library's small grammars (braces, glob patterns, arithmetic, test
 * arguments, prompts and key bindings) and checks the pieces or trees that come back. The tests
 * share no state, and each calls its parser directly. They also fix what happens to malformed
 * input: braces and patterns fall back to literal text, while the other grammars return an error
 * for the broken forms tried here. Where a size is checked with ASSERT, a wrong count ends the
 * test before an index is used.
 */
#include <gtest/gtest.h>

#include "tolv-parser/arith.hpp"
#include "tolv-parser/brace.hpp"
#include "tolv-parser/keyseq.hpp"
#include "tolv-parser/pattern.hpp"
#include "tolv-parser/prompt.hpp"
#include "tolv-parser/test_expr.hpp"

using namespace tolv::parser;

TEST(Brace, SequencesAndAlternatives) {
  // The five pieces are a, the comma group, d, x..z..2 and 01..10. Nested groups don't join this
  // flat list: c{1..3} lives in the pieces of the first expression's second member.
  auto p = parse_braces("a{b,c{1..3}}d{x..z..2}{01..10}");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].text, "a");
  ASSERT_EQ(p[1].kind, BracePiece::Kind::Expression);
  ASSERT_EQ(p[1].members.size(), 2u);
  const auto& inner = p[1].members[1].pieces;
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[1].members.at(0).kind, BraceMember::Kind::NumberSequence);
  EXPECT_EQ(inner[1].members[0].end, 3);
  EXPECT_EQ(p[2].text, "d");
  const auto& chars = p[3].members.at(0);
  EXPECT_EQ(chars.kind, BraceMember::Kind::CharSequence);
  // Letter sequences use the same start field as number sequences and hold the character's code
  // there.
  EXPECT_EQ(chars.start, 'x');
  EXPECT_EQ(chars.increment, 2);
  // The bounds are stored as numbers, so the two-digit width of 01 has to be kept separately or
  // its leading zero would be lost.
  EXPECT_EQ(p[4].members.at(0).width, 2);
}

TEST(Brace, LiteralForms) {
  // none of these holds a brace expression
  for (const char* w : {"{}", "{a}", "${x,y}", "'{a,b}'", "\\{a,b}", "{a..}", "{1..2..}", "a{b", "$(echo {a,b})",
                        "\"{a,b}\"", "{a..bc}"}) {
    // A failed form must come back whole: a{b is one literal piece, not a followed by {b.
    auto p = parse_braces(w);
    EXPECT_FALSE(has_brace_expression(p)) << w;
    ASSERT_EQ(p.size(), 1u) << w;
    EXPECT_EQ(p[0].text, w);
  }
  EXPECT_TRUE(has_brace_expression(parse_braces("x}{y,z}")));
  // The comma is what makes an expression, even beside an empty member, whereas {a} above has none
  // and stays text.
  EXPECT_TRUE(has_brace_expression(parse_braces("{,a}")));
  auto neg = parse_braces("{-3..3}");
  EXPECT_EQ(neg.at(0).members.at(0).start, -3);
}

TEST(Pattern, Nodes) {
  using K = PatternNode::Kind;
  auto p = parse_pattern("a*?[!a-c[:digit:]]\\*[x", false);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].kind, K::Literal);
  EXPECT_EQ(p[1].kind, K::AnyString);
  EXPECT_EQ(p[2].kind, K::AnyChar);
  ASSERT_EQ(p[3].kind, K::Bracket);
  EXPECT_TRUE(p[3].negated);
  // The ! sets the negated flag and is not an item, which leaves two: the range a-c and the class
  // digit.
  ASSERT_EQ(p[3].items.size(), 2u);
  EXPECT_EQ(p[3].items[0].kind, BracketItem::Kind::Range);
  EXPECT_EQ(p[3].items[0].hi, "c");
  EXPECT_EQ(p[3].items[1].name, "digit");
  EXPECT_EQ(p[4].text, "*[x");  // escaped star and an unclosed bracket are literal
  // A ] directly after the opening bracket is a member and doesn't close the set, so the second ]
  // does.
  auto br = parse_pattern("[]a]", false);
  ASSERT_EQ(br.size(), 1u);
  EXPECT_EQ(br[0].items.at(0).lo, "]");

  auto g = parse_pattern("@(a|b*(c))x", true);
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(g[0].kind, K::ExtGlob);
  EXPECT_EQ(g[0].op, '@');
  ASSERT_EQ(g[0].alternatives.size(), 2u);
  // The alternative b*(c) is the literal b followed by a nested group, hence index 1.
  EXPECT_EQ(g[0].alternatives[1].at(1).op, '*');
  EXPECT_EQ(parse_pattern("@(a|b)", false).at(0).kind, K::Literal);
  EXPECT_TRUE(has_pattern_chars("a?", false));
  EXPECT_FALSE(has_pattern_chars("a\\?", false));
}

TEST(Pattern, UnclosedFormsByTheTenThousandReadAsText) {
  using K = PatternNode::Kind;
  // Large enough that recursing once for each opener, or rescanning to the end of the text from
  // each, would show up as a stack overflow or a very slow run.
  const size_t n = 20'000;
  auto repeat = [](std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  for (std::string_view unit : {"[", "[:", "[.", "[=", "[a-", "@(", "@(x|", "@([", "+(@(["}) {
    const std::string text = repeat(unit, n);
    auto p = parse_pattern(text, true);
    ASSERT_EQ(p.size(), 1u) << unit;
    EXPECT_EQ(p[0].kind, K::Literal) << unit;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which reach 100,000
    // characters for the five-character unit.
    EXPECT_TRUE(p[0].text == text) << unit;
  }
  // Only the last opener finds its closer.
  auto b = parse_pattern(repeat("[:", n) + "]", false);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back().kind, K::Bracket);
  auto g = parse_pattern(repeat("@(", n) + "a)", true);
  ASSERT_EQ(g.size(), 2u);
  // The first 19,999 openers stay text at two characters each, 39,998 in all.
  EXPECT_EQ(g[0].text.size(), 2 * (n - 1));
  EXPECT_EQ(g[1].kind, K::ExtGlob);
  // The ) inside [)] belongs to the bracket and closes nothing. The final ) closes the innermost
  // @(x|, so the outer @( and 19,999 units remain as text: 2 + 4 * 19,999 = 79,998 characters.
  auto h = parse_pattern("@(" + repeat("@(x|", n) + "[)])", true);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].text.size(), 2 + 4 * (n - 1));
  ASSERT_EQ(h[1].alternatives.size(), 2u);
  EXPECT_EQ(h[1].alternatives[1].at(0).kind, K::Bracket);
}

TEST(Arithmetic, ParseAndCanonicalPrint) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // Constants print as decimal values: 0x1F is 31, 010 is octal 8, 2#101 is 5, and 64#@_ is 62 *
  // 64 + 63 = 4031, as @ and _ are the digits 62 and 63.
  const Case cases[] = {
      {"", "0"},
      {"1+2*3", "1 + 2 * 3"},
      {"(1+2)*3", "(1 + 2) * 3"},
      {"2**3**2", "2 ** 3 ** 2"},
      {"(2**3)**2", "(2 ** 3) ** 2"},
      {"-2**2", "-2 ** 2"},
      {"a=b+=3", "a = b += 3"},
      {"x[i+1]++ + --y", "x[i + 1]++ + --y"},
      {"a ? b : c ? d : e", "a ? b : c ? d : e"},
      {"(a ? b : c) ? d : e", "(a ? b : c) ? d : e"},
      {"a,b=1", "a, b = 1"},
      {"!a && ~b || c", "!a && ~b || c"},
      {"- -x", "- -x"},
      {"1 - (2 - 3)", "1 - (2 - 3)"},
      {"1 << 2 >= 3 == 1", "1 << 2 >= 3 == 1"},
      {"a & b ^ c | d", "a & b ^ c | d"},
      {"0x1F + 010 + 2#101 + 64#@_", "31 + 8 + 5 + 4031"},
      {"  7  ", "7"},
      {"--1 + ++ x", "- -1 + ++x"},
      {"m[a b] + n[1+1]", "m[a b] + n[1 + 1]"},
  };
  for (const auto& c : cases) {
    auto r = parse_arithmetic(c.text);
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error().to_string();
    // Adjacent signs must print apart, because - -x written as --x would read back as a decrement.
    // A constant can't be decremented, so --1 is two minus signs and prints as - -1.
    std::string printed = print_arithmetic(**r);
    EXPECT_EQ(printed, c.printed) << c.text;
    auto again = parse_arithmetic(printed);
    ASSERT_TRUE(again.ok()) << printed;
    EXPECT_EQ(print_arithmetic(**again), printed) << c.text;
  }
  // Among these, 08 fails because a leading zero means octal, 65#1 and 1#1 because a base runs
  // from 2 to 64, and ++x++ because x++ yields a value, not a variable.
  for (const char* bad : {"1 +", "(1", "1 2", "08", "65#1", "3 = 4", "++x++", "a ? b", "a[]", "a[1", "1#1"}) {
    EXPECT_FALSE(parse_arithmetic(bad).ok()) << bad;
  }
  // Unclosed parentheses are an error at any depth; what matters here is that the parser returns
  // one instead of running out of stack.
  std::string deep(3000, '(');
  EXPECT_FALSE(parse_arithmetic(deep + "1").ok());
}

TEST(TestExpression, ArgumentCountRulesAndPrecedence) {
  using K = TestExpr::Kind;
  auto parse = [](std::vector<std::string> v) {
    auto r = parse_test_expression(v);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : TestRef{};
  };
  EXPECT_EQ(parse({})->kind, K::Empty);
  EXPECT_EQ(parse({"-f"})->kind, K::String);      // one argument: a string test
  EXPECT_EQ(parse({"!", "x"})->kind, K::Not);
  EXPECT_EQ(parse({"-z", "x"})->kind, K::Unary);
  auto eq = parse({"a", "=", "b"});
  EXPECT_EQ(eq->kind, K::Binary);
  EXPECT_EQ(eq->op, "=");
  EXPECT_EQ(parse({"!", "=", "x"})->kind, K::Binary);  // the binary form wins with three arguments
  EXPECT_EQ(parse({"(", "x", ")"})->kind, K::Group);
  EXPECT_EQ(parse({"a", "-a", "b"})->kind, K::And);
  EXPECT_EQ(parse({"!", "a", "=", "b"})->kind, K::Not);
  // -a binds tighter than -o, so the tree is Or(-n a, And(b -eq 1, Not(-f x))).
  auto mixed = parse({"-n", "a", "-o", "b", "-eq", "1", "-a", "!", "-f", "x"});
  ASSERT_EQ(mixed->kind, K::Or);
  EXPECT_EQ(mixed->a->kind, K::Unary);
  EXPECT_EQ(mixed->b->kind, K::And);
  EXPECT_EQ(mixed->b->b->kind, K::Not);
  // The first entry spells out its type so that the list's element type can be deduced; the bare
  // braces after it then convert to that type.
  for (std::vector<std::string> bad : {std::vector<std::string>{"x", "y"}, {"a", "b", "c"}, {"(", "a", "b", "c", "d"},
                                       {"a", "=", "b", "c"}}) {
    EXPECT_FALSE(parse_test_expression(bad).ok()) << bad[0];
  }
}

TEST(Prompt, Escapes) {
  using K = PromptPiece::Kind;
  // The unknown escape \q stays literal with its backslash, and the lone backslash at the end
  // becomes a piece of its own.
  auto r = parse_prompt("\\u@\\h:\\w\\$ \\D{%H}\\101\\q\\");
  ASSERT_TRUE(r.ok());
  std::vector<K> kinds;
  for (auto& p : *r) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::UserName, K::Literal, K::HostShort, K::Literal, K::WorkingDir, K::Dollar,
                                   K::Literal, K::DateFormat, K::Code, K::Literal, K::Backslash}));
  EXPECT_EQ((*r)[7].text, "%H");
  // Octal 101 is 64 + 1 = 65.
  EXPECT_EQ((*r)[8].code, 65u);
  EXPECT_EQ((*r)[9].text, "\\q");
  EXPECT_FALSE(parse_prompt("\\D{unterminated").ok());
}

TEST(KeySequence, ItemsAndEntries) {
  // Flattens items into one comparable string, with modifiers shown as the marks <C> and <M>.
  auto bytes = [](const KeyItems& items) {
    std::string out;
    for (auto& i : items) out += i.kind == KeyItem::Kind::Byte ? std::string(1, static_cast<char>(i.byte))
                                 : i.kind == KeyItem::Kind::Control ? "<C>" : "<M>";
    return out;
  };
  struct Case {
    const char* text;
    std::string expected;
  };
  // \12 is octal and gives 10, a newline. \400 would be 256 in octal, too large for a byte, and
  // comes out as hex 40, the character @, followed by a plain 0. \ab is the alert character and b,
  // not the byte ab.
  const Case cases[] = {
      {"\\C-x\\M-a", "<C>x<M>a"},
      {"\\e[A", "\x1b[A"},
      {"\\12", "\n"},
      {"\\ab", "\ab"},
      {"\\c4", "\xc4"},
      {"\\Cx", std::string("\x0c") + "x"},
      {"\\400", "@0"},
      {"\\x41", "\\x41"},
      {"\\d\\\\", "\x7f\\"},
      {"  é ", "\xe9"},
  };
  for (const auto& c : cases) {
    auto r = parse_key_sequence_items(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(bytes(*r), c.expected) << c.text;
  }
  // This parser takes a sequence without its surrounding quotes; the entry parsers below accept
  // the quoted form.
  EXPECT_FALSE(parse_key_sequence_items("\"\\C-a\"").ok());

  auto fn = parse_key_binding_entry_items(" \"\\C-x\\C-r\" :  re-read init file ");
  ASSERT_TRUE(fn.ok());
  EXPECT_EQ(fn->function, "re-read init file");
  auto macro = parse_key_binding_entry_items("\"\\ew\": \"\\C-e | less\"");
  ASSERT_TRUE(macro.ok());
  ASSERT_TRUE(macro->macro.has_value());
  EXPECT_EQ(bytes(*macro->macro), "<C>e | less");
  // In a command entry the text after the colon is kept as it is, quotes included, whereas a
  // quoted right side in a key entry becomes a macro.
  auto cmd = parse_command_binding_entry_items("\"\\C-g\": echo \"hi\"");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->command, "echo \"hi\"");
  auto bad = parse_key_binding_entry_items("  C-x: foo ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "unknown error while parsing key-binding: 'C-x: foo'");

  // In RawStroke the second value is meta and the third control. Plain ab stays one stroke, a
  // modifier starts a new one, and the escape byte starts one that takes [A along.
  auto strokes = group_key_strokes(*parse_key_sequence_items("ab\\C-c\\C-\\M-d\\e[A"));
  ASSERT_TRUE(strokes.ok());
  ASSERT_EQ(strokes->size(), 4u);
  EXPECT_EQ((*strokes)[0], (RawStroke{"ab", false, false}));
  EXPECT_EQ((*strokes)[1], (RawStroke{"c", false, true}));
  EXPECT_EQ((*strokes)[2], (RawStroke{"d", true, true}));
  EXPECT_EQ((*strokes)[3], (RawStroke{"\x1b[A", false, false}));
  auto missing = group_key_strokes(*parse_key_sequence_items("a\\C-"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing key code in key-binding");
}
