/*
 * Checks a memo that maps a text and a language number to whether the parse had errors. A lookup
 * has three outcomes: an empty optional for a key it was not told, or a stored true or false. The
 * tests cover telling keys apart, replacing an answer, clearing, and starting over when the bound
 * is passed.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn-ast/parse_memo.hpp"

using vorn::ast::ParseMemo;
using vorn::ast::ParseMemoKey;

TEST(ParseMemo, KnowsWhatItWasToldPerTextAndLanguage) {
  ParseMemo memo;
  const ParseMemoKey clean = ParseMemoKey::of("let a = 1;", 20), broken = ParseMemoKey::of("let a = ;", 20);
  // Tests for an empty optional, not for a stored false.
  EXPECT_FALSE(memo.has_errors(clean));
  memo.remember(clean, false);
  memo.remember(broken, true);
  struct Case {
    const char* name;
    ParseMemoKey key;
    std::optional<bool> want;
  } cases[] = {
      {"clean text", clean, false},
      {"text with errors", broken, true},
      {"same text, other language", ParseMemoKey::of("let a = 1;", 21), std::nullopt},
      {"a byte more", ParseMemoKey::of("let a = 1;\n", 20), std::nullopt},
      {"empty text", ParseMemoKey::of("", 20), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(memo.has_errors(c.key), c.want) << c.name;
  // Told again, the newer answer holds.
  memo.remember(clean, true);
  // The second answer replaced the first, so the size below stays 2.
  EXPECT_EQ(memo.has_errors(clean), true);
  EXPECT_EQ(memo.size(), 2u);
  memo.clear();
  EXPECT_FALSE(memo.has_errors(broken));
}

TEST(ParseMemo, GrowsAndStartsOverPastItsBound) {
  ParseMemo memo(3000);
  for (int i = 0; i < 3000; ++i) memo.remember(ParseMemoKey::of(std::to_string(i), 1), i % 3 == 0);
  EXPECT_EQ(memo.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(memo.has_errors(ParseMemoKey::of(std::to_string(i), 1)), i % 3 == 0) << i;
  // The 3001st key passes the bound of 3000: the old entries are dropped together and this one
  // remains.
  memo.remember(ParseMemoKey::of("one more", 1), false);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_FALSE(memo.has_errors(ParseMemoKey::of("0", 1)));
  EXPECT_EQ(memo.has_errors(ParseMemoKey::of("one more", 1)), false);
}
