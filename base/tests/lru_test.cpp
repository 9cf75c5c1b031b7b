/*
 * Checks that the cache drops the entry unused for longest when full, and that entries can be
 * looked up by views of their keys.
 */
#include "base/lru.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using vorn::base::LruCache;

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  LruCache<std::string, int> c(2);
  c.put("a", 1);
  c.put("b", 2);
  ASSERT_NE(c.get("a"), nullptr);  // a is now newer than b
  c.put("c", 3);
  EXPECT_EQ(c.get("b"), nullptr);
  EXPECT_EQ(*c.get("a"), 1);
  EXPECT_EQ(*c.get("c"), 3);
  c.put("a", 10);  // replacing refreshes too
  // The two gets left a older than c; replacing a moved it ahead, so d pushes out c. Without that
  // refresh a would have gone.
  c.put("d", 4);
  EXPECT_EQ(c.peek("c"), nullptr);
  EXPECT_EQ(*c.peek("a"), 10);
  EXPECT_TRUE(c.erase("a"));
  EXPECT_FALSE(c.erase("a"));
  EXPECT_EQ(c.size(), 1u);
}

TEST(LruCache, LooksUpTextsByViewAndKeepsSettingsApart) {
  using vorn::base::TextKey;
  using vorn::base::TextKeyRef;
  LruCache<std::string, int> texts(4);
  texts.put("echo hi", 1);
  std::string_view view = "echo hi and more";
  EXPECT_EQ(*texts.get(view.substr(0, 7)), 1);
  // The whole view is a different key: a stored text that is merely its prefix does not match.
  EXPECT_EQ(texts.get(view), nullptr);
  EXPECT_TRUE(texts.erase(std::string_view("echo hi")));

  LruCache<TextKey, int> keyed(4);
  keyed.put(TextKey{"a*", 0}, 1);
  keyed.put(TextKey{"a*", 1}, 2);  // the same text under other settings is another entry
  EXPECT_EQ(keyed.size(), 2u);
  EXPECT_EQ(*keyed.get(TextKeyRef{"a*", 0}), 1);
  EXPECT_EQ(*keyed.get(TextKeyRef{"a*", 1}), 2);
  EXPECT_EQ(keyed.get(TextKeyRef{"a*", 2}), nullptr);
}
