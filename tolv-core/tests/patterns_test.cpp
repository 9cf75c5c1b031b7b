/*
 * Checks glob matching, the prefix, suffix and substring scans, regular expression handling and
 * pathname expansion, mostly against answers taken from a live bash. Each table is turned into one
 * shell script, bash_output runs it, and its output is split into records that are compared with
 * the library's results index by index. That pairing holds only while a case yields a fixed number
 * of records, so the counts are asserted before any indexing. Behaviour bash cannot show, such as
 * caching, offsets, the UTF-8 hint and errors on runaway backtracking, is tested with fixed
 * expectations. The pathname tests build a fresh directory tree per test and expand the same
 * patterns in both shells.
 */
#include "tolv-core/patterns.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tolv-core/interpreter.hpp"
#include "tolv-core/regex.hpp"
#include "tolv-core/tests/shell_fixture.hpp"

using namespace tolv;
using tolv::testing::bash_output;
using tolv::testing::TempTree;

namespace {

// A bash word that stands for exactly the text.
std::string bash_quote(const std::string& s) {
  // The $'...' form lets quotes, backslashes and newlines be written as escapes: a'b becomes
  // $'a\'b'. Other bytes, including those above 0x7f, go through raw.
  std::string out = "$'";
  for (char c : s) {
    // Written as an escape, a newline in a text does not break the script's layout of one case per
    // line.
    if (c == '\n') out += "\\n";
    else if (c == '\'' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "'";
}

// An empty line stays as an empty entry, while the final newline adds none: "a\n\nb\n" gives "a",
// "", "b". The pathname tests rely on this, as a pattern with no match prints an empty line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Records that end in a NUL byte.
std::vector<std::string> nul_records(const std::string& out) {
  std::vector<std::string> records;
  size_t from = 0;
  // Empty records are kept and text after the last NUL is dropped. NUL is the separator because
  // the values may themselves hold newlines.
  for (size_t z; (z = out.find('\0', from)) != std::string::npos; from = z + 1)
    records.push_back(out.substr(from, z - from));
  return records;
}

// Extended globbing is on by default here, as the tables use it freely; tests of the plain forms
// pass false.
Pattern glob(const std::string& text, bool extglob = true) {
  Pattern p = Pattern::from_text(text);
  p.enable_extended_globbing = extglob;
  return p;
}

// Holds no expected answer: bash supplies it at run time, so adding a row is enough to add a test.
struct MatchCase {
  const char* text;
  const char* pattern;
};

// Whole-text matches, each compared with what bash answers for
// [[ text == pattern ]] in the C locale.
const MatchCase kMatchCases[] = {
    {"abc", "a*"},        {"abc", "*c"},        {"abc", "a?c"},       {"abc", "a??c"},      {"", "*"},
    {"", "?"},            {"a.txt", "*.txt"},   {"a.txt", "*.TXT"},   {"b", "[abc]"},       {"d", "[abc]"},
    {"d", "[!abc]"},      {"d", "[^abc]"},      {"b", "[a-c]"},       {"-", "[a-]"},        {"-", "[-a]"},
    {"]", "[]a]"},        {"a", "[]a]"},        {"b", "[!]a]"},       {"]", "[!]a]"},       {"z", "[z-a]"},
    {"b", "[!z-a]"},      {"[", "[[]"},         {"[", "["},           {"[]", "[]"},         {"x", "[]"},
    {"5", "[[:digit:]]"}, {"a", "[[:digit:]]"}, {"A", "[[:upper:]]"}, {"a", "[[:foo:]]"},   {"x", "[![:foo:]]"},
    {"_", "[[:word:]]"},  {"a", "[[=a=]]"},     {"a", "[[.a.]]"},     {".", "[.]"},         {"!", "[\\!]"},
    {"q", "\\q"},         {"*", "\\*"},         {"a", "\\*"},         {"a\\", "a\\"},       {"a*b", "a\\*b"},
    {"a\nb", "a*b"},      {"a\nb", "a?b"},      {"a\nb", "b"},        {"a\nb", "a"},        {"b\n", "b"},
    {"x\nabc\ny", "abc"}, {"a|b", "a|b"},       {"(", "("},           {"$x", "$x"},         {"a.b", "a.b"},
    {"axb", "a.b"},       {"a+", "a+"},         {"aa", "a+"},         {"^a", "^a"},         {"{a}", "{a}"},
    {"`", "`"},           {"a`b", "a?b"},       {"ab", "!(a|ab)"},    {"abc", "!(a|ab)"},   {"x.c", "!(*.c)"},
    {"x.h", "!(*.c)"},    {"abc", "a!(b)c"},    {"ac", "a!(b)c"},     {"abbc", "a!(b)c"},   {"foo", "!(foo)"},
    {"", "!(foo)"},       {"bar", "!(foo)bar"}, {"foobar", "!(foo)bar"}, {"x", "!(!(x))"}, {"y", "!(!(x))"},
    {"a.c", "*.!(c)"},    {"a.h", "*.!(c)"},    {"ab", "!()"},        {"", "!()"},          {"a", "a!()"},
    {"a", "*(!(a))"},     {"aa", "*(!(a))"},    {"b", "*(!(a))"},     {"xy", "x!(a)y"},     {"xay", "x!(a)y"},
    {"abc", "@(a|ab)c"},  {"aaa", "+(a)"},      {"", "+(a)"},         {"", "*(a)"},         {"x", "?(x)"},
    {"xx", "?(x)"},       {"ab", "*(a|b)"},     {"abab", "+(ab)"},    {"x", "@()"},         {"", "@()"},
    {"a.c", "@(*.c|*.h)"}, {"a.o", "@(*.c|*.h)"}, {"a`b", "!(a`b)"},  {"a}b", "!(a}b)"},    {"q", "@(a|[!a])"},
    {"ab|", "@(ab\\|)"},  {"a)", "@(a\\))"},    {"foo.c", "!(*.[ch])"}, {"foo.o", "!(*.[ch])"}, {"x", "!(@(x))"},
    {"a[", "[a[]*"},      {"x", "[!]]"},        {"]", "[!]]"},        {"A", "[a-Z]"},       {"ab", "a[]"},
    {"a(b)", "@(a(b)|c)"}, {"c", "@(a(b)|c)"},  {"\\", "[\\\\]"},     {"a", "[\\a]"},       {"-", "[\\-]"},
    {"b", "[a\\-c]"},     {"x*", "x[*]"},       {"ab", "a@(b|)"},     {"a", "a@(b|)"},      {"abc", "*(ab|c)"},
    {"x-y", "*[[:punct:]]*"}, {"a b", "a[[:space:]]b"}, {"A", "[[:alpha:][:digit:]]"}, {"7", "[![:alpha:]]"},
};

// The same, with nocasematch on.
const MatchCase kCaselessCases[] = {
    {"A", "a"},    {"a", "[[:upper:]]"}, {"A", "[a-c]"}, {"ABC", "*b*"}, {"x.TXT", "*.txt"},
    {"B", "[!b]"}, {"Foo", "!(foo)"},    {"FOO", "@(f*|x)"}, {"A", "[![:upper:]]"}, {"a", "[![:upper:]]"},
    {"a", "[[:lower:]x]"}, {"X", "[[:lower:]x]"}, {"Q", "[[:lower:]x]"}, {"A", "[![:lower:]b]"}, {"B", "[![:lower:]b]"},
};

TEST(PatternMatch, AgreesWithBashOnTable) {
  // $2 must stay unquoted, since bash takes a quoted right-hand side of == as literal text. $1
  // needs no quotes, because words inside [[ ]] are neither split nor expanded to file names.
  std::string script = "shopt -s extglob\nt(){ if [[ $1 == $2 ]]; then echo y; else echo n; fi; }\n";
  for (const auto& c : kMatchCases) script += "t " + bash_quote(c.text) + " " + bash_quote(c.pattern) + "\n";
  auto expected = lines(bash_output("LC_ALL=C; " + script));
  // The answers carry no label, so one missing line would shift every later case onto the wrong
  // answer.
  ASSERT_EQ(expected.size(), std::size(kMatchCases));
  for (size_t i = 0; i < expected.size(); ++i) {
    // Two layers come back: the outer one tells whether matching succeeded at all, the inner bool
    // whether the text matched. An error must not pass for "n".
    auto got = glob(kMatchCases[i].pattern).exactly_matches(kMatchCases[i].text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got ? "y" : "n", expected[i]) << "text '" << kMatchCases[i].text << "' pattern '"
                                             << kMatchCases[i].pattern << "'";
  }
}

TEST(PatternMatch, CaselessAgreesWithBash) {
  // nocasematch makes [[ == ]] ignore case; its counterpart below is the pattern's
  // case_insensitive flag.
  std::string script = "shopt -s extglob nocasematch\nt(){ if [[ $1 == $2 ]]; then echo y; else echo n; fi; }\n";
  for (const auto& c : kCaselessCases) script += "t " + bash_quote(c.text) + " " + bash_quote(c.pattern) + "\n";
  auto expected = lines(bash_output("LC_ALL=C; " + script));
  ASSERT_EQ(expected.size(), std::size(kCaselessCases));
  for (size_t i = 0; i < expected.size(); ++i) {
    Pattern p = glob(kCaselessCases[i].pattern);
    // Set on the pattern after construction, so the folding has to take effect when matching and
    // not when the text is parsed into a Pattern.
    p.case_insensitive = true;
    auto got = p.exactly_matches(kCaselessCases[i].text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got ? "y" : "n", expected[i]) << "text '" << kCaselessCases[i].text << "' pattern '"
                                             << kCaselessCases[i].pattern << "'";
  }
}

TEST(PatternMatch, ExtendedFormsAreLiteralWithoutExtglob) {
  // With the flag off, '@', '(', '|' and ')' are ordinary characters, so the pattern equals its
  // own six-character text and the alternative "a" is no longer a match.
  EXPECT_TRUE(*glob("@(a|b)", false).exactly_matches("@(a|b)"));
  EXPECT_FALSE(*glob("@(a|b)", false).exactly_matches("a"));
  EXPECT_TRUE(*glob("!(x)", false).exactly_matches("!(x)"));
  EXPECT_TRUE(*glob("+(a)", false).exactly_matches("+(a)"));
}

TEST(PatternMatch, LiteralPiecesMatchVerbatim) {
  Pattern p;
  // A Literal piece stands for quoted text: its '*' is a plain character, which is also why
  // has_glob_syntax reports nothing.
  p.pieces = {{PatternPiece::Kind::Literal, "a*b"}};
  EXPECT_TRUE(*p.exactly_matches("a*b"));
  EXPECT_FALSE(*p.exactly_matches("axb"));
  EXPECT_FALSE(p.has_glob_syntax());
  // A quoted part inside a bracket is a member; a quoted bracket is text.
  Pattern q;
  // The bracket opens and closes in Pattern pieces, but "!a" is quoted, so '!' is a member and not
  // a negation. The set is therefore '!' or 'a'; read as negated it would refuse "a" and accept
  // "b".
  q.pieces = {{PatternPiece::Kind::Pattern, "["}, {PatternPiece::Kind::Literal, "!a"}, {PatternPiece::Kind::Pattern, "]"}};
  EXPECT_TRUE(*q.exactly_matches("!"));
  EXPECT_TRUE(*q.exactly_matches("a"));
  EXPECT_FALSE(*q.exactly_matches("b"));
  Pattern r;
  // The quoted '[' cannot open a set, which leaves "ab]" as text as well. Only the last '*' is
  // active, and it takes "xyz".
  r.pieces = {{PatternPiece::Kind::Literal, "["}, {PatternPiece::Kind::Pattern, "ab]*"}};
  EXPECT_TRUE(*r.exactly_matches("[ab]xyz"));
  EXPECT_FALSE(*r.exactly_matches("a"));
}

TEST(PatternMatch, CaseFoldingAndMultibyte) {
  Pattern p = glob("*.TXT");
  p.case_insensitive = true;
  EXPECT_TRUE(*p.exactly_matches("a.txt"));
  // Folding has to reach ranges too: 'B' lies outside a-c by its code and gets in through 'b'.
  Pattern r = glob("[a-c]x");
  r.case_insensitive = true;
  EXPECT_TRUE(*r.exactly_matches("Bx"));
  // One '?' is one character, not one byte.
  EXPECT_TRUE(*glob("?").exactly_matches("\xc3\xa9"));
  // The two bytes inside the bracket form one member. Read as two members, the set would take a
  // single byte and the two-byte text would not match.
  EXPECT_TRUE(*glob("[\xc3\xa9]").exactly_matches("\xc3\xa9"));
  // Text that is not UTF-8 is matched byte by byte.
  EXPECT_TRUE(*glob("*").exactly_matches("a\xff"));
  // 0xff cannot occur in UTF-8, so '?' takes that one byte as a character.
  EXPECT_TRUE(*glob("a?").exactly_matches("a\xff"));
  // The negated group has to cope with such text as well, not only the plain wildcards.
  EXPECT_TRUE(*glob("!(x)").exactly_matches("\xff\xfe"));
}

TEST(PatternMatch, HasGlobSyntax) {
  // What counts as syntax is what could act as such: an unclosed '[' and an escaped '*' do not
  // count, and "@(a)" counts only while extended globbing is enabled.
  EXPECT_TRUE(glob("*.c").has_glob_syntax());
  EXPECT_TRUE(glob("[ab]").has_glob_syntax());
  EXPECT_FALSE(glob("a[b").has_glob_syntax());
  EXPECT_FALSE(glob("plain.txt").has_glob_syntax());
  EXPECT_FALSE(glob("\\*").has_glob_syntax());
  EXPECT_TRUE(glob("@(a)").has_glob_syntax());
  EXPECT_FALSE(glob("@(a)", false).has_glob_syntax());
}

TEST(PatternMatch, RegexTextAnchorsAtTheWholeText) {
  // The two true arguments ask for anchors at the start and at the end. They have to be \A and \z
  // because ^ and $ would also match at line breaks under the multiline flag.
  auto s = glob("a*").to_regex_str(true, true);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("\\A"), std::string::npos);
  EXPECT_NE(s->find("\\z"), std::string::npos);
  // Compiled with the multiline flag, a line inside the text is no match.
  auto re = compile_regex_cached(*glob("b").to_regex_str(true, true), false, true);
  ASSERT_TRUE(re);
  // The outer dereferences unwrap the compiled expression, the leading one unwraps the answer of
  // is_match. With ^b$ the middle line would match here.
  EXPECT_FALSE(*(*re)->is_match("a\nb\nc"));
  Pattern m = glob("b");
  // The pattern's own multiline flag must not loosen a whole-text match either: "b" is one line of
  // the text, not the text.
  m.multiline = true;
  EXPECT_FALSE(*m.exactly_matches("a\nb"));
}

// ${v#p} ${v##p} ${v%p} ${v%%p} and ${v/p/<>}, compared with bash.
struct ScanCase {
  // Looks like MatchCase, but one row stands for five answers, one per expansion.
  const char* text;
  const char* pattern;
};
const ScanCase kScanCases[] = {
    {"abc", "*"},         {"abc", "?"},        {"a/b/c", "*/"},     {"a/b/c", "/*"},     {"a.b.c", ".*"},
    {"a.b.c", "*."},      {"abcabc", "b*"},    {"abcabc", "b"},     {"abcabc", "x"},     {"", "*"},
    {"a\nb\nc", "*b"},    {"a\nb\nc", "b*"},   {"aaa", "*(a)"},     {"aab", "+(a)"},     {"foo.c", "!(*.c)"},
    {"xaybzc", "!(x)"},   {"abab", "@(ab|a)"}, {"hello world", "o*"}, {"path/to/file.tar.gz", "*.*"},
    {"abcd", "[bc]*"},    {"a-b-c", "-*"},     {"xyz", "!(y)"},     {"aXbXc", "X!(b)"},
};

// The five scans of `text` by `p` give what bash's ${v#p} ${v##p} ${v%p}
// ${v%%p} and ${v/p/<>} gave (`expected`, five texts).
void expect_scans(const Pattern& p, const std::string& text, const std::string* expected, const std::string& where) {
  // The bool asks for the longest match instead of the shortest. A prefix match is reported as its
  // end offset, a suffix match as its start offset.
  auto sp = p.match_prefix(text, false);
  auto lp = p.match_prefix(text, true);
  auto ss = p.match_suffix(text, false);
  auto ls = p.match_suffix(text, true);
  auto f = p.find_longest(text, 0);
  // A failed ASSERT leaves only this helper, so the calling loop goes on with its next case. It
  // also requires the helper to return void.
  ASSERT_TRUE(sp && lp && ss && ls && f) << where;
  // The first dereference unwraps the result, the second the optional offset. No offset means no
  // match, for which bash leaves the value unchanged.
  EXPECT_EQ(sp->has_value() ? text.substr(**sp) : text, expected[0]) << "# " << where;
  EXPECT_EQ(lp->has_value() ? text.substr(**lp) : text, expected[1]) << "## " << where;
  EXPECT_EQ(ss->has_value() ? text.substr(0, **ss) : text, expected[2]) << "% " << where;
  EXPECT_EQ(ls->has_value() ? text.substr(0, **ls) : text, expected[3]) << "%% " << where;
  std::string replaced = text;
  // find_longest gives a half-open range of byte offsets. One range is replaced, as ${v/p/r} with
  // a single slash changes the first match only.
  if (f->has_value()) replaced = text.substr(0, (*f)->first) + "<>" + text.substr((*f)->second);
  EXPECT_EQ(replaced, expected[4]) << "/ " << where;
}

TEST(PatternScan, AgreesWithBashOnTable) {
  std::string script = "shopt -s extglob\n";
  for (const auto& c : kScanCases) {
    // $p is left unquoted inside the expansions so that it acts as a pattern. printf reuses its
    // format for each argument, so a case writes five records, empty ones included.
    script += "v=" + bash_quote(c.text) + "; p=" + bash_quote(c.pattern) +
              "; printf '%s\\0' \"${v#$p}\" \"${v##$p}\" \"${v%$p}\" \"${v%%$p}\" \"${v/$p/<>}\"\n";
  }
  auto expected = nul_records(bash_output("LC_ALL=C; " + script));
  // Guards the 5 * i arithmetic below; with a record missing, the last cases would read past the
  // end.
  ASSERT_EQ(expected.size(), 5 * std::size(kScanCases));
  for (size_t i = 0; i < std::size(kScanCases); ++i) {
    std::string text = kScanCases[i].text;
    Pattern p = glob(kScanCases[i].pattern);
    std::string where = "text '" + text + "' pattern '" + kScanCases[i].pattern + "'";
    // Passes the start of the case's block of five: case 2 reads records 10 to 14.
    expect_scans(p, text, &expected[5 * i], where);
  }
}

TEST(PatternScan, CharacterBoundariesAndOffsets) {
  // Characters start at byte offsets 0, 2 and 4, and the text ends at 5. Offsets are counted in
  // bytes but must fall on these boundaries, so the shortest '?' prefix ends at 2 and the shortest
  // '?' suffix starts at 4.
  std::string text = "\xc3\xa9\xc3\xa9x";  // "ééx"
  auto sp = glob("?").match_prefix(text, false);
  ASSERT_TRUE(sp && sp->has_value());
  EXPECT_EQ(**sp, 2u);
  auto ss = glob("?").match_suffix(text, false);
  EXPECT_EQ(**ss, 4u);
  // The scan starts at 2 and so skips the 'x' at 1. The result 3 is counted from the start of the
  // text, not from the starting position.
  auto f = glob("x").find_longest("axbx", 2);
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ((*f)->first, 3u);
  // Starting at the very end of the text is a valid call that finds no 'x', not an error.
  EXPECT_FALSE(glob("x").find_longest("axb", 3)->has_value());
  // A position inside a character moves to the next character.
  auto g = glob("?").find_longest(text, 1);
  // Offset 1 is the second byte of the first character, so the search begins at 2 and matches
  // bytes 2 to 4.
  ASSERT_TRUE(g && g->has_value());
  EXPECT_EQ((*g)->first, 2u);
  EXPECT_EQ((*g)->second, 4u);
}

// Multibyte texts matched with every byte as one character, as bash does in
// the C locale: through the direct matcher, and (caseless) through the
// translated expression, both against bash's answers.
const MatchCase kByteCases[] = {
    {"h\xc3\xa9llo", "h?llo"},          {"h\xc3\xa9llo", "h??llo"},        {"h\xc3\xa9llo", "h[!a]?llo"},
    {"h\xc3\xa9llo", "*\xa9*"},         {"h\xc3\xa9llo", "*\xc3"},         {"h\xc3\xa9llo", "h\xc3*"},
    {"\xc3\xa9", "[\xc3\xa9]"},         {"\xc3\xa9", "[\xc3\xa9][\xc3\xa9]"}, {"\xc3\xa9\xc3\xa8", "[\xc3\xa9-\xc3\xa8]*"},
    {"\xa9", "[\xc3\xa8-\xc3\xa9]"},    {"\xa9", "[[=\xc3\xa9=]]"},       {"\xff", "[![:alpha:]]"},
    {"\xe9", "[[:lower:]]"},            {"\xff", "[[:print:]]"},          {"\xc3", "[\x80-\xff]"},
    {"h\xc3\xa9llo", "h!(x)llo"},       {"h\xc3\xa9llo", "h@(?""?)llo"},    {"h\xc3\xa9llo", "h+([!l])llo"},
    {"h\xc3\xa9llo", "h!(\xc3\xa9)llo"}, {"\xc3\xa9x", "?(\xc3)?x"},      {"\xff\xfe", "??"},
};

TEST(PatternMatch, BytesAgreeWithBashInTheCLocale) {
  for (bool caseless : {false, true}) {
    // The script is built anew for each setting, since bash's own answers depend on nocasematch.
    std::string script = std::string("shopt -s extglob") + (caseless ? " nocasematch" : "") +
                         "\nt(){ if [[ $1 == $2 ]]; then echo y; else echo n; fi; }\n";
    for (const auto& c : kByteCases) script += "t " + bash_quote(c.text) + " " + bash_quote(c.pattern) + "\n";
    auto expected = lines(bash_output("LC_ALL=C; " + script));
    ASSERT_EQ(expected.size(), std::size(kByteCases));
    for (size_t i = 0; i < expected.size(); ++i) {
      Pattern p = glob(kByteCases[i].pattern);
      p.bytes = true;
      p.case_insensitive = caseless;
      auto got = p.exactly_matches(kByteCases[i].text);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got ? "y" : "n", expected[i]) << "text '" << kByteCases[i].text << "' pattern '"
                                               << kByteCases[i].pattern << "' caseless " << caseless;
    }
  }
}

TEST(PatternScan, BytesSplitCharactersInTheCLocale) {
  const ScanCase cases[] = {
      {"h\xc3\xa9llo", "h?"},  {"h\xc3\xa9llo", "?l*"}, {"h\xc3\xa9llo", "*\xc3"}, {"\xc3\xa9\xc3\xa9x", "?"},
      {"\xc3\xa9\xc3\xa9x", "*\xa9"}, {"h\xc3\xa9llo", "!(h)"}, {"\xc3\xa9\xc3\xa8", "[\xa9\xa8]"},
  };
  // nocasematch is left off, so this single set of answers has to hold for both passes below. It
  // does, because the letters in the texts and patterns are lower case on both sides.
  std::string script = "shopt -s extglob\n";
  for (const auto& c : cases) {
    script += "v=" + bash_quote(c.text) + "; p=" + bash_quote(c.pattern) +
              "; printf '%s\\0' \"${v#$p}\" \"${v##$p}\" \"${v%$p}\" \"${v%%$p}\" \"${v/$p/<>}\"\n";
  }
  auto expected = nul_records(bash_output("LC_ALL=C; " + script));
  ASSERT_EQ(expected.size(), 5 * std::size(cases));
  for (bool caseless : {false, true}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::string text = cases[i].text;
      Pattern p = glob(cases[i].pattern);
      // Offsets may now fall inside a UTF-8 character: the suffix "*\xa9" can start at the second
      // byte of one.
      p.bytes = true;
      p.case_insensitive = caseless;  // no letters: only the path taken differs
      std::string where = "text '" + text + "' pattern '" + cases[i].pattern + "' caseless " + (caseless ? "1" : "0");
      expect_scans(p, text, &expected[5 * i], where);
    }
  }
}

TEST(PatternMatch, BytesAndCharactersAreCachedApart) {
  // The same pattern text, alternately read by characters and by bytes.
  for (int round = 0; round < 2; ++round) {
    // The second round meets whatever the first left cached. If the key ignored the bytes flag,
    // one of the two readings would get the other's compiled form.
    for (const char* text : {"?", "[\xc3\xa9]", "!(x)", "[\xc3\xa9-\xc3\xa8]"}) {
      Pattern chars = glob(text);
      Pattern bytes = glob(text);
      bytes.bytes = true;
      // "!(x)" accepts any text but "x", whatever its length, so it is the one pattern here that
      // also matches two bytes. The others take exactly one character.
      bool negated_group = text[0] == '!';
      // "é" is one character, but two bytes.
      EXPECT_EQ(*chars.exactly_matches("\xc3\xa9"), !std::string_view(text).ends_with("\xa8]")) << text;
      // By characters three of the four patterns match. The exception is the range that ends in
      // \xa8: it runs backwards, from U+00E9 down to U+00E8, and is empty.
      EXPECT_EQ(*bytes.exactly_matches("\xc3\xa9"), negated_group) << text;
    }
  }
  // Repeats the check one level down, on the regex cache itself: same source and flags, differing
  // only in the last argument, which selects matching by bytes.
  auto chars = compile_regex_cached("\\A.\\z", false, false);
  auto bytes = compile_regex_cached("\\A.\\z", false, false, true);
  ASSERT_TRUE(chars && bytes);
  EXPECT_TRUE(*(*chars)->is_match("\xc3\xa9"));
  EXPECT_FALSE(*(*bytes)->is_match("\xc3\xa9"));
  EXPECT_TRUE(*(*bytes)->is_match("\xc3"));
}

TEST(PatternScan, LongTextStaysLinear) {
  // A prefix scan over a large value must not try every prefix in turn.
  std::string big(200000, 'a');
  big += "/tail";
  auto lp = glob("*/").match_prefix(big, true);
  ASSERT_TRUE(lp && lp->has_value());
  EXPECT_EQ(**lp, big.size() - 4);
  // The match begins at 0 and '*' also takes the slash and the tail. Only offsets are asserted;
  // trying prefixes in turn would show up as running time.
  auto f = glob("a*").find_longest(big, 0);
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ((*f)->second, big.size());
}

TEST(PatternMatch, LongTextsAndPathologicalPatternsEnd) {
  // Plain patterns over a large text answer correctly, however much the
  // backtracking matcher would have to try.
  std::string big(2'000'000, 'x');
  // A last character that differs from the rest makes "*o" match only at the far end of 2000001
  // bytes.
  big += "o";
  EXPECT_TRUE(*glob("*o").exactly_matches(big));
  EXPECT_FALSE(*glob("*foo*bar*").exactly_matches(big));
  // The shortest suffix for "x*" starts at the last 'x', right before the 'o', hence size - 2. The
  // longest for "*o" is the whole text, hence offset 0.
  EXPECT_EQ(**glob("x*").match_suffix(big, false), big.size() - 2);
  EXPECT_EQ(**glob("*o").match_suffix(big, true), 0u);
  EXPECT_FALSE(glob("*y").match_suffix(big, false)->has_value());
  std::string as(5000, 'a');
  // The two groups can share out 5000 letters in an enormous number of ways, and the 'c' after the
  // 'b' makes all of them fail. The answer must still be a plain false and not an error.
  EXPECT_FALSE(*glob("*(a|aa)*(a|aa)b").exactly_matches(as + "bc"));
  EXPECT_TRUE(*glob("*(a|aa)*(a|aa)b").exactly_matches(as + "b"));
  // With a negated group only backtracking can decide; it ends with the
  // regex error instead of running on.
  auto r = glob("+(!(x))y").exactly_matches(std::string(3000, 'a') + "yz");
  // The trailing 'z' rules out a match, so a backtracking matcher has to exhaust every split of
  // the run before it could say no.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::RegexError);
  // rfind with position 0 looks at the start alone, so this tests for a prefix.
  EXPECT_EQ(r.error().message().rfind("regex error: ", 0), 0u) << r.error().message();
  auto n = glob("!(!(*a*a*a*a*b))").exactly_matches(std::string(3000, 'a'));
  // Either outcome is accepted, an answer or a RegexError. What matters is that the call returns,
  // and that a failure has this kind.
  EXPECT_TRUE(n || n.error().kind() == ErrorKind::RegexError);
}

// ---------------------------------------------------------------------------
// Regular expressions

TEST(Regex, CacheKeysIncludeTheFlags) {
  // The second argument ignores case, the third is multiline. The same source under different
  // flags must give separate compiled expressions.
  auto a = compile_regex_cached("abc", false, false);
  auto b = compile_regex_cached("abc", true, false);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*(*a)->is_match("ABC"));
  EXPECT_TRUE(*(*b)->is_match("ABC"));
  auto again = compile_regex_cached("abc", false, false);
  // Equal pointers show that the second request was served from the cache and not compiled again.
  EXPECT_EQ(a->get(), again->get());
  auto m = compile_regex_cached("^b$", false, true);
  EXPECT_TRUE(*(*m)->is_match("a\nb\nc"));
}

TEST(Regex, CompileErrorsAreNotCached) {
  // The second round repeats the failed request: it must report the same full error and not return
  // something remembered from the first.
  for (int i = 0; i < 2; ++i) {
    auto r = compile_regex_cached("a(b", false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRegexError);
    EXPECT_NE(r.error().message().find("expression: 'a(b'"), std::string::npos) << r.error().message();
  }
}

TEST(Regex, TextKnownToBeUtf8MatchesAsWhenChecked) {
  // Told that a text is UTF-8, the matcher skips its own check; the
  // results must stay those of a checked text at every start, including a
  // start inside a character, which goes on to be matched by bytes.
  const std::string text = "x\xc3\xa9" "ab\xe2\x82\xac" "baa\xc3\xa9";
  // The literal is split after \xa9 because 'b' is a hex digit and would otherwise be read as part
  // of the escape.
  std::vector<std::string> sources = {"(?:a|b)", "[\xc3\xa9" "b]+", "(?s).", "\\Ab"};
  for (const char* g : {"@(a|\xc3\xa9)", "!(a)b", "*(b|a)"}) {
    // Translated without anchors, so that they can match from the middle of the text as the plain
    // sources do.
    sources.push_back(*glob(g).to_regex_str(false, false));
  }
  for (const auto& source : sources) {
    auto re = compile_regex_cached(source, false, false);
    ASSERT_TRUE(re) << source;
    // The range includes text.size(), where only an empty match is possible. Starts 2, 6, 7 and 12
    // fall inside a character.
    for (size_t start = 0; start <= text.size(); ++start) {
      std::string where = source + " from " + std::to_string(start);
      auto checked = (*re)->find(text, start);
      auto known = (*re)->find(text, start, TextUtf8::Valid);
      ASSERT_TRUE(checked && known) << where;
      EXPECT_EQ(checked->has_value(), known->has_value()) << where;
      // A disagreement about whether there is a match is already reported above; this guard only
      // avoids dereferencing an absent one.
      if (checked->has_value() && known->has_value()) {
        EXPECT_EQ((*checked)->groups[0], (*known)->groups[0]) << where;
      }
      // Expressions that need callouts are compared through find alone; the remaining checks cover
      // the DFA search and the match end at a fixed start.
      if ((*re)->uses_callouts()) continue;
      for (bool longest : {false, true}) {
        auto a = (*re)->dfa_find(text, start, false, longest);
        auto b = (*re)->dfa_find(text, start, false, longest, TextUtf8::Valid);
        ASSERT_TRUE(a && b) << where;
        EXPECT_EQ(*a, *b) << where << " longest " << longest;
        auto e = (*re)->match_end_at(text, start, longest);
        auto f = (*re)->match_end_at(text, start, longest, TextUtf8::Valid);
        ASSERT_TRUE(e && f) << where;
        EXPECT_EQ(*e, *f) << where << " longest " << longest;
      }
    }
  }
}

TEST(Regex, GroupsAndAbsentGroups) {
  auto re = compile_regex_cached("x(a)?(y)", false, false);
  ASSERT_TRUE(re);
  // The match starts at 1, so the ranges are (1,3) for the whole and (2,3) for "y", counted from
  // the start of the text.
  auto m = (*re)->find("zxy");
  ASSERT_TRUE(m && m->has_value());
  ASSERT_EQ((*m)->groups.size(), 3u);
  EXPECT_EQ((*m)->groups[0], std::make_pair(size_t{1}, size_t{3}));
  // A group that took no part has no value, which differs from one that matched an empty range.
  // groups holds the whole match at index 0, while group_count leaves it out: 3 against 2.
  EXPECT_FALSE((*m)->groups[1].has_value());
  EXPECT_EQ((*m)->groups[2], std::make_pair(size_t{2}, size_t{3}));
  EXPECT_EQ((*re)->group_count(), 2u);
}

TEST(Regex, LruKeepsSixtyFourEntries) {
  auto first = compile_regex_cached("lru-0", false, false);
  ASSERT_TRUE(first);
  // With "lru-0" this makes 64 entries, enough to push out whatever earlier tests left in the
  // shared cache.
  for (int i = 1; i < 64; ++i) (void)compile_regex_cached("lru-" + std::to_string(i), false, false);
  EXPECT_EQ(compile_regex_cached("lru-0", false, false)->get(), first->get());  // refreshed, still held
  // Another 64 new entries follow, so even the entry refreshed just above is the oldest at some
  // point and gets dropped.
  for (int i = 64; i < 128; ++i) (void)compile_regex_cached("lru-" + std::to_string(i), false, false);
  // first still holds the old expression, so a newly compiled one cannot reuse its address and
  // make the pointers equal by chance.
  EXPECT_NE(compile_regex_cached("lru-0", false, false)->get(), first->get());
}

TEST(Regex, PathologicalExpressionsEndWithAnError) {
  std::string as(40, 'a');
  // The engine may see at once that no 'b' exists; either way it ends.
  auto ere = posix_ere_to_regex("(a*)*b");
  ASSERT_TRUE(ere);
  auto re = compile_regex_cached(*ere, false, true);
  ASSERT_TRUE(re);
  auto r = (*re)->find(std::string(100000, 'a'));
  // No match and an error are both accepted; finding a match is not.
  EXPECT_TRUE(!r || !r->has_value());
  // This one has to backtrack through every way to split the run.
  auto bad = compile_regex_cached("^(a|aa)*$", false, false);
  ASSERT_TRUE(bad);
  // 40 letters can be split into ones and twos in 165580141 ways, and the final 'b' defeats each
  // of them. The engine has to give up with an error, and that must not be reported as "no match".
  auto e = (*bad)->is_match(as + "b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::RegexError);
}

// [[ text =~ ere ]]: status and BASH_REMATCH, compared with bash.
struct EreCase {
  // As in the other tables, the expected answer comes from bash: the status of =~ and, after a
  // match, the captured groups.
  const char* text;
  const char* ere;
};
const EreCase kEreCases[] = {
    {"*a", "*a"},        {"a", "+a"},         {"a{", "a{"},         {"aa", "a{,2}"},      {"x", "()"},
    {"x", "(?x)"},       {")", ")"},          {"a)", "a)"},         {"a", "(a"},          {"aa", "a**"},
    {"ab", "a+?b"},      {"b", "[\\n]"},      {"\\", "[\\n]"},      {"d", "\\d"},         {"1", "\\d"},
    {"a b", "a\\sb"},    {"foo bar", "\\<bar"}, {"x", "x\\"},       {"]", "[]a]"},        {"a", "[[:foo:]]"},
    {"c", "[z-a]"},      {"a^b", "a^b"},      {"ab$", "b$"},        {"a\nb", "^b"},       {"a\nb", "a.b"},
    {"a\nb", "a$"},      {"aXb", "a|X"},      {"ab", "a|"},         {"", "^$"},           {"a.b", "a\\.b"},
    {"axb", "a\\.b"},    {"a", "[[=a=]]"},    {"-", "[[.-.]]"},     {"a", "a{1}{2}"},     {"xyz", "(x)(y)?(q)?z"},
    {"abab", "(ab)\\1"}, {"{", "{"},          {"|", "\\|"},         {"ab", "a{2,1}"},     {"x", "\\x"},
    {"aB", "a[[:upper:]]"}, {"a", "[[:word:]]"}, {"*", "(*)"},      {"a", "a|*"},         {"a*", "^*"},
    {"`x`", "`(x)`"},    {"k=v; q=w", "([a-z]+)=([a-z]+)$"}, {"2024-01-05", "^([0-9]{4})-([0-9]{2})-([0-9]{2})$"},
    {"[x]", "\\[(.)\\]"}, {"a]b", "[]]"},     {"a-b", "[a\\-]+"},   {"tab\there", "[[:blank:]]"}, {"AbC", "^[[:upper:]]b"},
    {"foo", "f(o)+"},    {"abcabc", "(a|b|c)+$"}, {"x+y", "x\\+y"}, {"aaa", "^a{2}$"},    {"aaa", "a{2}"},
};

TEST(Regex, PosixEreAgreesWithBash) {
  // The status is saved first because later commands overwrite $?. A record is "1" for no match,
  // "2" for an invalid expression, or "0" followed by the groups: "xyz" against (x)(y)?(q)?z gives
  // "0 <xyz> <x> <y> <>".
  std::string script = "r(){ [[ $1 =~ $2 ]]; local s=$?; printf '%s' \"$s\"; "
                       "if ((s == 0)); then printf ' <%s>' \"${BASH_REMATCH[@]}\"; fi; printf '\\0'; }\n";
  // For an invalid expression the status 2 is the answer, so bash's message is thrown away.
  for (const auto& c : kEreCases) script += "r " + bash_quote(c.text) + " " + bash_quote(c.ere) + " 2>/dev/null\n";
  auto expected = nul_records(bash_output("LC_ALL=C; " + script));
  ASSERT_EQ(expected.size(), std::size(kEreCases));
  for (size_t i = 0; i < std::size(kEreCases); ++i) {
    std::string text = kEreCases[i].text;
    std::string got;
    auto source = posix_ere_to_regex(kEreCases[i].ere);
    if (!source) {
      EXPECT_EQ(source.error().kind(), ErrorKind::InvalidRegexError);
      // A refused translation plays the part of bash's status 2.
      got = "2";
    } else {
      // Compiled with the multiline flag although bash lets ^ and $ match only at the ends of the
      // text. The case "a\nb" with "^b" checks that the translation pins the anchors itself.
      auto re = compile_regex_cached(*source, false, true);
      // An expression the translator accepts must also compile, so invalid input has to be caught
      // in the translation step.
      ASSERT_TRUE(re) << *source << ": " << re.error().message();
      auto m = (*re)->find(text);
      ASSERT_TRUE(m) << m.error().message();
      if (!m->has_value()) {
        got = "1";
      } else {
        got = "0";
        // Index 0, the whole match, comes first, just as in BASH_REMATCH. An absent group is
        // written as <>, since bash stores an empty string for it.
        for (const auto& g : (*m)->groups)
          got += " <" + (g ? text.substr(g->first, g->second - g->first) : std::string()) + ">";
      }
    }
    EXPECT_EQ(got, expected[i]) << "text '" << text << "' ere '" << kEreCases[i].ere << "' -> "
                                << (source ? *source : source.error().message());
  }
}

TEST(Regex, EreLiteralEscaping) {
  // The outer ^ and $ stay active and the escaped part between them must not. This also checks
  // that the translator understands the escapes that escape_ere_literal writes.
  auto src = posix_ere_to_regex("^" + escape_ere_literal("a.b*(c)[d]{e}|\\$") + "$");
  ASSERT_TRUE(src);
  auto re = compile_regex_cached(*src, false, false);
  ASSERT_TRUE(re);
  EXPECT_TRUE(*(*re)->is_match("a.b*(c)[d]{e}|\\$"));
  // This text would fit the start of the expression if '.' and "b*" were still active, with 'x'
  // for the dot and "bb" for the star.
  EXPECT_FALSE(*(*re)->is_match("axbb(c)[d]{e}|\\$"));
}

// ---------------------------------------------------------------------------
// Pathname expansion

class PathnameExpansion : public ::testing::Test {
 protected:
  // Parents are listed before their children, and the directories are made before the files that
  // go into them.
  void SetUp() override {
    for (const char* d : {"a", "a-b", "B", ".h", "a/s", "a/s/t", "d1", "d2", "sp ace"}) tree.dir(d);
    // The names cover the special cases: hidden entries at both levels, upper case, a space, and a
    // file whose name really ends in '*'. The links added below lead to a directory and to
    // nothing.
    for (const char* f : {"a/x", "a-b/x", "B/x", ".h/x", "f", ".f", "a/.y", "a/s/t/z", "d1/file", "f.txt",
                          "G.TXT", "g.c", "g.h", "sp ace/q", "star*", "d2/other"})
      tree.file(f, 0644);
    ::symlink("a", tree.path("la").c_str());
    ::symlink("nowhere", tree.path("dangling").c_str());
    // Relative patterns are resolved against the shell's own working directory; the test process
    // does not change its own.
    shell.working_dir = tree.root();
  }

  std::vector<std::string> ours(const std::string& text, bool extglob = false) {
    Pattern p = Pattern::from_text(text);
    p.enable_extended_globbing = extglob;
    auto r = expand_pathname_pattern(shell, p);
    EXPECT_TRUE(r) << r.error().message();
    // An error is recorded as a failure and turned into an empty list, so that compare can go on
    // with the remaining patterns.
    return r ? *r : std::vector<std::string>{};
  }

  // bash's answer for each pattern, one line per pattern, words joined
  // by '|', nothing when nothing matched.
  std::vector<std::string> bash(const std::string& shopts, const std::vector<std::string>& patterns) {
    // nullglob makes an unmatched pattern print an empty line instead of itself. If cd fails
    // nothing is printed, and the size check in compare catches it. The options come last, so they
    // may start with ';' to add a command. The line must end before the patterns, since bash needs
    // extglob on when it parses them.
    std::string script = "cd '" + tree.root() + "' || exit; shopt -s nullglob " + shopts + "\n";
    // "$*" joins the words with the first character of IFS, so a whole result fits on one line.
    script += "j(){ local IFS='|'; printf '%s\\n' \"$*\"; }\n";
    // Patterns go in unquoted so that bash expands them. They must therefore hold no spaces or
    // other shell syntax, which is why the directory "sp ace" is reached through "sp*".
    for (const auto& p : patterns) script += "j " + p + "\n";
    return lines(bash_output("LC_ALL=C; " + script));
  }

  // Changes bash's options only. The caller has to set the matching shell.options first, and
  // extglob is passed on to the Pattern.
  void compare(const std::string& shopts, const std::vector<std::string>& patterns, bool extglob = false) {
    auto expected = bash(shopts, patterns);
    ASSERT_EQ(expected.size(), patterns.size()) << shopts;
    for (size_t i = 0; i < patterns.size(); ++i) {
      auto got = ours(patterns[i], extglob);
      std::string joined;
      // Joined the way bash's line is, which makes the order of the results part of the
      // comparison.
      for (size_t k = 0; k < got.size(); ++k) joined += (k ? "|" : "") + got[k];
      // bash keeps a word whose pattern holds no glob syntax.
      if (!Pattern::from_text(patterns[i]).has_glob_syntax() && expected[i] == patterns[i]) continue;
      EXPECT_EQ(joined, expected[i]) << "pattern " << patterns[i] << " with" << shopts;
    }
  }

  // Declared before shell, so it is destroyed after it and the directory outlives the interpreter
  // that points to it.
  TempTree tree;
  Interpreter shell;
};

TEST_F(PathnameExpansion, PlainPatternsAgreeWithBash) {
  compare("", {"*", "*/", "*/x", ".*", "d*/file", "*/file", "f*", "?.c", "[fg].*", "*.TXT", "a/*", "a/s/*/z",
               "./*", "a/./*", "*//x", "../*/x", "sp*/*", "l*/*", "star\\*", "nomatch*", "a/*/", "*/*/"});
}

TEST_F(PathnameExpansion, OptionsAgreeWithBash) {
  // Each option is set in shell.options and named again for bash, then put back before the next
  // group, so a difference can be traced to one setting.
  shell.options.dotglob = true;
  compare("dotglob", {"*", "*/x", "a/*"});
  shell.options.dotglob = false;
  shell.options.nocaseglob = true;
  compare("nocaseglob", {"*.txt", "b/*", "[a-f].TXT"});
  shell.options.nocaseglob = false;
  shell.options.globskipdots = false;
  // The leading ';' ends the "shopt -s nullglob" command, as this option has to be switched off.
  // Without it ".*" also yields "." and "..".
  compare("; shopt -u globskipdots", {".*", "*"});
  shell.options.globskipdots = true;
  shell.options.globstar = true;
  compare("globstar", {"**", "a/**", "**/", "**/x", "a/**/z", "a/**/", "*/**", "**/*", "a/**/*", "**/s", "**/**",
                       "a**/x", ".h/**", "**/.y", "a/s/**", "**/file"});
  shell.options.dotglob = true;
  compare("globstar dotglob", {"**/x", "**"});
  shell.options.dotglob = false;
  shell.options.globstar = false;
  shell.options.extglob = true;
  // The flag has to be passed along with the shell option, because ours copies it into the
  // Pattern.
  compare("extglob", {"!(*.c|*.h)", "g.@(c|h)", "+([a-z]).*", "*(f)", "!(f*)/x", "@(a|B)/x"}, true);
}

TEST_F(PathnameExpansion, ResultsExistAndAreRelativeToTheWorkingDirectory) {
  // d*/file only where the file is there.
  EXPECT_EQ(ours("d*/file"), std::vector<std::string>{"d1/file"});
  // The order is that of the complete results, slash included: '-' sorts before '/', so "a-b/"
  // precedes "a/". The link to a directory is listed, the dangling one is not.
  EXPECT_EQ(ours("*/"), (std::vector<std::string>{"B/", "a-b/", "a/", "d1/", "d2/", "la/", "sp ace/"}));
  // The root becomes part of the pattern text here, and an absolute pattern gives absolute
  // results.
  auto abs = ours(tree.root() + "/d*/o*");
  EXPECT_EQ(abs, std::vector<std::string>{tree.root() + "/d2/other"});
  // A pattern without glob syntax comes back as its text.
  EXPECT_EQ(ours("no\\such"), std::vector<std::string>{"nosuch"});
  // Literal pieces never glob, and may hold a slash.
  Pattern p;
  // The quoted piece spans a path separator, and the active '*' then applies inside that
  // directory.
  p.pieces = {{PatternPiece::Kind::Literal, "sp ace/"}, {PatternPiece::Kind::Pattern, "*"}};
  EXPECT_EQ(*expand_pathname_pattern(shell, p), std::vector<std::string>{"sp ace/q"});
  Pattern star;
  star.pieces = {{PatternPiece::Kind::Literal, "star*"}};
  EXPECT_EQ(*expand_pathname_pattern(shell, star), std::vector<std::string>{"star*"});
}

TEST_F(PathnameExpansion, NamesThatAreNotUtf8AndUnreadableDirectories) {
  tree.file("bad\xff", 0644);
  tree.file("nl\nname", 0644);
  auto got = ours("bad*");
  // The name comes back with its exact bytes, with no replacement for the invalid one.
  EXPECT_EQ(got, std::vector<std::string>{"bad\xff"});
  EXPECT_EQ(ours("nl?name"), std::vector<std::string>{"nl\nname"});
  // Root can read a directory whatever its mode, so the check would prove nothing there.
  if (::geteuid() != 0) {
    ::chmod(tree.path("d2").c_str(), 0);
    // An unreadable directory counts as having no matches; ours would report an error. The mode is
    // restored afterwards so that the tree can be removed.
    EXPECT_TRUE(ours("d2/*").empty());
    ::chmod(tree.path("d2").c_str(), 0755);
  }
  // Missing directories on the way to the wildcard likewise give an empty list and no error.
  EXPECT_TRUE(ours("nothing/here/*").empty());
}

}  // namespace
