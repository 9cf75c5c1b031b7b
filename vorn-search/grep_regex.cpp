#include "vorn-search/grep_regex.hpp"
#include "base/utf8.hpp"
#include "vorn-search/regex_dialect.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <emmintrin.h>
#include <immintrin.h>

namespace vorn::search {
namespace {

using dialect::Atom;
using dialect::Flags;
using dialect::kTooLarge;
using dialect::Translator;
using vorn::base::utf8::append_utf8;

// Compiled-program limit plus the lazy automaton's cache.
constexpr int64_t kRegexMemory = (100LL << 20) + (1000LL << 20);

// One literal every match of a top-level branch holds.
struct BranchLiteral {
  std::string needle;
  std::string folded;
  bool whole = false;  // the branch is this literal and nothing else
};

// Below zero when the bytes of `a` are less likely in text than those of `b`
// (rarest first); runs of one length are compared.
int compare_rarity(std::string_view a, std::string_view b);

// Picks the longest run of literal characters among `atoms` (one top-level
// branch); of runs as long, the one of rarer bytes.
BranchLiteral choose_literal(const std::vector<Atom>& atoms, size_t begin, size_t end, bool anchored) {
  BranchLiteral best;
  std::string run, run_fold;
  bool all_in_one_run = !anchored;
  int runs = 0;
  auto close_run = [&] {
    if (!run.empty()) {
      ++runs;
      if (run.size() > best.needle.size() ||
          (run.size() == best.needle.size() && compare_rarity(run, best.needle) < 0)) {
        best.needle = run;
        best.folded = run_fold;
      }
    }
    run.clear();
    run_fold.clear();
  };
  for (size_t k = begin; k < end; ++k) {
    const Atom& a = atoms[k];
    bool usable = a.literal && a.cp != '\n';
    if (usable && a.ci) {
      // Case-insensitive k and s also match the Kelvin sign and the long s.
      usable = a.cp < 0x80 && a.cp != 'k' && a.cp != 'K' && a.cp != 's' && a.cp != 'S';
    }
    if (!usable) {
      all_in_one_run = false;
      close_run();
      continue;
    }
    std::string bytes;
    append_utf8(bytes, a.cp);
    bool fold = a.ci && ((a.cp >= 'a' && a.cp <= 'z') || (a.cp >= 'A' && a.cp <= 'Z'));
    if (fold) bytes[0] = static_cast<char>(bytes[0] | 0x20);
    run += bytes;
    run_fold.append(bytes.size(), fold ? '\1' : '\0');
    if (a.ends_run) {
      all_in_one_run = false;
      close_run();
    }
  }
  close_run();
  best.whole = all_in_one_run && runs == 1;
  return best;
}

// The literals of the top-level branches, one each; empty when some branch
// has none (it could match without any, so no scan can skip text). `whole`:
// every branch is its literal alone, so a hit decides the match.
std::vector<BranchLiteral> choose_literals(const Translator& t, bool& whole) {
  whole = false;
  std::vector<BranchLiteral> out;
  std::vector<size_t> bounds{0};
  bounds.insert(bounds.end(), t.branch_starts.begin(), t.branch_starts.end());
  bounds.push_back(t.atoms.size());
  bool all_whole = true;
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    BranchLiteral lit = choose_literal(t.atoms, bounds[b], bounds[b + 1], t.text_anchor);
    if (lit.needle.empty()) return {};
    all_whole = all_whole && lit.whole;
    bool repeated = false;
    for (const BranchLiteral& o : out) repeated = repeated || (o.needle == lit.needle && o.folded == lit.folded);
    if (!repeated) out.push_back(std::move(lit));
  }
  if (out.size() > LiteralScan::kMaxLiterals) return {};
  whole = all_whole;
  return out;
}

std::shared_ptr<re2::RE2> compile_re2(const std::string& text, std::string& error) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemory);
  options.set_never_nl(false);
  options.set_dot_nl(false);
  options.set_never_capture(true);
  options.set_case_sensitive(true);
  auto re = std::make_shared<re2::RE2>(text, options);
  if (!re->ok()) {
    error = re->error();
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge) error = kTooLarge;
    return nullptr;
  }
  return re;
}

}  // namespace

// How common each byte is in source trees and text, 0 the rarest and 255 the
// most common (counted over a mix of a kernel tree and npm packages).
static const uint8_t kByteRank[256] = {
      0,  51,   1,   2,   3,   4,   5,   6,  48, 246, 249,   7,  54, 156,   8,   9,
     10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  63,  21,  22,  23,  24,
    255, 167, 212, 192, 164, 166, 186, 183, 229, 231, 226, 173, 238, 221, 216, 207,
    236, 215, 206, 194, 193, 188, 190, 179, 191, 175, 195, 232, 181, 219, 204, 162,
    165, 234, 200, 228, 213, 233, 201, 197, 189, 225, 161, 182, 208, 209, 211, 210,
    214, 170, 218, 222, 224, 196, 187, 180, 184, 174, 163, 177, 178, 176, 157, 252,
    168, 245, 223, 243, 242, 254, 237, 227, 230, 250, 169, 203, 241, 235, 247, 244,
    239, 185, 251, 248, 253, 240, 220, 202, 217, 205, 171, 199, 172, 198, 159,  52,
    153, 133, 141, 129, 146, 126, 114, 122, 123, 111,  92, 103, 138, 113,  83, 119,
     87,  80,  75,  77, 140,  97,  94,  86,  91, 105, 127,  93, 121,  81,  82, 106,
    104, 115,  79,  88, 116,  99,  89, 110, 131,  85,  96,  78,  84, 120, 130, 137,
    124, 136,  90, 107, 108, 135, 100,  98, 150, 142, 139, 134, 145, 143, 102, 144,
     25,  26,  73, 118,  72,  70,  59,  56,  53,  62,  58,  49,  55,  27, 160, 155,
    148, 125,  67,  65,  28,  29,  57,  74, 112,  95,  66,  69,  30,  31,  71,  32,
    149,  76, 132, 109, 152, 158, 154, 151, 147, 128,  61,  64,  68,  60,  50, 117,
    101,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
};

namespace {

int compare_rarity(std::string_view a, std::string_view b) {
  auto ranks = [](std::string_view s) {
    std::vector<uint8_t> r;
    for (char c : s) r.push_back(kByteRank[static_cast<unsigned char>(c)]);
    std::sort(r.begin(), r.end());
    return r;
  };
  const std::vector<uint8_t> ra = ranks(a), rb = ranks(b);
  return ra < rb ? -1 : (rb < ra ? 1 : 0);
}

}  // namespace

struct GrepRegexBuilder {
static base::Result<std::shared_ptr<GrepRegex>> compile_translated(std::string_view pattern, bool ignore_case,
                                                            bool multiline, std::string& error,
                                                            const base::AbortToken& token) {
  Flags base;
  base.i = ignore_case;
  base.m = multiline;
  std::string prefix;
  if (ignore_case) prefix += "(?i)";
  if (multiline) prefix += "(?m)";
  Translator whole(pattern, base, false);
  whole.token = &token;
  if (!whole.run()) {
    error = whole.error;
    return base::fail(error);
  }
  auto regex = std::shared_ptr<GrepRegex>(new GrepRegex());
  regex->can_match_newline_ = whole.can_match_newline;
  auto whole_re = compile_re2(prefix + whole.out, error);
  if (!whole_re) return base::fail(error);
  if (whole.can_match_newline) {
    Translator line(pattern, base, true);
    line.token = &token;
    if (!line.run()) {
      error = line.error;
      return base::fail(error);
    }
    regex->line_ = compile_re2(prefix + line.out, error);
    if (!regex->line_) return base::fail(error);
  }
  regex->whole_ = std::move(whole_re);
  if (!regex->line_) regex->line_ = regex->whole_;

  bool decides = false;
  std::vector<BranchLiteral> literals = choose_literals(whole, decides);
  // Anchors at the text's ends only hold at the searcher's position, which a
  // jump to a literal hit would skip; a line program has none left.
  bool anchors_block = whole.text_anchor && !whole.can_match_newline;
  // A one-byte literal hits too often to pay for the scan unless it decides.
  bool worth = !literals.empty() && std::all_of(literals.begin(), literals.end(), [&](const BranchLiteral& l) {
    return l.needle.size() >= 2 || decides;
  });
  if (!anchors_block && worth) {
    std::vector<LiteralFinder> finders;
    for (BranchLiteral& l : literals) finders.emplace_back(std::move(l.needle), std::move(l.folded));
    regex->prefilter_ = std::make_unique<LiteralScan>(std::move(finders));
    regex->literal_decides_ = decides;
  }
  return regex;
}
};

LiteralFinder::LiteralFinder(std::string needle, std::string folded) : needle_(std::move(needle)) {
  mask_.resize(needle_.size());
  for (size_t k = 0; k < needle_.size(); ++k) mask_[k] = folded[k] ? 0x20 : 0;
  // Scan for the two bytes least likely to occur in text, so that false
  // candidates stay rare. A folded letter counts with both of its cases.
  auto rank = [&](size_t k) -> int {
    unsigned char c = static_cast<unsigned char>(needle_[k]);
    if (!mask_[k]) return kByteRank[c];
    return std::max(kByteRank[c], kByteRank[c & ~0x20u]);
  };
  rare1_ = 0;
  for (size_t k = 1; k < needle_.size(); ++k)
    if (rank(k) < rank(rare1_)) rare1_ = k;
  rare2_ = rare1_;
  for (size_t k = 0; k < needle_.size(); ++k) {
    if (k == rare1_ || needle_[k] == needle_[rare1_]) continue;
    if (rare2_ == rare1_ || rank(k) < rank(rare2_)) rare2_ = k;
  }
  if (rare2_ == rare1_ && needle_.size() > 1) rare2_ = rare1_ == 0 ? needle_.size() - 1 : 0;
}

bool LiteralFinder::equal_at(const char* p) const {
  for (size_t k = 0; k < needle_.size(); ++k) {
    if (static_cast<char>(p[k] | mask_[k]) != needle_[k]) return false;
  }
  return true;
}

namespace {

// Candidate scan over 32 bytes at a time where the processor has AVX2.
__attribute__((target("avx2"))) size_t scan_avx2(const char* data, size_t last, size_t& pos, char t1c, char m1c,
                                                  size_t r1, char t2c, char m2c, size_t r2,
                                                  bool (*equal)(const void*, const char*), const void* self) {
  const __m256i t1 = _mm256_set1_epi8(t1c), m1 = _mm256_set1_epi8(m1c);
  const __m256i t2 = _mm256_set1_epi8(t2c), m2 = _mm256_set1_epi8(m2c);
  while (pos + 32 <= last + 1) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + r1));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + r2));
    __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, m1), t1),
                                  _mm256_cmpeq_epi8(_mm256_or_si256(b, m2), t2));
    unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(eq));
    while (bits) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(bits));
      if (equal(self, data + pos + j)) return pos + j;
      bits &= bits - 1;
    }
    pos += 32;
  }
  return LiteralFinder::npos;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

size_t LiteralFinder::find(const char* data, size_t size) const {
  size_t n = needle_.size();
  if (n == 0) return 0;
  if (size < n) return npos;
  size_t last = size - n;  // last possible start
  size_t pos = 0;
  if (kHaveAvx2) {
    auto equal = [](const void* self, const char* p) { return static_cast<const LiteralFinder*>(self)->equal_at(p); };
    size_t hit = scan_avx2(data, last, pos, needle_[rare1_], mask_[rare1_], rare1_, needle_[rare2_], mask_[rare2_],
                           rare2_, equal, this);
    if (hit != npos) return hit;
  }
  const __m128i t1 = _mm_set1_epi8(needle_[rare1_]);
  const __m128i m1 = _mm_set1_epi8(mask_[rare1_]);
  const __m128i t2 = _mm_set1_epi8(needle_[rare2_]);
  const __m128i m2 = _mm_set1_epi8(mask_[rare2_]);
  while (pos + 16 <= last + 1) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + rare1_));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + rare2_));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), t1), _mm_cmpeq_epi8(_mm_or_si128(b, m2), t2));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (bits) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(bits));
      if (equal_at(data + pos + j)) return pos + j;
      bits &= bits - 1;
    }
    pos += 16;
  }
  for (; pos <= last; ++pos) {
    if (equal_at(data + pos)) return pos;
  }
  return npos;
}

namespace {

// Bit m of the index at bit 4m, for the 256 bytes.
constexpr auto kSpread = [] {
  std::array<uint32_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned m = 0; m < 8; ++m)
      if (v >> m & 1) t[v] |= 1u << (4 * m);
  return t;
}();

// About how often a byte occurs in source text, from its rank: the most
// common (the space) about one byte in seven, each step down the ranks a
// little rarer.
double byte_share(unsigned c) { return 0.15 * std::exp2((static_cast<int>(kByteRank[c]) - 255) / 24.0); }

// The offset, at most `last`, of the `width` bytes of `literals` that occur
// together least often in common text (the same offset in each).
size_t rarest_offset(const LiteralFinder* literals, size_t count, size_t width, size_t last) {
  size_t best = 0;
  double fewest = 0;
  for (size_t offset = 0; offset <= last; ++offset) {
    double candidates = 0;
    for (size_t i = 0; i < count; ++i) {
      double odds = 1;
      for (size_t k = offset; k < offset + width; ++k) {
        const auto c = static_cast<uint8_t>(literals[i].needle()[k]);
        odds *= byte_share(c) + (literals[i].folds_at(k) ? byte_share(c & ~0x20u) : 0.0);
      }
      candidates += odds;
    }
    if (offset == 0 || candidates < fewest) {
      fewest = candidates;
      best = offset;
    }
  }
  return best;
}

size_t rarest_offset(const LiteralFinder& literal, size_t width, size_t last) {
  return rarest_offset(&literal, 1, width, last);
}

// Whether one of the literals with a bit in `which` starts at `at`, within `size` bytes.
inline bool any_literal_at(const LiteralFinder* literals, const char* data, size_t size, size_t at, unsigned which) {
  while (which) {
    const LiteralFinder& l = literals[__builtin_ctz(which)];
    if (at + l.size() <= size && l.equal_at(data + at)) return true;
    which &= which - 1;
  }
  return false;
}

// The packed candidate test, one literal per bit of a byte: for each of
// `Width` bytes of the literals, from `offset` on, a byte's low and high
// halves look up the literals that may hold it there; a position where some
// bit stays set through all of them is a candidate start, checked against
// those literals. Runs blocks while their loads stay within `avail` bytes and
// their starts below `size`; candidates are confirmed within `size`.
template <int Width>
__attribute__((target("avx2"))) size_t packed_scan_avx2(const LiteralScan::Packed& packed,
                                                         const LiteralFinder* literals, const char* data, size_t avail,
                                                         size_t size, size_t& pos) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i lo[Width], hi[Width];
  for (int k = 0; k < Width; ++k) {
    lo[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed.lo[k])));
    hi[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed.hi[k])));
  }
  const size_t offset = packed.offset;
  while (pos + offset + 32 + Width - 1 <= avail && pos < size) {
    __m256i found = _mm256_set1_epi8(-1);
#pragma GCC unroll 4
    for (int k = 0; k < Width; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + offset + k));
      __m256i l = _mm256_shuffle_epi8(lo[k], _mm256_and_si256(v, nibble));
      __m256i h = _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      found = _mm256_and_si256(found, _mm256_and_si256(l, h));
    }
    unsigned bits = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(found, _mm256_setzero_si256())));
    if (bits) {
      alignas(32) uint8_t lanes[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), found);
      do {
        unsigned j = static_cast<unsigned>(__builtin_ctz(bits));
        if (any_literal_at(literals, data, size, pos + j, lanes[j])) return pos + j;
        bits &= bits - 1;
      } while (bits);
    }
    pos += 32;
  }
  return LiteralFinder::npos;
}

template <int Width>
size_t packed_find(const LiteralScan::Packed& packed, const LiteralFinder* literals, const char* data, size_t size) {
  size_t pos = 0;
  size_t hit = packed_scan_avx2<Width>(packed, literals, data, size, size, pos);
  if (hit != LiteralFinder::npos || pos >= size) return hit;
  // The last bytes, too few for a block, go through the same test from a
  // copy padded with zeros (candidates are still confirmed against the text).
  char tail[2 * 32 + LiteralScan::kMaxOffset + LiteralScan::kPackedWidth] = {};
  const size_t rest = size - pos;
  std::memcpy(tail, data + pos, rest);
  size_t at = 0;
  hit = packed_scan_avx2<Width>(packed, literals, tail, sizeof tail, rest, at);
  return hit == LiteralFinder::npos ? hit : pos + hit;
}

constexpr uint32_t kHashFactor = 0x9E3779B1u;

inline uint32_t window_hash(uint32_t window) { return (window * kHashFactor) >> (32 - LiteralScan::kHashBits); }

// The earliest start of a literal whose window, hashed to `h`, lies at `at`.
inline size_t hashed_confirm(const LiteralScan::Hashed& hs, const LiteralFinder* literals, const char* data,
                             size_t size, size_t at, uint32_t h) {
  size_t best = LiteralFinder::npos;
  const uint32_t bin = h >> LiteralScan::kBinShift;
  for (uint32_t k = hs.first[bin]; k < hs.first[bin + 1]; ++k) {
    const uint32_t i = hs.order[k];
    const size_t offset = hs.offsets[i];
    if (offset > at) continue;
    const size_t start = at - offset;
    const LiteralFinder& l = literals[i];
    if (start < best && start + l.size() <= size && l.equal_at(data + start)) best = start;
  }
  return best;
}

inline bool hashed_bit(const LiteralScan::Hashed& hs, uint32_t h) { return (hs.bits[h >> 6] >> (h & 63)) & 1; }

// The window at `at`, which may run past the end of the text (the bytes past
// it count as zeros).
inline uint32_t window_at(const LiteralScan::Hashed& hs, const char* data, size_t size, size_t at) {
  uint32_t w = 0;
  std::memcpy(&w, data + at, std::min<size_t>(4, size - at));
  return (w | static_cast<uint32_t>(hs.fold)) & hs.mask;
}

// The hashed candidate test: each position's window of bytes, hashed, must
// hit a bit that some literal's window set. Returns the first window from
// `pos` on that confirms a literal, and that literal's start in `start`.
size_t hashed_scan(const LiteralScan::Hashed& hs, const LiteralFinder* literals, const char* data, size_t size,
                   size_t pos, size_t& start) {
  // Four windows from one eight-byte load.
  while (pos + 8 <= size) {
    uint64_t v;
    std::memcpy(&v, data + pos, 8);
    v |= hs.fold;
    uint32_t h[4];
    for (int k = 0; k < 4; ++k) h[k] = window_hash(static_cast<uint32_t>(v >> (8 * k)) & hs.mask);
    if (hashed_bit(hs, h[0]) | hashed_bit(hs, h[1]) | hashed_bit(hs, h[2]) | hashed_bit(hs, h[3])) {
      for (int k = 0; k < 4; ++k) {
        if (!hashed_bit(hs, h[k])) continue;
        start = hashed_confirm(hs, literals, data, size, pos + k, h[k]);
        if (start != LiteralFinder::npos) return pos + k;
      }
    }
    pos += 4;
  }
  for (; pos + hs.width <= size; ++pos) {
    const uint32_t h = window_hash(window_at(hs, data, size, pos));
    if (!hashed_bit(hs, h)) continue;
    start = hashed_confirm(hs, literals, data, size, pos, h);
    if (start != LiteralFinder::npos) return pos;
  }
  return LiteralFinder::npos;
}

// The same test for 32 windows at a time: four loads one byte apart hold
// every window, eight to a load, and the bits are gathered.
__attribute__((target("avx2"))) size_t hashed_scan_avx2(const LiteralScan::Hashed& hs, const LiteralFinder* literals,
                                                         const char* data, size_t size, size_t& pos, size_t& start) {
  const __m256i fold = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(hs.fold)));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(hs.mask));
  const __m256i factor = _mm256_set1_epi32(static_cast<int>(kHashFactor));
  const __m256i low5 = _mm256_set1_epi32(31);
  const auto* words = reinterpret_cast<const int*>(hs.bits);
  while (pos + 32 + 3 <= size) {
    __m256i hash[4], bit[4];
    __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + r));
      v = _mm256_and_si256(_mm256_or_si256(v, fold), mask);
      hash[r] = _mm256_srli_epi32(_mm256_mullo_epi32(v, factor), 32 - LiteralScan::kHashBits);
      __m256i word = _mm256_i32gather_epi32(words, _mm256_srli_epi32(hash[r], 5), 4);
      // The hash's bit moved to the top of its lane, where the lane's sign is.
      bit[r] = _mm256_sllv_epi32(word, _mm256_sub_epi32(low5, _mm256_and_si256(hash[r], low5)));
      any = _mm256_or_si256(any, bit[r]);
    }
    if (_mm256_movemask_ps(_mm256_castsi256_ps(any))) {
      // Window 4m + r is lane m of load r.
      unsigned hits = 0;
      for (int r = 0; r < 4; ++r) hits |= kSpread[_mm256_movemask_ps(_mm256_castsi256_ps(bit[r]))] << r;
      alignas(32) uint32_t hashes[4][8];
      for (int r = 0; r < 4; ++r) _mm256_store_si256(reinterpret_cast<__m256i*>(hashes[r]), hash[r]);
      do {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(hits));
        start = hashed_confirm(hs, literals, data, size, pos + j, hashes[j & 3][j >> 2]);
        if (start != LiteralFinder::npos) return pos + j;
        hits &= hits - 1;
      } while (hits);
    }
    pos += 32;
  }
  return LiteralFinder::npos;
}

size_t hashed_find(const LiteralScan::Hashed& hs, const LiteralFinder* literals, const char* data, size_t size) {
  size_t pos = 0, start = LiteralFinder::npos;
  size_t window = kHaveAvx2 ? hashed_scan_avx2(hs, literals, data, size, pos, start) : LiteralFinder::npos;
  if (window == LiteralFinder::npos) window = hashed_scan(hs, literals, data, size, pos, start);
  if (window == LiteralFinder::npos) return window;
  // Literals whose windows lie further in may start earlier: look at the
  // windows up to where any literal starting before `start` keeps its own.
  for (size_t at = window + 1; at < start + hs.max_offset && at + hs.width <= size; ++at) {
    const uint32_t h = window_hash(window_at(hs, data, size, at));
    if (hashed_bit(hs, h)) start = std::min(start, hashed_confirm(hs, literals, data, size, at, h));
  }
  return start;
}

}  // namespace

LiteralScan::LiteralScan(std::vector<LiteralFinder> literals) : literals_(std::move(literals)) {
  if (literals_.size() < 2) return;
  // Literals that all begin with a few common bytes are found through the
  // scan for those bytes, which looks for the rarest of them.
  size_t common = literals_[0].size();
  for (const LiteralFinder& l : literals_) {
    size_t k = 0;
    while (k < common && k < l.size() && l.needle_[k] == literals_[0].needle_[k] &&
           l.mask_[k] == literals_[0].mask_[k])
      ++k;
    common = k;
  }
  if (common >= kPackedWidth) {
    prefix_ = std::make_unique<LiteralFinder>(literals_[0].needle_.substr(0, common),
                                              literals_[0].mask_.substr(0, common));
    return;
  }
  size_t shortest = literals_[0].size();
  for (const LiteralFinder& l : literals_) shortest = std::min(shortest, l.size());
  if (shortest == 0) return;
  // The packed test needs AVX2; without it the hashed test serves for any number.
  if (literals_.size() <= kPackedLiterals && kHaveAvx2) {
    packed_ = std::make_unique<Packed>();
    Packed& p = *packed_;
    p.width = std::min(shortest, kPackedWidth);
    p.offset = rarest_offset(literals_.data(), literals_.size(), p.width, std::min(shortest - p.width, kMaxOffset));
    for (size_t i = 0; i < literals_.size(); ++i) {
      const uint8_t bit = static_cast<uint8_t>(1u << i);
      for (size_t k = 0; k < p.width; ++k) {
        const auto c = static_cast<uint8_t>(literals_[i].needle_[p.offset + k]);
        p.lo[k][c & 0x0F] |= bit;
        p.hi[k][c >> 4] |= bit;
        if (literals_[i].mask_[p.offset + k]) p.hi[k][(c & ~0x20u) >> 4] |= bit;  // the upper-case letter
      }
    }
    return;
  }
  hashed_ = std::make_unique<Hashed>();
  Hashed& h = *hashed_;
  h.width = std::min<size_t>(shortest, 4);
  h.mask = h.width == 4 ? 0xFFFFFFFFu : (1u << (8 * h.width)) - 1;
  // With letters in either case every byte of a window is hashed with its
  // 0x20 bit set, which joins each letter's two cases (and a few other pairs
  // of bytes, which the check of the literal then tells apart).
  bool folds = std::any_of(literals_.begin(), literals_.end(), [](const LiteralFinder& l) { return l.folds(); });
  if (folds) h.fold = 0x2020202020202020ull;
  std::vector<uint32_t> hash_of(literals_.size());
  for (size_t i = 0; i < literals_.size(); ++i) {
    const LiteralFinder& l = literals_[i];
    // Each literal's window is where its bytes are rarest.
    const size_t offset = rarest_offset(l, h.width, std::min(l.size() - h.width, kMaxOffset));
    h.offsets.push_back(static_cast<uint8_t>(offset));
    h.max_offset = std::max(h.max_offset, offset);
    uint32_t w = 0;
    std::memcpy(&w, l.needle_.data() + offset, h.width);
    hash_of[i] = window_hash((w | static_cast<uint32_t>(h.fold)) & h.mask);
    h.bits[hash_of[i] >> 6] |= uint64_t{1} << (hash_of[i] & 63);
  }
  h.first.assign((size_t{1} << (kHashBits - kBinShift)) + 1, 0);
  for (uint32_t v : hash_of) ++h.first[(v >> kBinShift) + 1];
  for (size_t b = 1; b < h.first.size(); ++b) h.first[b] += h.first[b - 1];
  h.order.resize(literals_.size());
  std::vector<uint32_t> next(h.first.begin(), h.first.end() - 1);
  for (size_t i = 0; i < literals_.size(); ++i) h.order[next[hash_of[i] >> kBinShift]++] = static_cast<uint32_t>(i);
}

LiteralScan::~LiteralScan() = default;

size_t LiteralScan::find(const char* data, size_t size) const {
  if (literals_.size() == 1) return literals_[0].find(data, size);
  if (prefix_) {
    for (size_t from = 0;;) {
      size_t hit = prefix_->find(data + from, size - from);
      if (hit == npos) return npos;
      hit += from;
      for (const LiteralFinder& l : literals_) {
        if (hit + l.size() <= size && l.equal_at(data + hit)) return hit;
      }
      from = hit + 1;
    }
  }
  if (packed_) {
    switch (packed_->width) {
      case 1: return packed_find<1>(*packed_, literals_.data(), data, size);
      case 2: return packed_find<2>(*packed_, literals_.data(), data, size);
      default: return packed_find<3>(*packed_, literals_.data(), data, size);
    }
  }
  if (hashed_) return hashed_find(*hashed_, literals_.data(), data, size);
  for (size_t pos = 0; pos < size; ++pos) {
    for (const LiteralFinder& l : literals_) {
      if (pos + l.size() <= size && l.equal_at(data + pos)) return pos;
    }
  }
  return npos;
}

GrepRegex::GrepRegex() = default;
GrepRegex::~GrepRegex() = default;

bool GrepRegex::matches_anywhere(std::string_view text) const {
  re2::StringPiece all(text.data(), text.size());
  if (prefilter_) {
    const char* data = text.data();
    const size_t n = text.size();
    if (!can_match_newline_) {
      // Every match lies within one line and holds the literal: test only
      // the lines where it occurs, with the whole text as context.
      size_t from = 0;
      size_t misses = 0;
      while (from <= n) {
        // Hits on most lines make one scan of the rest cheaper.
        if (misses >= kDenseMisses && from / misses < kDenseBytesPerMiss) {
          return whole_->Match(all, from, n, re2::RE2::UNANCHORED, nullptr, 0);
        }
        size_t hit = prefilter_->find(data + from, n - from);
        if (hit == LiteralFinder::npos) return false;
        hit += from;
        const void* q = hit > 0 ? memrchr(data, '\n', hit) : nullptr;
        size_t ls = q ? static_cast<size_t>(static_cast<const char*>(q) - data) + 1 : 0;
        const void* e = std::memchr(data + hit, '\n', n - hit);
        size_t le = e ? static_cast<size_t>(static_cast<const char*>(e) - data) : n;
        if (literal_decides_ || whole_->Match(all, ls, le, re2::RE2::UNANCHORED, nullptr, 0)) return true;
        ++misses;
        if (le >= n) return false;
        from = le + 1;
      }
      return false;
    }
    // Every match holds the required literal: without it there is none.
    if (prefilter_->find(data, n) == LiteralFinder::npos) return false;
  }
  return whole_->Match(all, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

base::Result<std::shared_ptr<const GrepRegex>> build_grep_regex(std::string_view pattern, bool ignore_case,
                                                                bool multiline, const base::AbortToken& token) {
  if (pattern.size() > kMaxPatternBytes) {
    return base::fail("Regex error: pattern of " + std::to_string(pattern.size()) +
                      " bytes exceeds the size limit of " + std::to_string(kMaxPatternBytes) + " bytes");
  }
  std::optional<std::string> braced = escape_stray_braces(pattern);
  std::string_view text = braced ? std::string_view(*braced) : pattern;
  std::string error;
  auto first = GrepRegexBuilder::compile_translated(text, ignore_case, multiline, error, token);
  if (first) return std::shared_ptr<const GrepRegex>(std::move(first.value()));
  if (auto message = token.check_message()) return base::fail(*message);
  std::string first_error = error;
  bool group_error =
      first_error.find("unclosed group") != std::string::npos || first_error.find("unopened group") != std::string::npos;
  if (group_error && text.find_first_of("()") != std::string_view::npos) {
    if (auto escaped = escape_parentheses(text)) {
      auto second = GrepRegexBuilder::compile_translated(*escaped, ignore_case, multiline, error, token);
      if (second) return std::shared_ptr<const GrepRegex>(std::move(second.value()));
      return base::fail("Regex error: " + error);
    }
  }
  return base::fail("Regex error: " + first_error);
}

}  // namespace vorn::search
