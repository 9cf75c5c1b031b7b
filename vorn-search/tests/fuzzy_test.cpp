/*
 * Checks fuzzy file search from single scores up to the find call over a cached scan. A query is
 * prepared once as a FuzzyQuery, and a candidate gets the score of the first rule that fits, from
 * an equal name down to scattered letters; directories get a little more. The last test writes
 * these rules out as plain code and holds both scoring and ranking to them on a generated list.
 */
#include "vorn-search/fuzzy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vorn-search/tests/tree_fixture.hpp"
#include "base/case_map.hpp"

namespace vorn::search {
namespace {

using testing::TempTree;

// Zero stands for a candidate that was left out as well as for a failed call.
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
  // Scattered letters earn 50 plus a bonus of 40 less 5 for each gap. mxaxixn breaks main three
  // times: 50 + 40 - 15 = 75. m_a_i_n loses its separators first, has no gap and gets 90. In
  // main.rs the two letters between m and n are one gap, 85; the directory min has one too and
  // gets 10 more, 95.
  for (const auto& c : cases) EXPECT_EQ(score_of(c.query, c.path, c.kind), c.expected) << c.query << " / " << c.path;
}

TEST(FuzzyScore, SubsequenceBonusAndNormalization) {
  EXPECT_EQ(normalize_fuzzy_text("A-b.c/d\\e_f g"), "abcdefg");
  EXPECT_EQ(subsequence_bonus(U"abc", "abc"), 40u);
  EXPECT_EQ(subsequence_bonus(U"abc", "axbxc"), 30u);
  // Nine gaps would take 45 from 40. The bonus stops at 1, so a poor match still differs from
  // none.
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
  // txt is inside each name but not at its start, hence 80 throughout, and equal scores fall back
  // to path order. ln/inner.txt shows that links are followed here, and node_modules/n.txt is left
  // out although it would match.
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt:80", "a/b.txt:80", "ln/inner.txt:80", "real/inner.txt:80"}));

  o.query = "   ";
  r = run_fuzzy_find(o, base::AbortToken(), cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->matches.front().path, "a/");
  // A blank query gives each candidate 1, and a directory 10 more; a/ is first by path among the
  // directories.
  EXPECT_EQ(r->matches.front().score, 11u);
  EXPECT_TRUE(r->matches.front().is_directory);

  o.max_results = 1;
  r = run_fuzzy_find(o, base::AbortToken(), cache);
  EXPECT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->total_matches, 8u);  // a, a.txt, a/b.txt, ln, ln/inner.txt, real, real/inner.txt, zeta

  o.max_results.reset();
  // These are not blank, but nothing remains of them once separators are dropped. They must find
  // nothing, unlike the blank query above, which lists everything.
  for (const char* only_separators : {"./", "__"}) {
    o.query = only_separators;
    o.path = t.path("missing-but-never-read");
    EXPECT_FALSE(run_fuzzy_find(o, base::AbortToken(), cache).ok());  // the path is resolved first
    o.path = t.root();
    r = run_fuzzy_find(o, base::AbortToken(), cache);
    EXPECT_TRUE(r.ok() && r->matches.empty() && r->total_matches == 0);
  }
}

// The ranking skips candidates early, scores in parallel pieces and orders
// without building paths; over a list long enough for several pieces it must
// give what scoring each candidate in full and sorting the paths gives.
TEST(FuzzyRank, SameAnswerAsScoringEveryCandidate) {
  const char* parts[] = {"src", "lib", "Main", "ma_in", "net", "ipv4", "tcp.c", "Util", "util-x", "a", "a.b",
                         "\u03c3\u03b1", "\u212Aey", "\u0130x", "MAP.rs", "core", "idx"};
  // A fixed seed, and % instead of a distribution, give the same list on every run and with every
  // standard library, so a failure can be repeated.
  std::mt19937 rng(3);
  ScanList list;
  for (int i = 0; i < 7000; ++i) {
    std::string path;
    int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) path += std::string(d ? "/" : "") + parts[rng() % std::size(parts)];
    path += std::to_string(i % 50 == 0 ? 0 : i);  // now and then the same name in many places
    list.push_back(ScanEntry{std::nullopt, std::nullopt, path, static_cast<uint8_t>(1 + rng() % 3), {}});
  }
  sort_scan_entries(list);
  // Repeated suffixes can yield the same path twice. unique drops only neighbours, hence the sort
  // before it; with each path held once, score and path leave no ties and the expected order is
  // the only one.
  list.erase(std::unique(list.begin(), list.end(),
                         [](const ScanEntry& a, const ScanEntry& b) { return a.rel_path == b.rel_path; }),
             list.end());
  // The ladder, one candidate at a time.
  auto reference = [&](const FuzzyQuery& q) {
    std::vector<FuzzyMatch> out;
    for (const ScanEntry& e : list) {
      if (e.kind == 3) continue;
      bool dir = e.kind == 2;
      std::string_view name = e.rel_path;
      name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
      std::string lname = base::to_lower_full(name);
      uint32_t score = 0;
      // The order of the rules decides, not the highest score: domain.rs holds main and gets 80,
      // though the scattered-letter rule further down would give it 90.
      if (q.lowered.empty()) score = 1;
      else if (lname == q.lowered) score = 120;
      else if (lname.starts_with(q.lowered)) score = 100;
      else if (lname.find(q.lowered) != std::string::npos) score = 80;
      else if (q.lowered.find('/') == std::string::npos) {
        // Without a slash in the query only the name counts: if this fails the score stays 0, and
        // the whole-path rules below are not tried.
        if (auto b = subsequence_bonus(q.compact_chars, normalize_fuzzy_text(name))) score = 50 + *b;
      } else if (base::to_lower_full(e.rel_path).find(q.lowered) != std::string::npos) {
        score = 60;
      } else if (auto b = subsequence_bonus(q.compact_chars, normalize_fuzzy_text(name))) {
        score = 50 + *b;
      } else if (normalize_fuzzy_text(e.rel_path) == q.compact) {
        score = 70;
      } else if (auto b = subsequence_bonus(q.compact_chars, normalize_fuzzy_text(e.rel_path))) {
        score = 30 + *b;
      }
      if (score == 0) continue;
      out.push_back(FuzzyMatch{dir ? e.rel_path + "/" : e.rel_path, dir, dir ? score + 10 : score});
    }
    return out;
  };
  for (const char* query : {"main", "mn", "src/main", "net/ipv4/tcp", "lib/ma", "", "\u03a3\u0391", "k", "KEY",
                            "util", "M.R", "a/b", "i\u0307x", "idx0", "zz", "s/l/m", "core idx"}) {
    FuzzyQuery q = FuzzyQuery::make(query);
    std::vector<FuzzyMatch> expected = reference(q);
    auto scored = score_fuzzy_candidates(list, q, base::AbortToken());
    ASSERT_TRUE(scored.ok());
    ASSERT_EQ(scored->size(), expected.size()) << query;
    // Scoring keeps the order of the list, so both results can be compared index by index before
    // the sort.
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ((*scored)[k].path, expected[k].path) << query;
      EXPECT_EQ((*scored)[k].score, expected[k].score) << query << " " << expected[k].path;
    }
    // Directories are compared with their slash on: a/ comes after a-b here, though the bare a
    // comes before it in a scan.
    std::sort(expected.begin(), expected.end(), [](const FuzzyMatch& a, const FuzzyMatch& b) {
      return a.score != b.score ? a.score > b.score : a.path < b.path;
    });
    auto ranked = rank_fuzzy_candidates(list, q, 150, base::AbortToken());
    ASSERT_TRUE(ranked.ok());
    // The total counts every match, also those beyond the 150 returned.
    EXPECT_EQ(ranked->total_matches, expected.size()) << query;
    ASSERT_EQ(ranked->matches.size(), std::min<size_t>(150, expected.size())) << query;
    for (size_t k = 0; k < ranked->matches.size(); ++k) {
      EXPECT_EQ(ranked->matches[k].path, expected[k].path) << query << " at " << k;
      EXPECT_EQ(ranked->matches[k].is_directory, expected[k].is_directory) << query;
    }
  }
}

}  // namespace
}  // namespace vorn::search
