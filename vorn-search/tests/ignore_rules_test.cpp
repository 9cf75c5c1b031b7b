#include "vorn-search/ignore_rules.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vorn-search/wildmatch.hpp"

namespace vorn::search {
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

// A pattern read once answers as the pattern read at each match: every
// pattern against every text, under both flag sets. The patterns share
// literal starts and ends with the texts (which a read pattern checks first),
// cross "/" in each way and run past the 63 steps of one bit set.
TEST(WildMatch, ReadOncePatternsAnswerTheSame) {
  std::string long_pattern;
  for (int i = 0; i < 40; ++i) long_pattern += "*a";
  const std::string patterns[] = {
      "", "*", "**", "a", "ab*ab", "ab*", "*ab", "a*b*c", "a?c", "[a-c]x", "[!a-c]*", "x[/]y", "**/x", "**/x/",
      "a/**/b", "a/**", "**/[ab].c", "a**b", "*.o.*", "*.c.[012]*.*", "vmlinux*", "\\*", "a\\", "a[bc",
      "src/**/*.rs", "**/*.rs", "*/*", "?/?", long_pattern, long_pattern + "*b", "**" + long_pattern + "/**"};
  const std::string texts[] = {"", "a", "ab", "aba", "abab", "abcab", "abc", "a/b", "a/x/y/b", "a/b/c", "x", "d/x",
                               "ax", "d/lb.c", "bx", "dx", "x/y", "main.o.cmd", "lib.c.0x.y", "vmlinux.lds", "*",
                               "src/a/b.rs", "src/a/b.ts", "a.rs", "y/x/", std::string(90, 'a'),
                               std::string(90, 'a') + "b", std::string(90, 'a') + "/" + std::string(90, 'a')};
  for (unsigned flags : {kWildEscapes, kWildStarStarAnywhere, kWildNone}) {
    for (const std::string& pattern : patterns) {
      WildPattern read(pattern, flags);
      for (const std::string& text : texts)
        EXPECT_EQ(read.matches(text), wild_match(pattern, text, flags)) << pattern << " / " << text << " / " << flags;
    }
  }
  // Below a directory of 64 steps every pattern is past one bit set and runs
  // over sets of live steps; the answers stay those of the pattern alone.
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "q/";
  for (unsigned flags : {kWildEscapes, kWildStarStarAnywhere, kWildNone}) {
    for (const std::string& pattern : patterns) {
      WildPattern alone(pattern, flags), below(deep + pattern, flags);
      for (const std::string& text : texts)
        EXPECT_EQ(below.matches(deep + text), alone.matches(text)) << pattern << " / " << text << " / " << flags;
    }
  }
  // The table above, read once.
  EXPECT_TRUE(WildPattern("a/**/b", kWildEscapes).matches("a/x/y/b"));
  EXPECT_FALSE(WildPattern("**/x", kWildEscapes).matches("ax"));
  EXPECT_TRUE(WildPattern("a**b", kWildStarStarAnywhere).matches("a/x/b"));
  EXPECT_FALSE(WildPattern("a**b", kWildEscapes).matches("a/x/b"));
  EXPECT_TRUE(WildPattern("ab*ab", kWildEscapes).matches("abab"));
  EXPECT_FALSE(WildPattern("ab*ab", kWildEscapes).matches("aba"));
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
      // Literals and suffixes shorter and longer than four bytes, and names
      // that share their ends but not their starts.
      {"a", "a", false, V::Ignore},
      {"a", "ba", false, V::None},
      {"*.o", "x.o", false, V::Ignore},
      {"*.o", ".o", false, V::Ignore},  // the star takes nothing
      {"*.o", "x.oo", false, V::None},
      {"*.o", "o", false, V::None},
      {"*o", "o", false, V::Ignore},
      {"*.orig", "a.orig", false, V::Ignore},
      {"*.orig", "a.xorig", false, V::None},
      {"*.orig", "orig", false, V::None},
      {"vmlinux", "vmlinux", false, V::Ignore},
      {"vmlinux", "xmlinux", false, V::None},
      {"vmlinux", "vmlinu", false, V::None},
      {"/sub/vmlinux", "sub/vmlinux", false, V::Ignore},
      {"/sub/vmlinux", "sub/xmlinux", false, V::None},
      {"vmlinux*", "vmlinux.lds", false, V::Ignore},
      {"vmlinux*", "avmlinux.lds", false, V::None},
      {"*.c.[012]*.*", "a.c.0x.y", false, V::Ignore},
      {"*.c.[012]*.*", "a.c.3x.y", false, V::None},
  };
  for (const auto& c : cases) {
    IgnoreFile f("/r", c.rules);
    std::string path = std::string("/r/") + c.rel;
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    EXPECT_EQ(f.match(path, name, c.is_dir), c.expected) << c.rules << " / " << c.rel;
  }
}

}  // namespace
}  // namespace vorn::search
