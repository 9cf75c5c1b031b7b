#include "tolv-core/indexed_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tolv;

namespace {

using Model = std::map<uint64_t, std::string>;

std::vector<std::pair<uint64_t, std::string>> contents(const IndexedArray& a) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [index, text] : a) out.emplace_back(index, text);
  return out;
}

std::vector<std::pair<uint64_t, std::string>> contents(const Model& m) { return {m.begin(), m.end()}; }

// Everything a reader can ask, compared with an ordered map holding the
// same elements.
void expect_same(const IndexedArray& a, const Model& m, const std::vector<uint64_t>& probes) {
  ASSERT_EQ(contents(a), contents(m));
  ASSERT_EQ(a.size(), m.size());
  ASSERT_EQ(a.empty(), m.empty());
  if (!m.empty()) {
    ASSERT_EQ(a.last_index(), m.rbegin()->first);
  }
  for (uint64_t p : probes) {
    auto it = m.find(p);
    const std::string* found = a.find(p);
    ASSERT_EQ(found != nullptr, it != m.end()) << p;
    if (found) {
      ASSERT_EQ(*found, it->second) << p;
    }
    auto lb = a.lower_bound(p);
    auto mlb = m.lower_bound(p);
    ASSERT_EQ(lb == a.end(), mlb == m.end()) << p;
    if (mlb != m.end()) {
      ASSERT_EQ(lb.index(), mlb->first) << p;
    }
  }
}

}  // namespace

// Random stores, appends and removals over indices that are small, just past
// the end, far past it, or at the very top of the range, checked step by
// step against an ordered map: the order, the holes and the last index must
// match whichever way the elements are held.
TEST(IndexedArray, MatchesAnOrderedMapUnderMixedOperations) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    IndexedArray a;
    Model m;
    auto pick_index = [&]() -> uint64_t {
      const uint64_t end = m.empty() ? 0 : m.rbegin()->first + 1;
      switch (rng() % 8) {
        case 0: return rng() % 64;
        case 1: return rng() % 4096;
        case 2: return end + rng() % 40;
        case 3: return end + 100000 + rng() % 1000;
        case 4: return uint64_t(INT64_MAX) - rng() % 3;
        case 5: return m.empty() ? 0 : std::next(m.begin(), long(rng() % m.size()))->first;
        case 6: return end == 0 ? 0 : end - 1;
        default: return rng() % (end + 1);
      }
    };
    for (int step = 0; step < 6000; ++step) {
      const uint64_t index = pick_index();
      const std::string text = std::to_string(step);
      const unsigned op = unsigned(rng() % 10);
      if (op < 4) {
        a.set(index, text);
        m[index] = text;
      } else if (op < 6) {
        if (m.empty() || m.rbegin()->first < uint64_t(INT64_MAX) - 8) {
          const uint64_t next = m.empty() ? 0 : m.rbegin()->first + 1;
          a.push_back(text);
          m[next] = text;
        }
      } else if (op < 9) {
        ASSERT_EQ(a.erase(index), m.erase(index) > 0) << "seed " << seed << " step " << step;
      } else {
        a[index] += "+";
        m[index] += "+";
      }
      if (step % 50 == 0 || m.size() < 20) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        expect_same(a, m, {0, 1, index, index + 1, index ? index - 1 : 0, uint64_t(INT64_MAX), 5000, 100000});
      }
    }
    expect_same(a, m, {});
    IndexedArray copy = a;
    EXPECT_TRUE(copy == a);
    a.clear();
    expect_same(a, {}, {0, 7});
  }
}

// Runs of appends, holes punched into them, and removals from the end:
// emptying most of a long run and filling it again keeps every element.
TEST(IndexedArray, DenseRunsThinnedAndRefilled) {
  IndexedArray a;
  Model m;
  for (uint64_t i = 0; i < 5000; ++i) {
    a.push_back("v" + std::to_string(i));
    m[i] = "v" + std::to_string(i);
  }
  for (uint64_t i = 0; i < 5000; ++i)
    if (i % 97) {
      a.erase(i);
      m.erase(i);
    }
  expect_same(a, m, {0, 97, 98, 4947, 4999});
  for (uint64_t i = 4999; i > 10; i -= 3) {
    a.set(i, "again");
    m[i] = "again";
  }
  expect_same(a, m, {0, 11, 14, 4999});
  while (m.size() > 3) {
    ASSERT_TRUE(a.erase(a.last_index()));
    m.erase(std::prev(m.end()));
  }
  expect_same(a, m, {0, 1, 2, 97});
  a.push_back("tail");
  m[std::prev(m.end())->first + 1] = "tail";
  expect_same(a, m, {});
}

// One element at the top of the range, then a few low ones: the low ones
// fill in before it, and nothing in between exists.
TEST(IndexedArray, TopIndexBesideLowOnes) {
  IndexedArray a{{uint64_t(INT64_MAX), "top"}};
  a.set(2, "two");
  a.push_back("past");  // past the top, as bash's arithmetic wraps there
  a.set(0, "zero");
  EXPECT_EQ(contents(a), (std::vector<std::pair<uint64_t, std::string>>{
                             {0, "zero"}, {2, "two"}, {uint64_t(INT64_MAX), "top"}, {uint64_t(INT64_MAX) + 1, "past"}}));
  EXPECT_EQ(a.find(1), nullptr);
  EXPECT_EQ(a.find(uint64_t(INT64_MAX) - 1), nullptr);
  EXPECT_EQ(a.lower_bound(3).index(), uint64_t(INT64_MAX));
  EXPECT_TRUE(a.erase(uint64_t(INT64_MAX) + 1));
  EXPECT_EQ(a.last_index(), uint64_t(INT64_MAX));
  EXPECT_EQ(a.size(), 3u);
}
