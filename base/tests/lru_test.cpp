#include "base/lru.hpp"

#include <gtest/gtest.h>

#include <string>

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
  c.put("d", 4);
  EXPECT_EQ(c.peek("c"), nullptr);
  EXPECT_EQ(*c.peek("a"), 10);
  EXPECT_TRUE(c.erase("a"));
  EXPECT_FALSE(c.erase("a"));
  EXPECT_EQ(c.size(), 1u);
}
