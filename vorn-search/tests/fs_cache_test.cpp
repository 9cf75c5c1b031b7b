/*
 * Exercises the cache of directory scans on small temporary trees: when a stored scan is served,
 * when a new one is made and which calls drop it. A file added after a scan tells the two apart,
 * since a served scan lacks it and a fresh one has it. size() shows what is held, apart from what
 * is served. The trees and caches are local to each test, so no scan passes from one test to the
 * next.
 */
#include "vorn-search/fs_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::TempTree;

ScanCacheSettings settings(uint64_t ttl_ms, uint64_t max_entries = 16) {
  ScanCacheSettings s;
  s.ttl_ms = ttl_ms;
  s.max_entries = max_entries;
  return s;
}

// A failed scan counts as SIZE_MAX, which no expectation here uses, so it cannot pass for an empty
// tree.
size_t count_of(FsScanCache& cache, const std::string& root, ScanFlags flags = {}) {
  auto r = cache.get_or_scan(root, flags, base::AbortToken());
  return r.ok() ? r->entries->size() : SIZE_MAX;
}

TEST(FsScanCache, ServesWithinTheLifetimeAndRescansAfter) {
  TempTree t;
  t.file("a");
  FsScanCache long_lived(settings(3600 * 1000));
  EXPECT_EQ(count_of(long_lived, t.root()), 1u);
  t.file("b");
  auto hit = long_lived.get_or_scan(t.root() + "//", {}, base::AbortToken());  // same canonical root
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->entries->size(), 1u);

  FsScanCache short_lived(settings(5));
  EXPECT_EQ(count_of(short_lived, t.root()), 2u);
  t.file("c");
  // Four times the 5 ms lifetime: the scan stored above has expired by the next call, which must
  // therefore see c.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto fresh = short_lived.get_or_scan(t.root(), {}, base::AbortToken());
  EXPECT_EQ(fresh->entries->size(), 3u);
  EXPECT_EQ(fresh->age_ms, 0u);

  FsScanCache off(settings(0));
  EXPECT_EQ(count_of(off, t.root()), 3u);
  EXPECT_EQ(off.size(), 0u);
  ASSERT_TRUE(off.rescan(t.root(), {}, true, base::AbortToken()).ok());
  EXPECT_EQ(off.size(), 1u);  // stored, but never served with a zero lifetime
}

TEST(FsScanCache, KeyedByEverySwitchIncludingLinks) {
  TempTree t;
  t.file("real/x");
  t.link("ln", "real");
  FsScanCache cache(settings(3600 * 1000));
  ScanFlags plain;
  ScanFlags follow;
  follow.follow_links = true;
  // Unfollowed, the entries are ln, real and real/x. Followed, ln/x joins them and makes 4.
  EXPECT_EQ(count_of(cache, t.root(), plain), 3u);
  EXPECT_EQ(count_of(cache, t.root(), follow), 4u);  // not served the scan that did not follow
  EXPECT_EQ(cache.size(), 2u);
}

TEST(FsScanCache, RescanDropsFailuresStoreNothingAndEvictionKeepsTheLimit) {
  TempTree t;
  t.file("a");
  FsScanCache cache(settings(3600 * 1000, 1));
  EXPECT_EQ(count_of(cache, t.root()), 1u);
  ASSERT_TRUE(cache.rescan(t.root(), {}, false, base::AbortToken()).ok());
  EXPECT_EQ(cache.size(), 0u);  // a bypassing search drops the cached scan of its key

  ScanFlags hidden;
  hidden.include_hidden = true;
  EXPECT_EQ(count_of(cache, t.root()), 1u);
  EXPECT_EQ(count_of(cache, t.root(), hidden), 1u);
  EXPECT_EQ(cache.size(), 1u);  // the older of two went

  // With 0 ms to run, the token has expired once the sleep ends. The rescan fails although storing
  // was asked for, and the scan held under the same key is gone as well.
  auto expired = base::AbortToken::make(0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(cache.rescan(t.root(), hidden, true, expired).ok());
  EXPECT_EQ(cache.size(), 0u);

  FsScanCache none(settings(3600 * 1000, 0));
  EXPECT_EQ(count_of(none, t.root()), 1u);
  EXPECT_EQ(none.size(), 0u);
}

TEST(FsScanCache, InvalidationDropsTheRootAndItsAncestorsOnly) {
  TempTree t;
  t.file("repo/src/main.c");
  t.file("repo/sr/x");
  t.link("alias", "repo");
  FsScanCache cache(settings(3600 * 1000));
  ScanFlags hidden;
  hidden.include_hidden = true;
  // Three roots under two flag sets make six keys. repo/sr is a string prefix of repo/src without
  // being its ancestor, so a comparison that ignored component borders would drop it too.
  for (const char* root : {"repo", "repo/src", "repo/sr"}) {
    count_of(cache, t.path(root));
    count_of(cache, t.path(root), hidden);
  }
  EXPECT_EQ(cache.size(), 6u);
  cache.invalidate(t.path("alias/src/main.c"));  // through a link, by canonical form
  EXPECT_EQ(cache.size(), 2u);                   // repo/sr stays
  // No such file exists, so the path cannot be resolved as a whole; both scans of repo/sr must
  // still go.
  cache.invalidate(t.path("repo/sr/deleted-just-now"));
  EXPECT_EQ(cache.size(), 0u);

  count_of(cache, t.path("repo/src"));
  cache.invalidate(t.path("repo"));  // a scan below the path survives
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace vorn::search
