#include "vorn-text/tokens.hpp"

#include <unicode/uchar.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>

#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "base/utf8.hpp"

// The published vocabularies, embedded as they ship (JSON with the ranks in
// one compressed string); decoded once per process on first use.
extern "C" const char vorn_o200k_base_json[];
extern "C" const char vorn_o200k_base_json_end[];
extern "C" const char vorn_cl100k_base_json[];
extern "C" const char vorn_cl100k_base_json_end[];

namespace vorn::text::tokens {

namespace {

constexpr uint32_t kNoRank = UINT32_MAX;

// ---------------------------------------------------------------------------
// Rank table: token bytes → rank, open addressing over one byte blob.

class RankTable {
 public:
  bool load(std::string_view json, size_t expected);

  uint32_t rank(const char* p, size_t n) const {
    if (n == 1) return single_[static_cast<unsigned char>(*p)];
    if (n > max_len_) return kNoRank;
    uint64_t h = XXH3_64bits(p, n);
    for (size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      uint32_t r = slots_[slot];
      if (r == kNoRank) return kNoRank;
      uint32_t start = offsets_[r];
      if (offsets_[r + 1] - start == n && std::memcmp(blob_.data() + start, p, n) == 0) return r;
    }
  }

 private:
  std::string blob_;               // every token's bytes, in rank order
  std::vector<uint32_t> offsets_;  // rank r spans [offsets_[r], offsets_[r+1])
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t max_len_ = 0;
  uint32_t single_[256];
};

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool decode_base64(std::string_view in, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// The ranks string is a list of fields split by blanks (or escaped line
// breaks): "!" followed by a number sets the rank of the next token; every
// other field is a token in base64, ranked one after the previous one.
bool RankTable::load(std::string_view json, size_t expected) {
  static constexpr std::string_view kKey = "\"bpe_ranks\":\"";
  size_t at = json.find(kKey);
  if (at == std::string_view::npos) return false;
  size_t begin = at + kKey.size();
  size_t end = json.find('"', begin);
  if (end == std::string_view::npos) return false;
  std::string_view ranks = json.substr(begin, end - begin);

  // Ranks must run 0..n-1 in order so that a rank indexes the offsets.
  offsets_.reserve(expected + 1);
  blob_.reserve(expected * 8);
  bool rank_follows = false;
  size_t i = 0;
  while (i < ranks.size()) {
    size_t j = i;
    while (j < ranks.size() && ranks[j] != ' ' && ranks[j] != '\\') ++j;
    std::string_view field = ranks.substr(i, j - i);
    i = j;
    if (i < ranks.size()) i += ranks[i] == '\\' ? 2 : 1;  // a blank or an escaped "\n"
    if (field.empty()) continue;
    if (rank_follows) {
      size_t r = 0;
      for (char c : field) {
        if (c < '0' || c > '9') return false;
        r = r * 10 + static_cast<size_t>(c - '0');
      }
      if (r != offsets_.size()) return false;
      rank_follows = false;
      continue;
    }
    if (field == "!") {
      rank_follows = true;
      continue;
    }
    size_t before = blob_.size();
    if (!decode_base64(field, blob_) || blob_.size() == before) return false;
    offsets_.push_back(static_cast<uint32_t>(before));
    max_len_ = std::max(max_len_, blob_.size() - before);
  }
  size_t count = offsets_.size();
  if (count != expected) return false;
  offsets_.push_back(static_cast<uint32_t>(blob_.size()));

  size_t capacity = 1;
  while (capacity < count * 2) capacity <<= 1;
  slots_.assign(capacity, kNoRank);
  mask_ = capacity - 1;
  std::fill(std::begin(single_), std::end(single_), kNoRank);
  for (uint32_t r = 0; r < count; ++r) {
    const char* p = blob_.data() + offsets_[r];
    size_t n = offsets_[r + 1] - offsets_[r];
    if (n == 1) single_[static_cast<unsigned char>(*p)] = r;
    size_t slot = XXH3_64bits(p, n) & mask_;
    while (slots_[slot] != kNoRank) slot = (slot + 1) & mask_;
    slots_[slot] = r;
  }
  // Every byte must be a token for the merge to end in tokens.
  return std::none_of(std::begin(single_), std::end(single_), [](uint32_t r) { return r == kNoRank; });
}

// ---------------------------------------------------------------------------
// Character classes of the split patterns.

enum : uint8_t {
  kLetter = 1,       // \p{L}
  kNumber = 2,       // \p{N}
  kSpace = 4,        // \s (White_Space)
  kUpperish = 8,     // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLowerish = 16,    // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
};

uint8_t classify_uncached(char32_t c) {
  uint8_t f = 0;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_TITLECASE_LETTER:
      f = kLetter | kUpperish;
      break;
    case U_LOWERCASE_LETTER:
      f = kLetter | kLowerish;
      break;
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      f = kLetter | kUpperish | kLowerish;
      break;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      f = kUpperish | kLowerish;
      break;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      f = kNumber;
      break;
    default:
      break;
  }
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) f |= kSpace;
  return f;
}

struct AsciiClasses {
  uint8_t table[128];
  AsciiClasses() {
    for (char32_t c = 0; c < 128; ++c) table[c] = classify_uncached(c);
  }
};

inline uint8_t classify(char32_t c) {
  static const AsciiClasses ascii;
  return c < 128 ? ascii.table[c] : classify_uncached(c);
}

// A text read one character at a time, with the class of each.
struct Text {
  std::string_view s;

  struct Char {
    char32_t cp;
    uint8_t len;
    uint8_t cls;
  };
  Char at(size_t i) const {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, classify(b)};
    auto d = base::utf8::decode_at(s, i);
    return {d.cp, d.len, classify(d.cp)};
  }
  bool end(size_t i) const { return i >= s.size(); }
};

inline bool is_cr_lf(char32_t c) { return c == '\r' || c == '\n'; }

// [^\r\n\p{L}\p{N}]
inline bool is_prefix_char(const Text::Char& c) { return !is_cr_lf(c.cp) && !(c.cls & (kLetter | kNumber)); }
// [^\s\p{L}\p{N}]
inline bool is_punct_char(const Text::Char& c) { return !(c.cls & (kSpace | kLetter | kNumber)); }

inline char32_t fold_ascii(char32_t c) {
  if (c == 0x017F) return 's';  // long s folds to s
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d) at i: its end, or i when none.
size_t contraction_end(const Text& t, size_t i) {
  if (t.end(i) || t.s[i] != '\'') return i;
  size_t j = i + 1;
  if (t.end(j)) return i;
  auto c1 = t.at(j);
  char32_t a = fold_ascii(c1.cp);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return j + c1.len;
  if (a == 'r' || a == 'v' || a == 'l') {
    size_t k = j + c1.len;
    if (t.end(k)) return i;
    auto c2 = t.at(k);
    char32_t b = fold_ascii(c2.cp);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return k + c2.len;
  }
  return i;
}

// The end of the run of characters with any of `cls` from i.
size_t run_end(const Text& t, size_t i, uint8_t cls) {
  while (!t.end(i)) {
    auto c = t.at(i);
    if (!(c.cls & cls)) break;
    i += c.len;
  }
  return i;
}

// The whitespace alternatives shared by both patterns, at a blank character:
// \s*[\r\n]+ | \s+(?!\S) | \s+
size_t space_piece_end(const Text& t, size_t i) {
  size_t last_newline_end = 0;  // end of the last CR/LF in the run, 0 when none
  size_t last_start = i;        // start of the run's last character
  size_t j = i;
  size_t count = 0;
  while (!t.end(j)) {
    auto c = t.at(j);
    if (!(c.cls & kSpace)) break;
    last_start = j;
    j += c.len;
    ++count;
    if (is_cr_lf(c.cp)) last_newline_end = j;
  }
  if (last_newline_end) return last_newline_end;
  if (t.end(j) || count == 1) return j;
  return last_start;
}

// ` ?[^\s\p{L}\p{N}]+` followed by any of `trail` (CR, LF and perhaps '/').
size_t punct_piece_end(const Text& t, size_t i, bool slash_trails) {
  size_t j = i;
  auto c = t.at(j);
  if (c.cp == ' ') {
    size_t k = j + 1;
    if (t.end(k) || !is_punct_char(t.at(k))) return i;
    j = k;
  } else if (!is_punct_char(c)) {
    return i;
  }
  while (!t.end(j)) {
    auto d = t.at(j);
    if (!is_punct_char(d)) break;
    j += d.len;
  }
  while (!t.end(j)) {
    unsigned char b = static_cast<unsigned char>(t.s[j]);
    if (b == '\r' || b == '\n' || (slash_trails && b == '/')) {
      ++j;
    } else {
      break;
    }
  }
  return j;
}

size_t number_piece_end(const Text& t, size_t i) {
  size_t j = i;
  for (int n = 0; n < 3 && !t.end(j); ++n) {
    auto c = t.at(j);
    if (!(c.cls & kNumber)) break;
    j += c.len;
  }
  return j;
}

// cl100k_base:
// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
size_t cl100k_piece_end(const Text& t, size_t i) {
  if (size_t e = contraction_end(t, i); e > i) return e;
  auto c = t.at(i);
  if (c.cls & kLetter) return run_end(t, i, kLetter);
  if (is_prefix_char(c) && !t.end(i + c.len) && (t.at(i + c.len).cls & kLetter)) {
    return run_end(t, i + c.len, kLetter);
  }
  if (c.cls & kNumber) return number_piece_end(t, i);
  if (size_t e = punct_piece_end(t, i, false); e > i) return e;
  return space_piece_end(t, i);
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from s, with
// the backtracking of the greedy first run: the end, or s when no match.
size_t o200k_lower_word_end(const Text& t, size_t s) {
  size_t j = s;
  size_t last_lowerish_end = s;  // end of the last character in the run that is also lowerish
  while (!t.end(j)) {
    auto c = t.at(j);
    if (!(c.cls & kUpperish)) break;
    j += c.len;
    if (c.cls & kLowerish) last_lowerish_end = j;
  }
  if (!t.end(j) && (t.at(j).cls & kLowerish)) return run_end(t, j, kLowerish);
  return last_lowerish_end;
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from s: the end, or s.
size_t o200k_upper_word_end(const Text& t, size_t s) {
  size_t j = run_end(t, s, kUpperish);
  if (j == s) return s;
  return run_end(t, j, kLowerish);
}

// o200k_base:
// [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
// |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
// |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
size_t o200k_piece_end(const Text& t, size_t i) {
  auto c = t.at(i);
  size_t after_prefix = is_prefix_char(c) ? i + c.len : i;
  for (auto word_end : {o200k_lower_word_end, o200k_upper_word_end}) {
    // The optional prefix character is tried first, then the word alone.
    for (size_t s : {after_prefix, i}) {
      if (t.end(s)) continue;
      size_t e = word_end(t, s);
      if (e > s) return contraction_end(t, e);
      if (s == i) break;
    }
  }
  if (c.cls & kNumber) return number_piece_end(t, i);
  if (size_t e = punct_piece_end(t, i, true); e > i) return e;
  return space_piece_end(t, i);
}

template <class F>
void for_each_piece(Vocabulary v, std::string_view s, F&& f) {
  Text t{s};
  size_t i = 0;
  while (i < s.size()) {
    size_t e = v == Vocabulary::O200kBase ? o200k_piece_end(t, i) : cl100k_piece_end(t, i);
    if (e <= i) e = i + t.at(i).len;  // cannot happen; never loop in place
    f(s.substr(i, e - i));
    i = e;
  }
}

// ---------------------------------------------------------------------------
// Byte-pair merging: the lowest-ranked adjacent pair merges first (the
// leftmost among equals) until no pair is a token. Only the count is kept.

// Short pieces: rescan all pairs after each merge, as cheap as it gets for a
// handful of bytes.
size_t merge_count_small(const RankTable& table, const char* p, size_t n) {
  struct Part {
    uint32_t start;
    uint32_t rank;
  };
  Part parts_buf[66];
  Part* parts = parts_buf;
  size_t len = n + 1;
  for (size_t k = 0; k + 1 < n; ++k) parts[k] = {static_cast<uint32_t>(k), table.rank(p + k, 2)};
  parts[n - 1] = {static_cast<uint32_t>(n - 1), kNoRank};
  parts[n] = {static_cast<uint32_t>(n), kNoRank};
  auto pair_rank = [&](size_t k) -> uint32_t {
    if (k + 3 < len) return table.rank(p + parts[k].start, parts[k + 3].start - parts[k].start);
    return kNoRank;
  };
  while (len > 1) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t k = 0; k + 1 < len; ++k) {
      if (parts[k].rank < best) {
        best = parts[k].rank;
        at = k;
      }
    }
    if (best == kNoRank) break;
    // Ranks of the merged part's pairs, indexed as before part at+1 goes.
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
    std::memmove(parts + at + 1, parts + at + 2, (len - at - 2) * sizeof(Part));
    --len;
  }
  return len - 1;
}

// Long pieces: the parts form a linked list and the candidate pairs wait in
// one bucket per rank, a heap choosing the lowest rank that has any. A merge
// only ever creates pairs of other ranks (their bytes are longer than the token
// it made), so the pairs of one rank mostly arrive in order and a bucket is
// sorted once, then drained left to right; out-of-order arrivals mark it for
// sorting again. A stale entry (its pair has grown since) is skipped when met.
// O(n log n) time and about 24 bytes per byte.
class Merger {
 public:
  // One merge as it happened: the pair's rank, its start and its end.
  struct Event {
    uint32_t rank;
    uint32_t start;
    uint32_t end;
  };

  // Merges p[0, n) to the end: the number of parts left. With `events`, every
  // merge is also recorded there in order.
  size_t run(const RankTable& table, const char* p, size_t n, std::vector<Event>* events) {
    table_ = &table;
    p_ = p;
    n_ = static_cast<uint32_t>(n);
    next_.resize(n);
    prev_.resize(n);
    pair_rank_.resize(n);
    for (uint32_t k = 0; k < n_; ++k) {
      next_[k] = k + 1;
      prev_[k] = k - 1;  // wraps to kNone for the first part
    }
    for (uint32_t k = 0; k + 1 < n_; ++k) set_pair(k, table_->rank(p + k, 2));
    pair_rank_[n_ - 1] = kNoRank;
    size_t count = n;
    while (!ranks_.empty()) {
      uint32_t r = ranks_.top();
      Bucket& b = buckets_[slot_of_rank_[r]];
      if (b.read == b.pos.size()) {
        ranks_.pop();
        b.queued = false;
        b.pos.clear();
        b.read = 0;
        continue;
      }
      if (!b.sorted) {
        std::sort(b.pos.begin() + static_cast<ptrdiff_t>(b.read), b.pos.end());
        b.sorted = true;
      }
      uint32_t k = b.pos[b.read++];
      if (pair_rank_[k] != r) continue;  // stale
      uint32_t end = merge(k);
      if (events) events->push_back({r, k, end});
      --count;
    }
    for (const Bucket& b : buckets_) slot_of_rank_[b.rank] = kNone;
    buckets_.clear();
    return count;
  }

  // After a run: the start of the first part that starts at or after `k`.
  size_t part_start_from(size_t k) const {
    uint32_t at = 0;
    while (at < k) at = next_[at];
    return at;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Bucket {
    uint32_t rank;
    bool queued = false;
    bool sorted = true;
    size_t read = 0;
    std::vector<uint32_t> pos;
  };

  // The rank of the pair that starts at part `k`, from the bytes it spans.
  uint32_t rank_at(uint32_t k) const {
    uint32_t b = next_[k];
    if (b >= n_) return kNoRank;
    return table_->rank(p_ + k, next_[b] - k);
  }

  void set_pair(uint32_t k, uint32_t r) {
    pair_rank_[k] = r;
    if (r == kNoRank) return;
    if (r >= slot_of_rank_.size()) slot_of_rank_.resize(size_t(r) + 1, kNone);
    uint32_t& slot = slot_of_rank_[r];
    if (slot == kNone) {
      slot = static_cast<uint32_t>(buckets_.size());
      buckets_.emplace_back().rank = r;
    }
    Bucket& b = buckets_[slot];
    if (b.read < b.pos.size() && k < b.pos.back()) b.sorted = false;
    b.pos.push_back(k);
    if (!b.queued) {
      b.queued = true;
      ranks_.push(r);
    }
  }

  // Merges the part at `k` with the next one and queues the pairs that
  // changed: the merged part's end.
  uint32_t merge(uint32_t k) {
    uint32_t b = next_[k];
    uint32_t e = next_[b];
    next_[k] = e;
    if (e < n_) prev_[e] = k;
    pair_rank_[b] = kNoRank;
    set_pair(k, rank_at(k));
    if (uint32_t a = prev_[k]; a != kNone) set_pair(a, rank_at(a));
    return e;
  }

  const RankTable* table_ = nullptr;
  const char* p_ = nullptr;
  uint32_t n_ = 0;
  std::vector<uint32_t> next_, prev_, pair_rank_;
  std::vector<Bucket> buckets_;
  std::vector<uint32_t> slot_of_rank_;  // rank -> index in buckets_, kept between runs
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> ranks_;
};

// Would merging p[0, n) as a whole ever merge across the boundary at `cut`,
// given the merges of p[0, cut) alone (`left`) and of p[cut, n) alone
// (`right`, positions from `cut`)? The whole run takes, at each step, the
// lowest (rank, start) among both halves' next merges and the pair across the
// boundary; the halves' merges keep their order, so replaying both lists in
// that interleaving shows whether the pair across is ever the lowest (or is
// left mergeable at the end). When it never is, the whole piece's parts are
// the halves' parts side by side.
bool merges_across(const RankTable& table, const char* p, size_t cut, const std::vector<Merger::Event>& left,
                   const std::vector<Merger::Event>& right) {
  size_t last = cut - 1;       // start of the left half's last part
  size_t first_end = cut + 1;  // end of the right half's first part
  uint32_t across = table.rank(p + last, first_end - last);
  size_t i = 0, j = 0;
  for (;;) {
    bool left_next = i < left.size();
    bool right_next = j < right.size();
    // The pair across starts after every left pair and before every right one.
    if (across != kNoRank && (!left_next || across < left[i].rank) && (!right_next || across <= right[j].rank)) {
      return true;
    }
    if (!left_next && !right_next) return false;
    bool changed = false;
    if (left_next && (!right_next || left[i].rank <= right[j].rank)) {
      const auto& e = left[i++];
      if (e.end == cut) {
        last = e.start;
        changed = true;
      }
    } else {
      const auto& e = right[j++];
      if (e.start == 0) {
        first_end = cut + e.end;
        changed = true;
      }
    }
    if (changed) across = table.rank(p + last, first_end - last);
  }
}

// Very long pieces are merged in chunks, each on its own, so that the work
// stays in cache and memory stays bounded. Each boundary goes where merging a
// window around it alone ends a part, which is where the whole run most
// likely ends one too, and merges_across then proves it. Should a boundary be
// crossed after all, the piece is merged whole instead (the same tokens, with
// more memory).
constexpr size_t kChunk = size_t(1) << 16;
constexpr size_t kWindow = 1024;

size_t merge_count_chunked(const RankTable& table, const char* p, size_t n, size_t chunk, size_t window) {
  thread_local Merger merger;  // keeps its buffers (a few MB) between pieces
  if (n <= 2 * chunk) return merger.run(table, p, n, nullptr);
  std::vector<Merger::Event> before, current;
  size_t total = 0;
  size_t before_start = 0;
  size_t start = 0;
  while (start < n) {
    size_t end = n;
    if (n - start > 2 * chunk) {
      size_t at = start + chunk - window;
      merger.run(table, p + at, 2 * window, nullptr);
      end = at + merger.part_start_from(window);
    }
    current.clear();
    total += merger.run(table, p + start, end - start, &current);
    if (start > 0 && merges_across(table, p + before_start, start - before_start, before, current)) {
      Merger whole;
      return whole.run(table, p, n, nullptr);
    }
    before_start = start;
    start = end;
    std::swap(before, current);
  }
  return total;
}

size_t merge_count_large(const RankTable& table, const char* p, size_t n) {
  return merge_count_chunked(table, p, n, kChunk, kWindow);
}

size_t piece_token_count(const RankTable& table, std::string_view piece) {
  if (piece.size() == 1) return 1;
  if (table.rank(piece.data(), piece.size()) != kNoRank) return 1;
  if (piece.size() <= 64) return merge_count_small(table, piece.data(), piece.size());
  return merge_count_large(table, piece.data(), piece.size());
}

// ---------------------------------------------------------------------------

struct Vocab {
  std::once_flag once;
  std::unique_ptr<RankTable> table;
};

const RankTable* table_for(Vocabulary v) {
  static Vocab o200k, cl100k;
  Vocab& voc = v == Vocabulary::O200kBase ? o200k : cl100k;
  std::call_once(voc.once, [&] {
    auto t = std::make_unique<RankTable>();
    bool ok = v == Vocabulary::O200kBase
                  ? t->load({vorn_o200k_base_json, size_t(vorn_o200k_base_json_end - vorn_o200k_base_json)}, 199998)
                  : t->load({vorn_cl100k_base_json, size_t(vorn_cl100k_base_json_end - vorn_cl100k_base_json)},
                            100256);
    if (ok) voc.table = std::move(t);
  });
  return voc.table.get();
}

base::Result<const RankTable*> table_or_error(Vocabulary v) {
  if (const RankTable* t = table_for(v)) return t;
  return base::fail(std::string("failed to initialize ") +
                    (v == Vocabulary::O200kBase ? "o200k_base" : "cl100k_base") + " BPE tables");
}

uint64_t count_with(Vocabulary v, const RankTable& table, std::string_view text) {
  uint64_t total = 0;
  for_each_piece(v, text, [&](std::string_view piece) { total += piece_token_count(table, piece); });
  return total;
}

uint32_t saturate(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

}  // namespace

base::Result<uint32_t> count(Vocabulary vocabulary, std::string_view text) {
  auto table = table_or_error(vocabulary);
  if (!table) return base::err(table.error());
  return saturate(count_with(vocabulary, **table, text));
}

base::Result<uint32_t> count_all(Vocabulary vocabulary, const std::vector<std::string>& texts) {
  auto table_result = table_or_error(vocabulary);
  if (!table_result) return base::err(table_result.error());
  const RankTable& table = **table_result;
  size_t bytes = 0;
  for (const auto& s : texts) bytes += s.size();
  size_t workers = base::worker_count();
  if (texts.size() < 2 || bytes < 64 * 1024 || workers < 2) {
    uint64_t total = 0;
    for (const auto& s : texts) total += count_with(vocabulary, table, s);
    return saturate(total);
  }
  // Texts are handed out one at a time so that a few long ones spread evenly.
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> total{0};
  } shared;
  // This thread counts too; a failure on any thread fails the call.
  size_t jobs = std::min(workers, texts.size());
  auto work = [&] {
    uint64_t sum = 0;
    for (size_t k; (k = shared.next.fetch_add(1)) < texts.size();) sum += count_with(vocabulary, table, texts[k]);
    shared.total += sum;
  };
  base::run_with_helpers(jobs - 1, work);
  return saturate(shared.total.load());
}

size_t piece_count_in_chunks(Vocabulary vocabulary, std::string_view piece, size_t chunk, size_t window) {
  const RankTable* table = table_for(vocabulary);
  if (!table || piece.empty()) return 0;
  return merge_count_chunked(*table, piece.data(), piece.size(), std::max<size_t>(chunk, 1), std::clamp<size_t>(window, 1, std::max<size_t>(chunk, 1)));
}

size_t piece_count_whole(Vocabulary vocabulary, std::string_view piece) {
  const RankTable* table = table_for(vocabulary);
  if (!table || piece.empty()) return 0;
  Merger whole;
  return whole.run(*table, piece.data(), piece.size(), nullptr);
}

std::vector<std::string_view> split_pieces(Vocabulary vocabulary, std::string_view text) {
  std::vector<std::string_view> out;
  for_each_piece(vocabulary, text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

}  // namespace vorn::text::tokens
