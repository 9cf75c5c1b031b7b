#include "vorn-search/ignore_rules.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vorn-search/wildmatch.hpp"

namespace vorn::engine {
namespace {

struct WildCase {
  const char* pattern;
  const char* text;
  bool expected;
};

TEST(WildMatch, SeparatorAwareWildcards) {
  const WildCase cases[] = {
      {"*.rs", "a.rs", true},
      {"*.rs", "src/a.rs", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**/x", "ax", false},  // "**/" leaves its directories only after a "/"
      {"**/[ab].c", "d/lb.c", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"x[/]y", "x/y", false},
      {"a**b", "a/b", false},  // not a whole component: a plain star
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wild_match(c.pattern, c.text, kWildEscapes), c.expected) << c.pattern << " / " << c.text;
  EXPECT_TRUE(wild_match("a**b", "a/x/b", kWildStarStarAnywhere));
  EXPECT_TRUE(wild_match("**/*.rs", "src/a/b.rs", kWildStarStarAnywhere));
  EXPECT_FALSE(wild_match("src/**/*.rs", "src/a/b.ts", kWildStarStarAnywhere));
  EXPECT_FALSE(wild_match("a[bc", "ab", 0));
  EXPECT_FALSE(wild_match("a\\", "a", kWildEscapes));
  // Many stars cost one pass over the text, not one try per way to split it.
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  const std::string many_a(200, 'a');
  for (unsigned flags : {kWildEscapes, kWildStarStarAnywhere}) {
    EXPECT_FALSE(wild_match(stars + "*b", many_a, flags));
    EXPECT_TRUE(wild_match(stars + "*", many_a, flags));
    EXPECT_FALSE(wild_match("**" + stars + "**b", many_a + "/" + many_a, flags));
  }
  EXPECT_TRUE(wild_match("\\*", "*", kWildEscapes));
  EXPECT_FALSE(wild_match("\\*", "x", kWildEscapes));
  EXPECT_EQ(wild_unclosed_class("a[bc", 0), 1u);
  EXPECT_EQ(wild_unclosed_class("a[]]", 0), std::string_view::npos);
}

struct IgnoreCase {
  const char* rules;
  const char* rel;
  bool is_dir;
  IgnoreVerdict expected;
};

TEST(IgnoreFile, GitignoreSemantics) {
  using V = IgnoreVerdict;
  const IgnoreCase cases[] = {
      {"*.log", "x.log", false, V::Ignore},
      {"*.log", "deep/x.log", false, V::Ignore},
      {"*.log\n!keep.log", "keep.log", false, V::Keep},
      {"!keep.log\n*.log", "keep.log", false, V::Ignore},  // the last matching line wins
      {"/top", "top", false, V::Ignore},
      {"/top", "sub/top", false, V::None},
      {"doc/*.txt", "doc/a.txt", false, V::Ignore},
      {"doc/*.txt", "doc/x/a.txt", false, V::None},
      {"doc/*.txt", "sub/doc/a.txt", false, V::None},
      {"build/", "build", true, V::Ignore},
      {"build/", "build", false, V::None},
      {"build/", "x/build", true, V::Ignore},
      {"**/foo", "a/b/foo", false, V::Ignore},
      {"a/**/b", "a/x/b", true, V::Ignore},
      {"# comment\n\n  \n", "# comment", false, V::None},
      {"\\#hash", "#hash", false, V::Ignore},
      {"\\!bang", "!bang", false, V::Ignore},
      {"trail   ", "trail", false, V::Ignore},
      {"trail\\ ", "trail ", false, V::Ignore},
      {"crlf\r\n", "crlf", false, V::Ignore},
      {"*", "anything", true, V::Ignore},
  };
  for (const auto& c : cases) {
    IgnoreFile f("/r", c.rules);
    std::string path = std::string("/r/") + c.rel;
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    EXPECT_EQ(f.match(path, name, c.is_dir), c.expected) << c.rules << " / " << c.rel;
  }
}

}  // namespace
}  // namespace vorn::engine
