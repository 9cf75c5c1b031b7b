/*
 * Runs a table of sources and edit lists through apply_text_edits and compares either the new text
 * or the exact error message. An edit is a start, a length and a replacement, so {1, 4, ""} on "a
 * + b" removes " + b" and leaves "a". Edits may come in any order and may touch, but an overlap, a
 * range past the end or a replacement that is not UTF-8 fails the whole call.
 */
#include <gtest/gtest.h>

#include "vorn-ast/ops.hpp"

using vorn::ast::apply_text_edits;
using vorn::ast::TextEdit;

TEST(ApplyTextEdits, AppliesSortedDisjointEditsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<TextEdit> edits;
    std::string want;  // "!" + message for a failure
  } cases[] = {
      {"two inserts at one place keep their order", "abc", {{3, 0, "x"}, {3, 0, "y"}}, "abcxy"},
      {"given out of order", "abcdef", {{4, 1, "E"}, {0, 1, "A"}}, "AbcdEf"},
      {"touching edits", "abcdef", {{0, 2, "X"}, {2, 2, "Y"}}, "XYef"},
      {"deletion", "a + b", {{1, 4, ""}}, "a"},
      {"overlap", "abcdef", {{0, 3, "X"}, {2, 1, "Y"}},
       "!Overlapping replacements detected; refine pattern to avoid ambiguous edits"},
      {"nested", "abcdef", {{1, 1, "Y"}, {0, 5, "X"}},
       "!Overlapping replacements detected; refine pattern to avoid ambiguous edits"},
      {"past the end", "abc", {{2, 5, "z"}}, "!Computed edit range is out of bounds"},
      {"bad text", "abc", {{1, 1, std::string("\xff")}},
       "!Replacement text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"no edits", "same", {}, "same"},
  };
  for (auto& c : cases) {
    auto got = apply_text_edits(c.source, c.edits);
    // A leading "!" marks an expected failure; substr(1) drops it before the messages are
    // compared.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}
