#include "vorn-search/fuzzy.hpp"

#include <gtest/gtest.h>

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::engine {
namespace {

using testing::TempTree;

uint32_t score_of(std::string_view query, std::string rel_path, uint8_t kind = 1) {
  ScanList list{ScanEntry{std::nullopt, std::nullopt, std::move(rel_path), kind, {}}};
  auto r = score_fuzzy_candidates(list, FuzzyQuery::make(query), base::AbortToken());
  return r.ok() && !r->empty() ? r->front().score : 0;
}

TEST(FuzzyScore, Ladder) {
  struct Case {
    const char* query;
    const char* path;
    uint8_t kind;
    uint32_t expected;
  } cases[] = {
      {"  Main.RS ", "src/main.rs", 1, 120},
      {"main.rs", "lib/MAIN.rs", 1, 120},
      {"main", "main.rs", 1, 100},
      {"main", "domain.rs", 1, 80},
      {"main", "m_a_i_n.txt", 1, 90},
      {"main", "mxaxixn", 1, 75},
      {"mn", "main.rs", 1, 85},
      {"mn", "min", 2, 95},
      {"src/main", "src/main.rs", 1, 60},
      {"src/main", "source/main.rs", 1, 60},
      {"a/b", "a_b", 1, 90},     // the name alone holds the compact query
      {"ab/cd", "x/ab/c_d", 1, 70},  // normalized path equals the compact query
      {"zz", "main.rs", 1, 0},
      {"x", "link", 3, 0},       // links never rank
      {"ΣΑ", "σα.txt", 1, 100},  // full Unicode lower-casing
  };
  for (const auto& c : cases) EXPECT_EQ(score_of(c.query, c.path, c.kind), c.expected) << c.query << " / " << c.path;
}

TEST(FuzzyScore, SubsequenceBonusAndNormalization) {
  EXPECT_EQ(normalize_fuzzy_text("A-b.c/d\\e_f g"), "abcdefg");
  EXPECT_EQ(subsequence_bonus(U"abc", "abc"), 40u);
  EXPECT_EQ(subsequence_bonus(U"abc", "axbxc"), 30u);
  EXPECT_EQ(subsequence_bonus(U"abcdefghij", "axbxcxdxexfxgxhxixj"), 1u);
  EXPECT_EQ(subsequence_bonus(U"abc", "acb"), std::nullopt);
  EXPECT_EQ(subsequence_bonus(U"a", ""), std::nullopt);
}

TEST(FuzzyFind, OrderLimitsAndShortCuts) {
  TempTree t;
  t.file("a.txt");
  t.file("a/b.txt");
  t.file("zeta");
  t.file("node_modules/n.txt");
  t.file("real/inner.txt");
  t.link("ln", "real");
  FsScanCache cache{ScanCacheSettings{}};
  FuzzyFindOptions o;
  o.path = t.root();
  o.query = "txt";
  auto r = run_fuzzy_find(o, base::AbortToken(), cache);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> got;
  for (const auto& m : r->matches) got.push_back(m.path + ":" + std::to_string(m.score));
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt:80", "a/b.txt:80", "ln/inner.txt:80", "real/inner.txt:80"}));

  o.query = "   ";
  r = run_fuzzy_find(o, base::AbortToken(), cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->matches.front().path, "a/");
  EXPECT_EQ(r->matches.front().score, 11u);
  EXPECT_TRUE(r->matches.front().is_directory);

  o.max_results = 1;
  r = run_fuzzy_find(o, base::AbortToken(), cache);
  EXPECT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->total_matches, 8u);  // a, a.txt, a/b.txt, ln, ln/inner.txt, real, real/inner.txt, zeta

  o.max_results.reset();
  for (const char* only_separators : {"./", "__"}) {
    o.query = only_separators;
    o.path = t.path("missing-but-never-read");
    EXPECT_FALSE(run_fuzzy_find(o, base::AbortToken(), cache).ok());  // the path is resolved first
    o.path = t.root();
    r = run_fuzzy_find(o, base::AbortToken(), cache);
    EXPECT_TRUE(r.ok() && r->matches.empty() && r->total_matches == 0);
  }
}

}  // namespace
}  // namespace vorn::engine
