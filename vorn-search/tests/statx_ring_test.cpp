/*
 * Checks the file metadata that StatxRing fetches in batches. One test hands a batch to the ring
 * and compares each answer with a direct statx call on the same name and flags. The other goes
 * through run_list_workspace on a wide directory, where sizes derived from the file names show
 * whether each entry got its own answer. Only the first needs a ring and is skipped without one.
 */
#include "vorn-search/statx_ring.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vorn-search/list_workspace.hpp"
#include "vorn-search/walker.hpp"

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::TempTree;

// Answers through the ring are those of statx called alone, failures included.
TEST(StatxRing, AnswersAsStatxDoes) {
  auto ring = StatxRing::make(8);
  if (!ring) GTEST_SKIP() << "no submission ring here (or VORN_WALK_RING=0)";
  TempTree t;
  t.file("f", "12345");
  t.dir("d");
  t.link("ln", "f");
  int dir = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int nofollow = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  // "ln" is asked twice: with nofollow the answer describes the link itself, without it the 5-byte
  // file behind it. "missing" puts a failure in the same batch as successes.
  std::vector<StatxRing::Request> asked = {
      {"f", nofollow}, {"d", nofollow}, {"ln", nofollow}, {"ln", AT_NO_AUTOMOUNT}, {"missing", nofollow}};
  for (int round = 0; round < 2; ++round) {  // the ring serves batch after batch
    ASSERT_TRUE(ring->run(dir, asked.data(), asked.size(), kWalkStatxMask));
    for (size_t i = 0; i < asked.size(); ++i) {
      struct statx want;
      int rc = ::statx(dir, asked[i].name, asked[i].flags, kWalkStatxMask, &want);
      SCOPED_TRACE(asked[i].name);
      EXPECT_EQ(ring->error(i), rc == 0 ? 0 : errno);
      // A failed statx leaves `want` unfilled, so only the error is compared.
      if (rc != 0) continue;
      const struct statx& got = ring->result(i);
      EXPECT_EQ(got.stx_mode, want.stx_mode);
      EXPECT_EQ(got.stx_size, want.stx_size);
      EXPECT_EQ(got.stx_mtime.tv_sec, want.stx_mtime.tv_sec);
      EXPECT_EQ(got.stx_mtime.tv_nsec, want.stx_mtime.tv_nsec);
    }
  }
  ::close(dir);
}

// A directory wider than one batch, listed with every size and time, with or
// without the ring (the suite runs once more with VORN_WALK_RING=0).
TEST(StatxRing, WideDirectoryListedWhole) {
  TempTree t;
  constexpr int kFiles = 700;
  // Sizes run from 0 to 36 and start over, so neighbouring files differ and a swapped answer shows
  // up: f40 holds 3 bytes, f41 holds 4.
  for (int i = 0; i < kFiles; ++i) t.file("w/f" + std::to_string(i), std::string(static_cast<size_t>(i % 37), 'x'));
  t.link("w/zlink", "f1");
  ListWorkspaceOptions o;
  o.path = t.root();
  o.max_depth = 3;
  auto r = run_list_workspace(o, base::AbortToken());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The 700 files plus "w" itself and the link.
  ASSERT_EQ(r.value().entries.size(), size_t{kFiles + 2});
  for (size_t i = 0; i < r.value().entries.size(); ++i) {
    GlobMatch e = r.value().entries.at(i);
    SCOPED_TRACE(e.path);
    EXPECT_TRUE(e.mtime);
    if (e.path == "w") {
      EXPECT_EQ(e.file_type, FileType::Dir);
    } else if (e.path == "w/zlink") {
      EXPECT_EQ(e.file_type, FileType::Symlink);
      EXPECT_FALSE(e.size);
    } else {
      ASSERT_EQ(e.file_type, FileType::File);
      // Dropping "w/f" leaves the file's number: "w/f40" gives 40, and 40 % 37 is 3.
      EXPECT_EQ(e.size, static_cast<double>(std::stoi(e.path.substr(3)) % 37));
    }
  }
}

}  // namespace
}  // namespace vorn::search
