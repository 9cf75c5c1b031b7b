#include "vorn-text/tokens.hpp"

#include <unicode/uchar.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <queue>

#include "base/pool.hpp"
#include "base/utf8.hpp"

// The published vocabularies, embedded as they ship (JSON with the ranks in
// one compressed string); decoded once per process on first use.
extern "C" const char vorn_o200k_base_json[];
extern "C" const char vorn_o200k_base_json_end[];
extern "C" const char vorn_cl100k_base_json[];
extern "C" const char vorn_cl100k_base_json_end[];

namespace vorn::engine::tokens {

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

// Long pieces: a linked list of parts and a heap of candidate pairs keyed by
// (rank, start), so a piece of n bytes costs O(n log n).
size_t merge_count_large(const RankTable& table, const char* p, size_t n) {
  std::vector<uint32_t> next(n), prev(n), version(n, 0);
  std::vector<bool> alive(n, true);
  for (size_t k = 0; k < n; ++k) {
    next[k] = static_cast<uint32_t>(k + 1);
    prev[k] = static_cast<uint32_t>(k == 0 ? UINT32_MAX : k - 1);
  }
  struct Cand {
    uint32_t rank;
    uint32_t start;
    uint32_t ver;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
  // The rank of merging the part at `k` with the one after it.
  auto pair_rank = [&](uint32_t k) -> uint32_t {
    uint32_t b = next[k];
    if (b >= n) return kNoRank;
    uint32_t e = next[b];
    return table.rank(p + k, e - k);
  };
  for (uint32_t k = 0; k + 1 < n; ++k) {
    uint32_t r = pair_rank(k);
    if (r != kNoRank) heap.push({r, k, 0});
  }
  size_t count = n;
  while (!heap.empty()) {
    Cand c = heap.top();
    heap.pop();
    if (!alive[c.start] || version[c.start] != c.ver) continue;
    uint32_t b = next[c.start];
    alive[b] = false;
    next[c.start] = next[b];
    if (next[b] < n) prev[next[b]] = c.start;
    --count;
    for (uint32_t k : {c.start, prev[c.start]}) {
      if (k == UINT32_MAX) continue;
      ++version[k];
      uint32_t r = pair_rank(k);
      if (r != kNoRank) heap.push({r, k, version[k]});
    }
  }
  return count;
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
  size_t jobs = std::min(workers, texts.size());
  std::latch done(static_cast<std::ptrdiff_t>(jobs));
  auto work = [&] {
    uint64_t sum = 0;
    for (size_t k; (k = shared.next.fetch_add(1)) < texts.size();) sum += count_with(vocabulary, table, texts[k]);
    shared.total += sum;
    done.count_down();
  };
  for (size_t j = 0; j < jobs; ++j) {
    if (!base::submit_worker(work)) work();  // a stopped pool: count here
  }
  done.wait();
  return saturate(shared.total.load());
}

std::vector<std::string_view> split_pieces(Vocabulary vocabulary, std::string_view text) {
  std::vector<std::string_view> out;
  for_each_piece(vocabulary, text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

}  // namespace vorn::engine::tokens
