#include "vorn-term/nearest_colour.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace vorn::term {
namespace {

using Colour = std::array<float, 3>;

// What the search must agree with: the first colour at the least distance.
size_t plain_nearest(const std::vector<Colour>& colours, float x, float y, float z) {
  size_t best = 0;
  float least = std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < colours.size(); ++k) {
    float dr = x - colours[k][0], dg = y - colours[k][1], db = z - colours[k][2];
    float d = dr * dr + dg * dg + db * db;
    if (d < least) least = d, best = k;
  }
  return best;
}

// Palettes of every size up to 256 and of both kinds the encoder uses (whole
// numbers, and means with fractions), with repeated colours and repeated first
// channels so that ties are common; queries near and far, with and without a
// hint, which must never change the answer.
TEST(NearestColour, AgreesWithAPlainLoopTiesIncluded) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = trial < 256 ? size_t(trial) + 1 : 1 + rng() % 256;
    const bool whole = trial % 2 == 0;
    const int levels = trial % 3 == 0 ? 4 : 256;  // few levels: many equal distances
    auto channel = [&] {
      float v = float(int(rng() % levels) * (255 / (levels - 1)));
      return whole ? v : v + float(rng() % 1000) / 1000.0f;
    };
    std::vector<Colour> colours(n);
    for (auto& c : colours) c = {channel(), channel(), channel()};
    if (n > 2) colours[n - 1] = colours[rng() % (n - 1)];  // an exact duplicate
    NearestColour near;
    near.assign(colours, [](const Colour& c) { return c; });
    for (int q = 0; q < 200; ++q) {
      float x = channel(), y = channel(), z = channel();
      if (q % 10 == 0) x = -40.0f, z = 300.0f;  // beyond every colour
      const size_t want = plain_nearest(colours, x, y, z);
      ASSERT_EQ(near.find(x, y, z), want) << "trial " << trial << " query " << q;
      ASSERT_EQ(near.find(x, y, z, rng() % n), want) << "trial " << trial << " query " << q;
    }
  }
  NearestColour none;
  none.assign(std::vector<Colour>{}, [](const Colour& c) { return c; });
  EXPECT_EQ(none.find(1, 2, 3), 0u);
}

}  // namespace
}  // namespace vorn::term
