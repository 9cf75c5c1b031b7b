#pragma once
// The nearest of up to a few hundred colours to a point, found the way a plain
// loop over them finds it (the first at the least distance), with far fewer
// distances computed. The sixel encoder maps cells and pixels with it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::term {

// Colours ordered by their first channel, in blocks of four, for the
// nearest-colour search.
class NearestColour {
  static constexpr size_t kLanes = 4;
  // A hint whose reach takes in more neighbours than this is searched for
  // along the first channel instead.
  static constexpr size_t kNeighbours = 48;

 public:
  template <class Colours, class Get>
  void assign(const Colours& colours, Get get) {
    n_ = colours.size();
    std::vector<uint32_t> order(n_);
    for (size_t k = 0; k < n_; ++k) order[k] = uint32_t(k);
    std::vector<std::array<float, 3>> cs(n_);
    for (size_t k = 0; k < n_; ++k) cs[k] = get(colours[k]);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return cs[a][0] < cs[b][0]; });
    // The last block is filled out with far-away colours: their distance is
    // infinite, never below a real one, and they sort last.
    const size_t padded = (n_ + kLanes - 1) / kLanes * kLanes;
    constexpr float kFar = std::numeric_limits<float>::max();
    r_.assign(padded, kFar), g_.assign(padded, kFar), b_.assign(padded, kFar);
    index_.assign(padded, UINT32_MAX), at_.resize(n_);
    for (size_t i = 0; i < n_; ++i) {
      const auto& c = cs[order[i]];
      r_[i] = c[0], g_[i] = c[1], b_[i] = c[2], index_[i] = order[i];
      at_[order[i]] = uint32_t(i);
    }
    // Every colour's list of the colours nearest to it (itself included),
    // nearest first, ties by index: as many as a search from it may look at.
    m_ = std::min(n_, kNeighbours + 1);
    blocks_ = (m_ + kLanes - 1) / kLanes;
    near_.assign(n_ * blocks_, Block{{kFar, kFar, kFar, kFar}, {kFar, kFar, kFar, kFar}, {kFar, kFar, kFar, kFar},
                                     {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}});
    reach_.resize(n_ * m_);
    std::vector<uint64_t> keys(n_);
    for (size_t h = 0; h < n_; ++h) {
      for (size_t k = 0; k < n_; ++k) {
        double dr = double(cs[h][0]) - cs[k][0], dg = double(cs[h][1]) - cs[k][1], db = double(cs[h][2]) - cs[k][2];
        // Non-negative floats order as their bit patterns do.
        float d = float(std::sqrt(dr * dr + dg * dg + db * db));
        uint32_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        keys[k] = uint64_t(bits) << 32 | k;
      }
      std::partial_sort(keys.begin(), keys.begin() + std::ptrdiff_t(m_), keys.end());
      for (size_t j = 0; j < m_; ++j) {
        const uint32_t k = uint32_t(keys[j]), bits = uint32_t(keys[j] >> 32);
        std::memcpy(&reach_[h * m_ + j], &bits, sizeof bits);
        Block& block = near_[h * blocks_ + j / kLanes];
        block.r[j % kLanes] = cs[k][0], block.g[j % kLanes] = cs[k][1], block.b[j % kLanes] = cs[k][2];
        block.index[j % kLanes] = k;
      }
    }
  }

  // The index of the first colour at the least squared distance from
  // (x, y, z), each distance summed in float as dr*dr + dg*dg + db*db: the
  // answer a plain loop over all the colours gives. The search spreads out
  // from x along the first channel, a block at a time, and stops on each side
  // at a block whose nearest dr*dr is beyond the best distance: a whole sum
  // is at least its dr*dr (rounding keeps order), so no colour further out
  // can reach or tie the best. A likely answer (`hint`, a colour index)
  // narrows the search to the hint's nearest neighbours (see below), or,
  // when too many of them are in reach, is tried first.
  size_t find(float x, float y, float z, size_t hint = SIZE_MAX) const {
    if (n_ == 0) return 0;
    float best_d = std::numeric_limits<float>::infinity();
    uint32_t best = UINT32_MAX;
    auto consider = [&](size_t i) {
      float dr = x - r_[i], dg = y - g_[i], db = z - b_[i];
      float d = dr * dr + dg * dg + db * db;
      if (d < best_d || (d == best_d && index_[i] < best)) best_d = d, best = index_[i];
    };
    if (hint < n_) {
      // With a hint h at distance d from the point, every colour at least as
      // near as h lies within 2d of h (the triangle inequality), so only h's
      // nearest neighbours out to 2d can be the answer. The reach is widened
      // far past the rounding of the float sums: a colour beyond it is
      // further from the point than h by much more than that rounding, so its
      // float distance cannot reach or tie h's either.
      const size_t own = at_[hint];
      float dr = x - r_[own], dg = y - g_[own], db = z - b_[own];
      const double reach = 2.002 * std::sqrt(double(dr * dr + dg * dg + db * db)) + 1e-3;
      const float* far = &reach_[hint * m_];
      if (n_ <= kNeighbours || double(far[kNeighbours]) > reach) {
        // A block at a time, while its first colour is within reach (the
        // rest of a block, further out, is looked at needlessly but harmlessly).
        const Block* row = &near_[hint * blocks_];
        for (size_t j = 0; j < blocks_ && double(far[j * kLanes]) <= reach; ++j) {
          const Block& c = row[j];
          float d[kLanes];
#if defined(__SSE2__)
          __m128 er = _mm_sub_ps(_mm_set1_ps(x), _mm_loadu_ps(c.r));
          __m128 eg = _mm_sub_ps(_mm_set1_ps(y), _mm_loadu_ps(c.g));
          __m128 eb = _mm_sub_ps(_mm_set1_ps(z), _mm_loadu_ps(c.b));
          __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(eg, eg)), _mm_mul_ps(eb, eb));
          if (_mm_movemask_ps(_mm_cmple_ps(sum, _mm_set1_ps(best_d))) == 0) continue;
          _mm_storeu_ps(d, sum);
#else
          for (size_t k = 0; k < kLanes; ++k) {
            float er = x - c.r[k], eg = y - c.g[k], eb = z - c.b[k];
            d[k] = er * er + eg * eg + eb * eb;
          }
#endif
          for (size_t k = 0; k < kLanes; ++k)
            if (d[k] < best_d || (d[k] == best_d && c.index[k] < best)) best_d = d[k], best = c.index[k];
        }
        return best;
      }
      consider(own);
    }
    auto block = [&](size_t first) {
      float d[kLanes];
#if defined(__SSE2__)
      __m128 dr = _mm_sub_ps(_mm_set1_ps(x), _mm_loadu_ps(&r_[first]));
      __m128 dg = _mm_sub_ps(_mm_set1_ps(y), _mm_loadu_ps(&g_[first]));
      __m128 db = _mm_sub_ps(_mm_set1_ps(z), _mm_loadu_ps(&b_[first]));
      __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
      if (_mm_movemask_ps(_mm_cmple_ps(sum, _mm_set1_ps(best_d))) == 0) return;
      _mm_storeu_ps(d, sum);
#else
      for (size_t k = 0; k < kLanes; ++k) {
        size_t i = first + k;
        float dr = x - r_[i], dg = y - g_[i], db = z - b_[i];
        d[k] = dr * dr + dg * dg + db * db;
      }
#endif
      for (size_t k = 0; k < kLanes; ++k) {
        size_t i = first + k;
        if (d[k] < best_d || (d[k] == best_d && index_[i] < best)) best_d = d[k], best = index_[i];
      }
    };
    const size_t blocks = r_.size() / kLanes;
    const size_t at = size_t(std::lower_bound(r_.begin(), r_.begin() + n_, x) - r_.begin());
    size_t up = std::min(at / kLanes, blocks - 1);  // the next block up, then down
    size_t down = up;
    bool going_up = true, going_down = down > 0;
    while (going_up || going_down) {
      if (going_up) {
        // Every first channel of the block is at least its first one.
        float dr = r_[up * kLanes] < x ? 0.0f : x - r_[up * kLanes];
        if (dr * dr > best_d) {
          going_up = false;
        } else {
          block(up * kLanes);
          going_up = ++up < blocks;
        }
      }
      if (going_down) {
        // Below the start every first channel is below x, at most the last one.
        float dr = x - r_[down * kLanes - 1];
        if (dr * dr > best_d) {
          going_down = false;
        } else {
          block((down - 1) * kLanes);
          going_down = --down > 0;
        }
      }
    }
    return best;
  }

 private:
  size_t n_ = 0;
  size_t m_ = 0;  // neighbours listed for each colour
  std::vector<float> r_, g_, b_;
  std::vector<uint32_t> index_;  // colour index at each place
  std::vector<uint32_t> at_;     // place of each colour index
  struct Block {
    float r[kLanes], g[kLanes], b[kLanes];
    uint32_t index[kLanes];
  };
  // Row h holds the m colours nearest to colour h, nearest first, in blocks
  // of four (the last filled out with far-away colours, as above), and
  // reach_ their distances from it.
  std::vector<Block> near_;
  size_t blocks_ = 0;  // blocks a row
  std::vector<float> reach_;
};

}  // namespace vorn::term
