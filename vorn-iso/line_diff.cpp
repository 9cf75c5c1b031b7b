#include "vorn-iso/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <xxhash.h>

namespace vorn::iso {
namespace {

// The fewest steps a split searches before it may settle for the furthest-reaching point.
constexpr long kMinLimit = 256;

// Marks removed old lines and added new lines of a shortest edit script.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b, const base::AbortToken& token)
      : a_(a), b_(b), token_(token) {
    removed.assign(a.size(), false);
    added.assign(b.size(), false);
    // Past about twice the square root of the sizes (at least 4096) a split
    // takes the furthest-reaching point instead of the exact middle: large
    // rewrites stay near-linear, at the cost of a script that may not be the
    // shortest.
    for (size_t diags = a.size() + b.size() + 3; diags != 0; diags >>= 2) limit_ <<= 1;
    limit_ = std::max<long>(limit_, kMinLimit);
  }

  void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }

  std::vector<bool> removed, added;
  // Whether the token fired: the marks are then unfinished.
  bool aborted() const { return aborted_; }

 private:
  struct Split {
    long x, y;  // a point on a shortest path, relative to (a0, b0)
  };

  void compare(long a0, long a1, long b0, long b1) {
    if (aborted_) return;
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) {
      for (long j = b0; j < b1; ++j) added[j] = true;
      return;
    }
    if (b0 == b1) {
      for (long i = a0; i < a1; ++i) removed[i] = true;
      return;
    }
    // Each split halves the edit distance, so the depth stays logarithmic.
    Split s = middle(a0, a1, b0, b1);
    compare(a0, a0 + s.x, b0, b0 + s.y);
    compare(a0 + s.x, a1, b0 + s.y, b1);
  }

  // Walks forward from the start and backward from the end (the backward
  // walk in mirrored coordinates) until the two furthest-reaching paths meet.
  // Diagonals that leave the box are dropped from the ends of the k range.
  Split middle(long a0, long a1, long b0, long b1) {
    const long n = a1 - a0, m = b1 - b0, delta = n - m;
    const bool front = (delta & 1) != 0;
    const long max_d = (n + m + 1) / 2;
    const long off = max_d + 1, len = 2 * max_d + 3;
    vf_.assign(static_cast<size_t>(len), -1);
    vb_.assign(static_cast<size_t>(len), -1);
    auto vf = [&](long k) -> long& { return vf_[static_cast<size_t>(off + k)]; };
    auto vb = [&](long k) -> long& { return vb_[static_cast<size_t>(off + k)]; };
    vf(1) = 0;
    vb(1) = 0;
    long f_start = 0, f_end = 0, b_start = 0, b_end = 0;
    for (long d = 0; d <= max_d; ++d) {
      // A step costs up to d diagonals: the token is read every 64 of them.
      if ((d & 63) == 63 && token_.fired() != base::AbortReason::None) {
        aborted_ = true;
        return {n, 0};
      }
      for (long k = -d + f_start; k <= d - f_end; k += 2) {
        long x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
        long y = x - k;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf(k) = x;
        if (x > n) {
          f_end += 2;
        } else if (y > m) {
          f_start += 2;
        } else if (front) {
          long kb = delta - k;
          if (kb >= -max_d - 1 && kb <= max_d + 1 && vb(kb) != -1 && x >= n - vb(kb)) return {x, y};
        }
      }
      for (long k = -d + b_start; k <= d - b_end; k += 2) {
        long x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
        long y = x - k;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb(k) = x;
        if (x > n) {
          b_end += 2;
        } else if (y > m) {
          b_start += 2;
        } else if (!front) {
          long kf = delta - k;
          if (kf >= -max_d - 1 && kf <= max_d + 1 && vf(kf) != -1) {
            long fx = vf(kf), fy = fx - kf;
            if (fx >= n - x) return {fx, fy};
          }
        }
      }
      if (d >= limit_) {
        if (auto cut = furthest(n, m, d, f_start, f_end, b_start, b_end, vf, vb)) return *cut;
      }
    }
    return {n, 0};  // unreachable: the paths always meet by max_d
  }

  // The point, forward from the start or backward from the end, that got
  // furthest after `d` steps; none when it would leave a part as large as the
  // whole box.
  template <class VF, class VB>
  std::optional<Split> furthest(long n, long m, long d, long f_start, long f_end, long b_start, long b_end, VF& vf,
                                VB& vb) const {
    // The diagonal of a walk whose point got furthest: (x + y, x), clipped to the box.
    auto best_of = [&](auto& v, long start, long end) {
      long best = -1, best_x = 0;
      for (long k = -d + start; k <= d - end; k += 2) {
        long x = std::min(v(k), n), y = x - k;
        if (y > m) x = m + k, y = m;
        if (x < 0 || y < 0) continue;
        if (x + y > best) best = x + y, best_x = x;
      }
      return std::pair{best, best_x};
    };
    auto [best_f, fx_best] = best_of(vf, f_start, f_end);
    auto [best_b, bx_best] = best_of(vb, b_start, b_end);
    Split s = best_f >= best_b ? Split{fx_best, best_f - fx_best} : Split{n - bx_best, m - (best_b - bx_best)};
    if (s.x + s.y <= 0 || s.x + s.y >= n + m) return std::nullopt;
    return s;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  const base::AbortToken& token_;
  std::vector<long> vf_, vb_;
  long limit_ = 1;
  bool aborted_ = false;
};

// Numbers the distinct lines of both texts: an open-addressing table of 32-bit hashes and
// ids, the text of each id kept once. One hash per line and no allocation per line.
class LineIds {
 public:
  explicit LineIds(size_t lines) {
    size_t cap = 16;
    while (cap < lines + lines / 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, Slot{0, -1});
    texts_.reserve(lines);
  }

  int id(std::string_view line) {
    const uint64_t h = XXH3_64bits(line.data(), line.size());
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = static_cast<size_t>(h) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id < 0) {
        slot = Slot{tag, static_cast<int>(texts_.size())};
        texts_.push_back(line);
        return slot.id;
      }
      if (slot.tag == tag && texts_[static_cast<size_t>(slot.id)] == line) return slot.id;
    }
  }
  size_t size() const { return texts_.size(); }

 private:
  struct Slot {
    uint32_t tag;
    int id;
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
  size_t mask_ = 0;
};

std::string range_text(size_t start, size_t end) {
  size_t count = end - start;
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", count == 0 ? start : start + 1, count);
}

void append_line(std::string& out, char tag, std::string_view line) {
  out.push_back(tag);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

}  // namespace

std::vector<std::string_view> split_lines_keep(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 32 + 1);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t end = j == std::string_view::npos ? text.size() : j + 1;
    lines.push_back(text.substr(i, end - i));
    i = end;
  }
  return lines;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_label,
                         std::string_view new_label, int context, const base::AbortToken& token) {
  auto a_lines = split_lines_keep(old_text);
  auto b_lines = split_lines_keep(new_text);
  LineIds ids(a_lines.size() + b_lines.size());
  std::vector<int> a, b;
  a.reserve(a_lines.size());
  b.reserve(b_lines.size());
  for (auto l : a_lines) a.push_back(ids.id(l));
  for (auto l : b_lines) b.push_back(ids.id(l));

  // A line found on one side only can never pair up: it is marked at once and
  // left out of the search, so that a rewrite costs no more than reading it.
  std::vector<uint8_t> in_a(ids.size(), 0), in_b(ids.size(), 0);
  for (int id : a) in_a[static_cast<size_t>(id)] = 1;
  for (int id : b) in_b[static_cast<size_t>(id)] = 1;
  std::vector<int> a_kept, b_kept;
  std::vector<size_t> a_at, b_at;
  a_kept.reserve(a.size());
  a_at.reserve(a.size());
  b_kept.reserve(b.size());
  b_at.reserve(b.size());
  for (size_t x = 0; x < a.size(); ++x)
    if (in_b[static_cast<size_t>(a[x])]) a_kept.push_back(a[x]), a_at.push_back(x);
  for (size_t y = 0; y < b.size(); ++y)
    if (in_a[static_cast<size_t>(b[y])]) b_kept.push_back(b[y]), b_at.push_back(y);
  Myers kept(a_kept, b_kept, token);
  kept.run();
  if (kept.aborted()) return {};
  struct Marks {
    std::vector<bool> removed, added;
  } diff;
  diff.removed.assign(a.size(), true);
  diff.added.assign(b.size(), true);
  for (size_t x = 0; x < a_kept.size(); ++x) diff.removed[a_at[x]] = kept.removed[x];
  for (size_t y = 0; y < b_kept.size(); ++y) diff.added[b_at[y]] = kept.added[y];

  // The script as one tag per line: '=' (both advance), '-', '+'; removals of
  // a change come before its additions. A byte a line: the positions in old
  // and new are counted again where a hunk needs them.
  std::vector<char> tags;
  tags.reserve(a.size() + b.size());
  {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (i < a.size() && diff.removed[i]) {
        tags.push_back('-');
        ++i;
      } else if (j < b.size() && diff.added[j]) {
        tags.push_back('+');
        ++j;
      } else {
        tags.push_back('=');
        ++i, ++j;
      }
    }
  }
  // The positions in old and new before tag `to`; hunks ask in increasing order.
  size_t seen = 0, seen_i = 0, seen_j = 0;
  auto seek = [&](size_t to) {
    for (; seen < to; ++seen) {
      if (tags[seen] != '+') ++seen_i;
      if (tags[seen] != '-') ++seen_j;
    }
  };

  std::string out;
  const size_t ctx = static_cast<size_t>(context < 0 ? 0 : context);
  const size_t n = tags.size();
  size_t k = 0;
  while (k < n) {
    while (k < n && tags[k] == '=') ++k;
    if (k == n) break;
    // Extend the hunk while the next change is at most 2*context equal lines away.
    size_t first = k, last = k;
    size_t scan = k;
    for (;;) {
      while (scan < n && tags[scan] != '=') last = scan++;
      size_t gap = 0;
      size_t probe = scan;
      while (probe < n && tags[probe] == '=') ++gap, ++probe;
      if (probe < n && gap <= 2 * ctx) {
        scan = probe;
        continue;
      }
      break;
    }
    size_t begin = first >= ctx ? first - ctx : 0;
    size_t end = std::min(n, last + 1 + ctx);
    seek(begin);
    const size_t old_start = seen_i, new_start = seen_j;
    size_t old_end = old_start, new_end = new_start;
    for (size_t q = begin; q < end; ++q) {
      if (tags[q] != '+') ++old_end;
      if (tags[q] != '-') ++new_end;
    }
    if (out.empty()) out += fmt::format("--- {}\n+++ {}\n", old_label, new_label);
    out += fmt::format("@@ -{} +{} @@\n", range_text(old_start, old_end), range_text(new_start, new_end));
    size_t i = old_start, j = new_start;
    for (size_t q = begin; q < end; ++q) {
      if (tags[q] == '=') {
        append_line(out, ' ', a_lines[i++]);
        ++j;
      } else if (tags[q] == '-') {
        append_line(out, '-', a_lines[i++]);
      } else {
        append_line(out, '+', b_lines[j++]);
      }
    }
    k = end;
  }
  return out;
}

}  // namespace vorn::iso
