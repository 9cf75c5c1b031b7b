/*
 * Checks quoting and unquoting of shell words, first against tables of expected strings and then
 * against a real bash. Quoted forms are put into a script whose output must equal the original
 * bytes, and escape sequences are expanded both here and by bash as $'...' words. Both comparisons
 * end each result with a NUL, which no bash string can contain, so texts holding newlines stay
 * apart.
 */
#include "tolv-core/quoting.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/testing/bash.hpp"

using namespace tolv;

namespace {

std::string run_bash_script(const std::string& script) {
  return vorn::base::testing::run_bash(script, {}, std::vector<std::string>{"LC_ALL=C.UTF-8"}).out;
}

}  // namespace

// The options are a flag that forces quotes, then the style. Backslash style leaves "abc" bare
// even when forced, as nothing in it needs escaping. A control byte leads to $'...' whatever the
// style asks for, and an empty text still gets a pair of quotes so that it remains a word.
TEST(QuoteForReuse, Styles) {
  struct Case {
    std::string text;
    QuoteOptions opts;
    std::string want;
  } cases[] = {
      {"abc", {false, QuoteStyle::SingleQuote}, "abc"},
      {"abc", {true, QuoteStyle::SingleQuote}, "'abc'"},
      {"abc", {true, QuoteStyle::DoubleQuote}, "\"abc\""},
      {"abc", {true, QuoteStyle::Backslash}, "abc"},
      {"a b", {false, QuoteStyle::Backslash}, "a\\ b"},
      {"x=1", {false, QuoteStyle::DoubleQuote}, "x=1"},
      {"it's", {false, QuoteStyle::SingleQuote}, "'it'\\''s'"},
      {"'x", {false, QuoteStyle::SingleQuote}, "''\\''x'"},
      {"x'", {false, QuoteStyle::SingleQuote}, "'x'\\'''"},
      {"'", {false, QuoteStyle::SingleQuote}, "\\'"},
      {"a\tb", {false, QuoteStyle::DoubleQuote}, "$'a\\tb'"},
      {"\x01", {false, QuoteStyle::SingleQuote}, "$'\\001'"},
      {"it's\n", {false, QuoteStyle::SingleQuote}, "$'it\\'s\\n'"},
      {"", {false, QuoteStyle::SingleQuote}, "''"},
      {"", {false, QuoteStyle::DoubleQuote}, "\"\""},
      {"", {false, QuoteStyle::Backslash}, "''"},
      {"a\"$`\\", {true, QuoteStyle::DoubleQuote}, "\"a\\\"\\$\\`\\\\\""},
      {"#x", {false, QuoteStyle::Backslash}, "\\#x"},
      {"~", {false, QuoteStyle::SingleQuote}, "'~'"},
      {"a#b~", {false, QuoteStyle::SingleQuote}, "a#b~"},
      {"caf\xc3\xa9", {false, QuoteStyle::SingleQuote}, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_reuse(c.text, c.opts), c.want) << c.text;
}

// A trace line single-quotes any word with a blank or a character special
// to the parser (control bytes and all), and uses $'...' only for words
// whose sole trouble is a byte that is not printable.
TEST(QuoteForTrace, Words) {
  // A tilde counts only where the shell could expand it, at the start or after = or :, so "a~"
  // stays bare while "a=~b" is quoted. Likewise # matters only at the start of a word.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"a,b%c=d:e", "a,b%c=d:e"},
      {"a b", "'a b'"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"\x01 x", "'\x01 x'"},
      {"\x01x", "$'\\001x'"},
      {"\x7f", "$'\\177'"},
      {"\xe9", "$'\\351'"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"#a", "'#a'"},
      {"a#", "a#"},
      {"~a", "'~a'"},
      {"a~", "a~"},
      {"a=~b", "'a=~b'"},
      {"a:~b", "'a:~b'"},
      {"'", "\\'"},
      {"a'", "'a'\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_trace(c.text), c.want) << c.text;
}

// Whatever the style, bash reads every quoted form back as the original bytes.
TEST(QuoteForReuse, BashReadsEveryFormBack) {
  // The fixed seed makes a failing text come back on the next run.
  std::mt19937 rng(12345);
  std::vector<std::string> texts = {"", "#", "~", "~user", "a b", "'", "\"", "\\", "$HOME", "!x", "*", "{a,b}",
                                    "\x7f", "\xff\xfe", "x\ny"};
  // Leans towards characters the shell treats specially, and adds a two-byte UTF-8 letter along
  // with bytes that are not valid UTF-8 by themselves.
  const std::string alphabet = std::string("ab #~'\"\\$`!*?[]{}(),;&|<>^=:%-\t\n\x01\x1b\x7f") + "\xc3\xa9\xff\x80";
  for (int i = 0; i < 300; ++i) {
    std::string t;
    int len = rng() % 12;
    for (int k = 0; k < len; ++k) {
      if (rng() % 4 == 0) {
        t += static_cast<char>(1 + rng() % 255);  // any byte but NUL, which bash cannot hold
      } else {
        t += alphabet[rng() % alphabet.size()];
      }
    }
    texts.push_back(t);
  }
  std::string script, expected;
  for (const auto& t : texts) {
    for (auto style : {QuoteStyle::SingleQuote, QuoteStyle::DoubleQuote, QuoteStyle::Backslash}) {
      for (bool always : {false, true}) {
        // The format is single-quoted, so printf itself turns \0 into the terminating NUL.
        script += "printf '%s\\0' " + quote_for_reuse(t, {always, style}) + "\n";
        expected += t;
        expected += '\0';
      }
    }
  }
  std::string got = run_bash_script(script);
  // Stops early if bash misread a word badly enough to lose or add output, since the pieces below
  // would no longer line up.
  ASSERT_EQ(got.size(), expected.size());
  // Report the first mismatching text when there is one.
  size_t pos = 0, k = 0;
  for (const auto& t : texts) {
    // Three styles with the flag off and on give six forms per text, in the order the script was
    // built. Case 20 is therefore text 3, form 2: double quotes, not forced.
    for (int r = 0; r < 6; ++r, ++k) {
      size_t end = got.find('\0', pos);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(got.substr(pos, end - pos), t) << "case " << k;
      pos = end + 1;
    }
  }
}

TEST(BackslashEscapes, AnsiCAndEcho) {
  // Octal shows the difference between the modes. Echo takes up to three digits after the 0, so
  // \0101 is "A"; AnsiC counts the 0 among its three, giving byte 8 and a "1". Values keep their
  // low eight bits: \777 is 511, which becomes 255. In AnsiC a NUL ends the text, while in Echo it
  // is kept.
  struct Case {
    std::string in;
    EscapeMode mode;
    std::string want;
    // False only for the Echo case with \c, which drops the rest and tells the caller to print
    // nothing more.
    bool keep_going = true;
  } cases[] = {
      {"\\x41\\x{42}\\u00e9\\U0001F600", EscapeMode::AnsiC, "AB\xc3\xa9\xf0\x9f\x98\x80"},
      {"\\u{41}", EscapeMode::AnsiC, "\\u{41}"},
      {"\\101", EscapeMode::AnsiC, "A"},
      {"\\101", EscapeMode::Echo, "\\101"},
      {"\\0101", EscapeMode::Echo, "A"},
      {"\\0101", EscapeMode::AnsiC, std::string("\x08") + "1"},
      {"\\cA", EscapeMode::AnsiC, "\x01"},
      {"\\ca\\c?", EscapeMode::AnsiC, "\x01\x7f"},
      {"x\\c", EscapeMode::AnsiC, "x\\c"},
      {"a\\cb", EscapeMode::Echo, "a", false},
      {"\\uD800", EscapeMode::AnsiC, "\xed\xa0\x80"},
      {"\\U110000", EscapeMode::AnsiC, "\xf4\x90\x80\x80"},
      {"\\U7FFFFFFF|\\U80000000", EscapeMode::AnsiC, "\xfd\xbf\xbf\xbf\xbf\xbf|"},
      {"a\\0b", EscapeMode::AnsiC, "a"},
      {"a\\0b", EscapeMode::Echo, std::string("a\0b", 3)},
      {"\\xff\\377", EscapeMode::AnsiC, "\xff\xff"},
      {"\\\"\\'\\?", EscapeMode::Echo, "\\\"\\'\\?"},
      {"\\\"\\'\\?", EscapeMode::AnsiC, "\"'?"},
      {"\\q\\8", EscapeMode::AnsiC, "\\q\\8"},
      {"\\x", EscapeMode::Echo, "\\x"},
      {"end\\", EscapeMode::AnsiC, "end\\"},
      {"\\e\\E\\t", EscapeMode::Echo, "\x1b\x1b\t"},
      // bash keeps the low eight bits and takes at most three octal digits.
      {"\\0777", EscapeMode::AnsiC, "?7"},
      {"\\777", EscapeMode::AnsiC, "\xff"},
      {"\\0777", EscapeMode::Echo, "\xff"},
  };
  for (const auto& c : cases) {
    auto r = expand_backslash_escapes(c.in, c.mode);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->bytes, c.want) << c.in;
    EXPECT_EQ(r->keep_going, c.keep_going) << c.in;
  }
  // Where characters are single bytes, one beyond ASCII stays an escape.
  auto single_byte = expand_backslash_escapes("\\u41\\u80\\u00e9\\U1F600\\uD800", EscapeMode::AnsiC, false);
  ASSERT_TRUE(single_byte.ok());
  // Escapes left in place are rewritten in one form: four uppercase hex digits, or eight when the
  // value does not fit in four.
  EXPECT_EQ(single_byte->bytes, "A\\u0080\\u00E9\\U0001F600\\uD800");
}

TEST(BackslashEscapes, AgreeWithBashAnsiCWords) {
  std::vector<std::string> inputs = {"\\x41\\x{42}", "\\101\\0101", "\\cA\\c[\\c\\\\x", "\\0777", "\\777",
                                     "\\u00e9\\U0001F600", "\\e\\E\\a\\v", "\\q\\8\\9", "\\x{100000000}z", "\\xfff"};
  std::string script, expected;
  for (const auto& in : inputs) {
    // The input goes between the quotes unchanged, so none of the inputs may contain a bare single
    // quote.
    script += "printf '%s\\0' $'" + in + "'\n";
    auto r = expand_backslash_escapes(in, EscapeMode::AnsiC);
    ASSERT_TRUE(r.ok());
    expected += r->bytes;
    expected += '\0';
  }
  EXPECT_EQ(run_bash_script(script), expected);
}
