#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-shell/capture_buffer.hpp"

namespace vorn::shell {
namespace {

std::string capture_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Text written by append and straight at end() reads back whole, across the
// growth of the mapping (which moves it) and from a mapping an earlier
// capture left in the pool.
TEST(CaptureBuffer, TextSurvivesGrowthAndReuse) {
  struct Case {
    size_t piece;
    size_t total;
  };
  const std::vector<Case> cases = {{1, 100}, {4095, 3 << 20}, {65536, 5 << 20}, {(1 << 20) + 3, 9 << 20}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      std::string expected = capture_pattern(c.total);
      CaptureBuffer buffer;
      bool direct = false;
      for (size_t at = 0; at < c.total; at += c.piece, direct = !direct) {
        std::string_view piece = std::string_view(expected).substr(at, c.piece);
        if (direct) {
          ASSERT_TRUE(buffer.make_room(piece.size()));
          ASSERT_GE(buffer.room(), piece.size());
          piece.copy(buffer.end(), piece.size());
          buffer.extend(piece.size());
        } else {
          ASSERT_TRUE(buffer.append(piece));
        }
      }
      ASSERT_EQ(buffer.size(), c.total);
      EXPECT_TRUE(buffer.view() == expected) << c.piece << " " << c.total;
      CaptureBuffer moved = std::move(buffer);
      EXPECT_EQ(buffer.size(), 0u);
      EXPECT_TRUE(moved.view() == expected);
      ASSERT_TRUE(moved.assign("short"));
      EXPECT_EQ(moved.view(), "short");
    }
  }
}

// The pool never holds more than its bounds, cuts a large mapping back when
// it comes in, hands the newest mapping out first and empties on demand.
TEST(CaptureBuffer, PoolStaysWithinItsBounds) {
  clear_capture_pool();
  std::vector<CaptureBuffer> buffers(kCapturePoolMappings + 3);
  for (size_t i = 0; i < buffers.size(); ++i) {
    std::string text = capture_pattern(i == 0 ? kCaptureKeepBytes + (3 << 20) : (2 << 20));
    ASSERT_TRUE(buffers[i].append(text));
  }
  const char* last = buffers.back().data();
  for (auto& b : buffers) {
    b.release();
    CapturePoolStats stats = capture_pool_stats();
    EXPECT_LE(stats.mappings, kCapturePoolMappings);
    EXPECT_LE(stats.filled, kCapturePoolBytes);
  }
  if (capture_pool_stats().mappings > 0) {
    // Taken back: the most recent mapping, its pages still in place.
    CaptureBuffer again;
    ASSERT_TRUE(again.append("x"));
    EXPECT_EQ(again.data(), last);
    EXPECT_EQ(again.view(), "x");
  }
  clear_capture_pool();
  EXPECT_EQ(capture_pool_stats().mappings, 0u);
  EXPECT_EQ(capture_pool_stats().filled, 0u);
}

// A mapping made ready ahead for the next capture: one at a time, none for a small capture or
// while a mapping as large waits already, and a capture that takes it while its pages are still
// being asked for keeps every byte it writes.
TEST(CaptureBuffer, MappingMadeReadyAheadServesTheNextCapture) {
  clear_capture_pool();
  const size_t size = 9 << 20;
  CaptureBuffer held;
  ASSERT_TRUE(held.append(capture_pattern(size)));
  warm_capture_pool(held.mapped(), 64 << 10);
  EXPECT_EQ(capture_pool_stats().mappings, 0u);
  warm_capture_pool(held.mapped(), held.size());
  warm_capture_pool(held.mapped(), held.size());
  // None is made while the machine is short of memory.
  if (capture_pool_stats().mappings == 0) GTEST_SKIP() << "too little memory available";
  EXPECT_EQ(capture_pool_stats().mappings, 1u);
  EXPECT_LE(capture_pool_stats().filled, kCaptureKeepBytes);
  // The captures stay with their holder, as a run's result keeps its capture.
  std::vector<CaptureBuffer> kept(3);
  for (int round = 0; round < 3; ++round) {
    CaptureBuffer& next = kept[static_cast<size_t>(round)];
    std::string expected = capture_pattern(size + static_cast<size_t>(round) * 4099);
    for (size_t at = 0; at < expected.size(); at += 65536) ASSERT_TRUE(next.append(std::string_view(expected).substr(at, 65536)));
    EXPECT_EQ(capture_pool_stats().mappings, 0u);
    EXPECT_TRUE(next.view() == expected) << round;
    warm_capture_pool(next.mapped(), next.size());
  }
  EXPECT_TRUE(held.view() == capture_pattern(size));
  clear_capture_pool();
  EXPECT_EQ(capture_pool_stats().mappings, 0u);
}

}  // namespace
}  // namespace vorn::shell
