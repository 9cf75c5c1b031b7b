#include "vorn-shell/minimizer/filters/credentials.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/ascii.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

// Named, not anonymous: the sources of a target may be compiled as one file.
namespace credential_shapes {

using base::is_alnum_or_underscore;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_lower;
using base::is_ascii_upper;

constexpr std::string_view kRedacted = "[redacted]";
// How far a rule looks around the text that drew it: a key, a value, a line's start.
constexpr size_t kKeyMost = 128;
constexpr size_t kValueMost = 4096;
constexpr size_t kLineMost = 4096;
constexpr size_t kPemMost = 65536;

bool token_char(char c) { return is_alnum_or_underscore(c) || c == '-'; }
bool key_char(char c) { return is_alnum_or_underscore(c) || c == '-' || c == '.'; }
bool base64_char(char c) { return base::is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }
bool blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower_b[i]) return false;
  return true;
}

// What draws a rule: every credential holds one of these. The key words are looked for in
// either case, the prefixes and markers as written.
struct Trigger {
  std::string_view text;
  bool folded;
};
constexpr Trigger kTriggers[] = {
    {"token", true},       {"secret", true},     {"passw", true},        {"credential", true},
    {"apikey", true},      {"api_key", true},    {"api-key", true},      {"access_key", true},
    {"accesskey", true},   {"access-key", true}, {"private_key", true},  {"privatekey", true},
    {"private-key", true}, {"jwt", true},        {"auth", true},         {"bearer", true},
    {"://", false},        {"sk-", false},       {"sk_live_", false},    {"rk_live_", false},
    {"glpat-", false},     {"AIza", false},      {"xox", false},         {"npm_", false},
    {"pypi-", false},      {"ghp_", false},      {"gho_", false},        {"ghu_", false},
    {"ghs_", false},       {"ghr_", false},      {"github_pat_", false}, {"AKIA", false},
    {"ASIA", false},       {"eyJ", false},       {"PRIVATE KEY", false},
};

// Finds the places where a trigger starts. Each trigger has a fingerprint of three of its bytes
// where ordinary text rarely has them (for the key words, in either case), at an offset of its
// own, and the fingerprints are put in sixteen buckets of a few at the same offset. For each of
// the three bytes of a window of the text, two tables of sixteen entries indexed by the byte's
// low and high half hold the buckets whose fingerprints may have that half there (bucket b is
// bit b % 8 of the tables of set b / 8); a window is a candidate when some bucket holds all six
// halves, and the bucket's triggers are then compared in full where they would start. The
// tables are looked up for 32 windows at once.
class TriggerScan {
 public:
  static constexpr size_t kWidth = 3;
  static constexpr size_t kMaxOffset = 6;

  TriggerScan() {
    struct Bucket {
      size_t offset;
      std::string_view prints;  // fingerprints, blank-separated; an upper-case letter only matches itself
    };
    // Fingerprints that share bytes go together, so that few other words pass a bucket.
    static constexpr Bucket kBuckets[16] = {
        {0, "tok"}, {0, "jwt xox glp"}, {0, "AIz AKI ASI"}, {0, "PRI pyp npm"}, {0, "eyJ bea"}, {0, "://"},
        {0, "sk-"}, {0, "ghp gho ghu ghs ghr"},            {1, "ecr"},         {2, "ssw _li"},     {2, "ede"},
        {1, "pik pi_"}, {4, "ssk ss_ ss-"}, {6, "e_k eke e-k"}, {1, "uth pi-"}, {5, "b_p"},
    };
    for (size_t b = 0; b < 16; ++b) {
      const uint8_t bit = static_cast<uint8_t>(1u << (b % 8));
      offset_[b] = static_cast<uint8_t>(kBuckets[b].offset);
      for (std::string_view print : split_prints(kBuckets[b].prints)) {
        for (size_t k = 0; k < kWidth; ++k) {
          const auto c = static_cast<uint8_t>(print[k]);
          lo_[b / 8][k][c & 0x0F] |= bit;
          hi_[b / 8][k][c >> 4] |= bit;
          if (is_ascii_lower(c)) hi_[b / 8][k][(c & ~0x20u) >> 4] |= bit;  // the upper-case letter
        }
        // The triggers whose bytes at the bucket's offset are this fingerprint.
        for (size_t t = 0; t < std::size(kTriggers); ++t) {
          auto text = kTriggers[t].text;
          size_t o = kBuckets[b].offset;
          if (text.size() < o + kWidth) continue;
          bool same = true;
          for (size_t k = 0; k < kWidth; ++k) {
            char c = text[o + k];
            same = same && (kTriggers[t].folded ? lower(c) == lower(print[k]) : c == print[k]);
          }
          if (same && bucket_sizes_[b] < kBucketMost) bucket_triggers_[b][bucket_sizes_[b]++] = static_cast<uint8_t>(t);
        }
      }
    }
    for (size_t t = 0; t < std::size(kTriggers); ++t) {
      auto text = kTriggers[t].text;
      Needle& nd = needles_[t];
      nd.size = text.size();
      for (size_t k = 0; k < std::min<size_t>(8, text.size()); ++k) {
        bool fold = kTriggers[t].folded && base::is_ascii_alpha(text[k]);
        nd.head |= uint64_t{static_cast<uint8_t>(fold ? lower(text[k]) : text[k])} << (8 * k);
        nd.fold |= uint64_t{fold ? 0x20u : 0u} << (8 * k);
        nd.mask |= uint64_t{0xFF} << (8 * k);
      }
    }
  }

  // The first place at or after `from` where a trigger starts, or `text.size()`.
  size_t find(std::string_view text, size_t from) const {
    const char* p = text.data();
    const size_t n = text.size();
    size_t window = from;
#if defined(__x86_64__)
    if (kHaveAvx2) {
      size_t start = find_avx2(p, n, from, window);
      if (start != kNotYet) return earliest(p, n, from, window, start);
    }
#endif
    for (; window + kWidth <= n; ++window) {
      size_t start = at_window(p, n, from, window);
      if (start != kNotYet) return earliest(p, n, from, window, start);
    }
    return n;
  }

 private:
  static constexpr size_t kNotYet = static_cast<size_t>(-1);
  struct Needle {
    uint64_t head = 0, fold = 0, mask = 0;  // the first eight bytes, the letters' case bit, the bytes used
    size_t size = 0;
  };

  static std::vector<std::string_view> split_prints(std::string_view list) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at < list.size();) {
      size_t end = std::min(list.find(' ', at), list.size());
      out.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  bool trigger_at(size_t t, const char* p, size_t room) const {
    const Needle& nd = needles_[t];
    if (room < nd.size) return false;
    uint64_t w = 0;
    if (room >= 8) {
      std::memcpy(&w, p, 8);
    } else {
      for (size_t k = 0; k < room; ++k) w |= uint64_t{static_cast<uint8_t>(p[k])} << (8 * k);
    }
    if (((w | nd.fold) & nd.mask) != nd.head) return false;
    const Trigger& tr = kTriggers[t];
    for (size_t k = 8; k < nd.size; ++k)
      if ((tr.folded ? lower(p[k]) : p[k]) != tr.text[k]) return false;
    return true;
  }

  // The start of a trigger of the buckets in `mask` (of table set `set`) seen at `window`, or kNotYet.
  size_t confirm(const char* p, size_t n, size_t from, size_t window, size_t set, uint8_t mask) const {
    size_t best = kNotYet;
    for (; mask; mask &= static_cast<uint8_t>(mask - 1)) {
      const size_t b = set * 8 + static_cast<size_t>(__builtin_ctz(mask));
      if (window < offset_[b] || window - offset_[b] < from) continue;
      const size_t start = window - offset_[b];
      for (size_t k = 0; k < bucket_sizes_[b]; ++k)
        if (start < best && trigger_at(bucket_triggers_[b][k], p + start, n - start)) best = start;
    }
    return best;
  }

  size_t at_window(const char* p, size_t n, size_t from, size_t window) const {
    const auto* u = reinterpret_cast<const uint8_t*>(p + window);
    size_t best = kNotYet;
    for (size_t set = 0; set < 2; ++set) {
      uint8_t m = 0xFF;
      for (size_t k = 0; k < kWidth; ++k) m &= lo_[set][k][u[k] & 0x0F] & hi_[set][k][u[k] >> 4];
      if (m) best = std::min(best, confirm(p, n, from, window, set, m));
    }
    return best;
  }

  // A trigger seen at a later window than `window` may start before `start`.
  size_t earliest(const char* p, size_t n, size_t from, size_t window, size_t start) const {
    for (size_t w = window + 1; w <= start + kMaxOffset && w + kWidth <= n; ++w) start = std::min(start, at_window(p, n, from, w));
    return start;
  }

#if defined(__x86_64__)
  static inline const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

  // The buckets of both table sets that the bytes at `q` allow as one byte of 32 windows.
  __attribute__((target("avx2"), always_inline)) static inline void buckets_at(const char* q, __m256i nibble, __m256i lo0,
                                                                              __m256i hi0, __m256i lo1, __m256i hi1,
                                                                              __m256i& a, __m256i& b) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i l = _mm256_and_si256(v, nibble);
    const __m256i h = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    a = _mm256_and_si256(_mm256_shuffle_epi8(lo0, l), _mm256_shuffle_epi8(hi0, h));
    b = _mm256_and_si256(_mm256_shuffle_epi8(lo1, l), _mm256_shuffle_epi8(hi1, h));
  }

  // Looks at 32 windows at a time while three loads fit; the start of the first trigger found,
  // with `window` where it was seen, or kNotYet with `window` where the whole blocks ended.
  __attribute__((target("avx2"))) size_t find_avx2(const char* p, size_t n, size_t from, size_t& window) const {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i lo[2][kWidth], hi[2][kWidth];
    for (size_t set = 0; set < 2; ++set) {
      for (size_t k = 0; k < kWidth; ++k) {
        lo[set][k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_[set][k])));
        hi[set][k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_[set][k])));
      }
    }
    const __m256i zero = _mm256_setzero_si256();
    size_t i = window;
    for (; i + 32 + kWidth - 1 <= n; i += 32) {
      __m256i a0, b0, a1, b1, a2, b2;
      buckets_at(p + i, nibble, lo[0][0], hi[0][0], lo[1][0], hi[1][0], a0, b0);
      buckets_at(p + i + 1, nibble, lo[0][1], hi[0][1], lo[1][1], hi[1][1], a1, b1);
      buckets_at(p + i + 2, nibble, lo[0][2], hi[0][2], lo[1][2], hi[1][2], a2, b2);
      const __m256i a = _mm256_and_si256(a0, _mm256_and_si256(a1, a2));
      const __m256i b = _mm256_and_si256(b0, _mm256_and_si256(b1, b2));
      const auto bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(a, b), zero)));
      if (!bits) continue;
      alignas(32) uint8_t ma[32], mb[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(ma), a);
      _mm256_store_si256(reinterpret_cast<__m256i*>(mb), b);
      // A trigger seen at a later window may start earlier: the windows up to kMaxOffset past the
      // first start found are looked at too, in this block and, past its end, one by one.
      size_t best = kNotYet;
      for (uint32_t left = bits; left; left &= left - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(left));
        if (best != kNotYet && i + j > best + kMaxOffset) break;
        best = std::min({best, ma[j] ? confirm(p, n, from, i + j, 0, ma[j]) : kNotYet,
                         mb[j] ? confirm(p, n, from, i + j, 1, mb[j]) : kNotYet});
      }
      if (best != kNotYet) {
        window = i + 31;
        return best;
      }
    }
    window = i;
    return kNotYet;
  }
#endif

  uint8_t lo_[2][kWidth][16] = {};
  uint8_t hi_[2][kWidth][16] = {};
  uint8_t offset_[16] = {};
  static constexpr size_t kBucketMost = 8;
  uint8_t bucket_triggers_[16][kBucketMost] = {};
  uint8_t bucket_sizes_[16] = {};
  Needle needles_[std::size(kTriggers)];
};

const TriggerScan& trigger_scan() {
  static const TriggerScan scan;
  return scan;
}

// A set of bytes looked up in one step.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) bits_[static_cast<uint8_t>(c) >> 6] |= uint64_t{1} << (static_cast<uint8_t>(c) & 63);
  }
  constexpr bool has(char c) const { return bits_[static_cast<uint8_t>(c) >> 6] >> (static_cast<uint8_t>(c) & 63) & 1; }

 private:
  uint64_t bits_[4] = {};
};

// Where a URL's authority ends, where a webhook's path ends, where a value of one word ends.
constexpr ByteSet kAuthorityEnds("/?# \t\r\n\"'<>`\\");
constexpr ByteSet kPathEnds(" \t\r\n\"'<>`)");
constexpr ByteSet kWordEnds(" \t\r\n\"'`,;&}])<>");
constexpr ByteSet kNetrcWordEnds(" \t\r\n");

// ---- token shapes ----

size_t run_of(std::string_view t, size_t i, bool (*cls)(char), size_t most = kValueMost) {
  size_t e = i;
  while (e < t.size() && e - i < most && cls(t[e])) ++e;
  return e;
}

bool alnum(char c) { return base::is_ascii_alnum(c); }

// The length of a token with a known prefix starting at `i`, or 0.
size_t prefixed_token_at(std::string_view text, size_t i) {
  auto rest = text.substr(i);
  auto ends_word = [&](size_t end) { return end == rest.size() || !token_char(rest[end]); };
  static constexpr std::string_view kPlain[] = {"ghp_",     "gho_",     "ghu_",  "ghs_",  "ghr_",  "github_pat_",
                                                "sk_live_", "rk_live_", "xoxb-", "xoxp-", "xoxa-", "xoxr-"};
  for (auto p : kPlain) {
    if (!rest.starts_with(p)) continue;
    size_t end = run_of(rest, p.size(), token_char);
    return end - p.size() >= 10 ? end : 0;
  }
  if (rest.starts_with("sk-")) {
    // Random text: a digit and letters of both cases, so that "task-" or "sk-learn-…" stay.
    size_t end = run_of(rest, 3, token_char);
    bool digit = false, up = false, low = false;
    for (size_t k = 3; k < end; ++k) {
      digit = digit || is_ascii_digit(rest[k]);
      up = up || is_ascii_upper(rest[k]);
      low = low || is_ascii_lower(rest[k]);
    }
    return end >= 23 && digit && up && low ? end : 0;
  }
  if (rest.starts_with("glpat-")) {
    size_t end = run_of(rest, 6, token_char);
    return end >= 26 ? end : 0;
  }
  if (rest.starts_with("AIza")) {
    size_t end = run_of(rest, 4, token_char);
    return end == 39 && ends_word(end) ? end : 0;
  }
  if (rest.starts_with("npm_")) {
    size_t end = run_of(rest, 4, alnum);
    return end == 40 && ends_word(end) ? end : 0;
  }
  if (rest.starts_with("pypi-Ag")) {
    size_t end = run_of(rest, 5, token_char);
    return end >= 55 ? end : 0;
  }
  // Access key ids: four letters and sixteen capitals or digits.
  if (rest.starts_with("AKIA") || rest.starts_with("ASIA")) {
    size_t end = run_of(rest, 4, [](char c) { return is_ascii_upper(c) || is_ascii_digit(c); });
    return end == 20 && ends_word(end) ? end : 0;
  }
  return 0;
}

// A JWT: a header and a payload of base64url text (each of them JSON, so "eyJ…"), joined by
// dots, and an optional signature.
size_t jwt_at(std::string_view text, size_t i) {
  auto url_char = [](char c) { return token_char(c); };
  size_t a = run_of(text, i, url_char);
  if (a - i < 10 || a >= text.size() || text[a] != '.') return 0;
  size_t b = run_of(text, a + 1, url_char);
  if (b - a - 1 < 10) return 0;
  if (b < text.size() && text[b] == '.') b = run_of(text, b + 1, url_char);
  return b - i;
}

// ---- values ----

// A value that stands for another (a shell or template reference, a placeholder) or for none.
bool names_no_value(std::string_view v) {
  if (v.empty() || contains(v, kRedacted)) return true;
  if (v[0] == '$' || v.starts_with("{{") || v.starts_with("%(") || v[0] == '<' || v[0] == '{' || v[0] == '[')
    return true;
  static constexpr std::string_view kWords[] = {"true", "false", "yes",  "no",  "null", "none",
                                                "nil",  "~",     "on",   "off", "undefined", "redacted"};
  for (auto w : kWords)
    if (equal_folded(v, w)) return true;
  return false;
}

// A value as source code writes the right side of an assignment: a call, an index, a member
// of an object, a statement's end.
bool looks_like_code(std::string_view v) {
  if (v.find_first_of("()[]{};,`") != std::string_view::npos) return true;
  for (size_t i = 1; i + 1 < v.size(); ++i)
    if (v[i] == '.' && (is_alnum_or_underscore(v[i - 1])) && (is_ascii_lower(v[i + 1]) || v[i + 1] == '_')) {
      // "a.b" with letters on both sides: a member, unless digits make it a version or a host.
      bool digits = std::any_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c); });
      if (!digits) return true;
    }
  return false;
}

bool has_digit(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c); });
}

// ---- the scan ----

class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text), n_(text.size()) {}

  std::vector<FoundCredential> run() {
    const TriggerScan& scan = trigger_scan();
    size_t pos = 0;
    while (pos < n_) {
      size_t at = scan.find(t_, pos);
      if (at >= n_) break;
      next_ = at + 1;
      if (at >= covered_) look_at(at);
      pos = std::max(next_, covered_);
    }
    return std::move(found_);
  }

 private:
  void add(size_t begin, size_t end, std::string masked, size_t context_begin, size_t context_end) {
    found_.push_back({begin, end, std::move(masked), context_begin, context_end});
    covered_ = std::max(covered_, context_end);
  }
  void add(size_t begin, size_t end, std::string masked) { add(begin, end, std::move(masked), begin, end); }
  void add_masked(size_t begin, size_t end) { add(begin, end, mask_secret(t_.substr(begin, end - begin))); }

  bool word_starts(size_t at) const { return at == 0 || !token_char(t_[at - 1]); }

  void look_at(size_t at) {
    const char c = t_[at];
    if (c == ':' ) return url(at);
    if (c == 'e' && t_.compare(at, 3, "eyJ") == 0) {
      if (word_starts(at) && (at == 0 || t_[at - 1] != '.'))
        if (size_t len = jwt_at(t_, at)) add_masked(at, at + len);
      return;
    }
    if (c == 'P' && t_.compare(at, 11, "PRIVATE KEY") == 0) return private_key(at);
    if (word_starts(at)) {
      if (size_t len = prefixed_token_at(t_, at)) return add_masked(at, at + len);
    }
    key_word(at);
  }

  // "scheme://user:password@host" keeps the scheme and the host; so does a URL whose user part
  // is a credential on its own (a DSN's key). A webhook URL loses its path.
  void url(size_t at) {
    size_t s = at;
    while (s > 0 && at - s < 32 && (is_alnum_or_underscore(t_[s - 1]) || t_[s - 1] == '+' || t_[s - 1] == '.' || t_[s - 1] == '-'))
      --s;
    if (s == at || !is_ascii_alpha(t_[s])) return;
    const size_t a = at + 3;
    size_t e = a;
    while (e < n_ && e - a < kValueMost && !kAuthorityEnds.has(t_[e])) ++e;
    auto authority = t_.substr(a, e - a);
    if (size_t u = authority.rfind('@'); u != std::string_view::npos && u > 0) {
      auto user = authority.substr(0, u);
      bool secret = user != kRedacted && (contains(user, ":") || (user.size() >= 16 && has_digit(user) && could_be_credential(user)) ||
                                          prefixed_token_at(user, 0) == user.size());
      if (secret) {
        std::string masked(kRedacted);
        return add(a, a + u, masked, s, a + u + 1);
      }
    }
    static constexpr std::string_view kWebhooks[] = {"hooks.slack.com/services/", "hooks.slack.com/workflows/",
                                                     "hooks.slack.com/triggers/", "discord.com/api/webhooks/",
                                                     "discordapp.com/api/webhooks/"};
    if (a >= n_ || (t_[a] != 'h' && t_[a] != 'd')) return;
    for (auto marker : kWebhooks) {
      if (t_.compare(a, marker.size(), marker) != 0) continue;
      size_t p = a + marker.size(), end = p;
      while (end < n_ && end - p < kValueMost && !kPathEnds.has(t_[end])) ++end;
      if (end > p && t_.substr(p, end - p) != kRedacted) add(p, end, std::string(kRedacted), a, end);
      return;
    }
  }

  // ---- private-key blocks ----

  size_t line_start(size_t at) const {
    size_t b = at;
    while (b > 0 && at - b < kLineMost && t_[b - 1] != '\n') --b;
    return b;
  }
  size_t line_end(size_t at) const {
    const void* nl = std::memchr(t_.data() + at, '\n', n_ - at);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - t_.data()) : n_;
  }

  // Masks the runs of base64 text between `from` and `to`, line by line (real line feeds or
  // "\n" escapes), leaving line numbers and prefixes of a few characters.
  void mask_base64_runs(size_t from, size_t to) {
    size_t i = from;
    while (i < to) {
      if (t_[i] == '\\' && i + 1 < to && t_[i + 1] == 'n') {
        i += 2;
        continue;
      }
      if (!base64_char(t_[i])) {
        ++i;
        continue;
      }
      size_t e = i;
      while (e < to && base64_char(t_[e]) && !(t_[e] == '\\')) ++e;
      if (e - i >= 4) add(i, e, std::string(kRedacted));
      i = e;
    }
  }

  // Whether the line [b, e) is a line of a key's body: base64 text alone, long or random enough
  // not to be a word.
  bool body_line(size_t b, size_t e) const {
    auto line = trim(t_.substr(b, e - b));
    if (line.size() < 4 || !std::all_of(line.begin(), line.end(), base64_char)) return false;
    bool digit = has_digit(line), up = false, low = false;
    for (char ch : line) up = up || is_ascii_upper(ch), low = low || is_ascii_lower(ch);
    return line.size() >= 16 || line.ends_with('=') || (digit && up && low);
  }

  // From the line after `from`: the lines of a key's body, masked, up to the first that is not one.
  void mask_body_lines(size_t from) {
    size_t b = from;
    while (b < n_ && b - from < kPemMost) {
      size_t e = line_end(b);
      if (!body_line(b, e)) break;
      mask_base64_runs(b, e);
      b = e + 1;
    }
  }

  void private_key(size_t at) {
    const size_t ls = line_start(at), le = line_end(at);
    auto head = t_.substr(ls, at - ls);
    size_t dashes = at + 11;
    while (dashes < le && t_[dashes] != '-') {
      if (!is_ascii_alpha(t_[dashes]) && t_[dashes] != ' ') return;  // "PRIVATE KEY BLOCK" is fine, prose is not
      ++dashes;
    }
    if (t_.compare(dashes, 5, "-----") != 0) return;
    const size_t armor_end = dashes + 5;
    if (contains(head, "-----BEGIN ")) {
      // The body runs to the END marker, on later lines or after "\n" escapes on this one.
      auto rest = t_.substr(armor_end, std::min(kPemMost, n_ - armor_end));
      size_t end = rest.find("-----END ");
      if (end != std::string_view::npos) {
        mask_base64_runs(armor_end, armor_end + end);
        next_ = armor_end + end + 9;
        pem_closed_ = line_end(next_);
        return;
      }
      // Cut short (head of a key file): its body lines still go.
      if (le < n_) mask_body_lines(le + 1);
      return;
    }
    // An END marker with no BEGIN before it: the lines were reordered (tac, sort).
    if (contains(head, "-----END ") && at >= pem_closed_ && le < n_) mask_body_lines(le + 1);
  }

  // ---- values under secret keys ----

  // The key around a secret word at `at`, the separator after it and the value: masked when the
  // key names a secret and the value could be one.
  void key_word(size_t at) {
    size_t kb = at;
    while (kb > 0 && at - kb < kKeyMost && key_char(t_[kb - 1])) --kb;
    size_t ke = at;
    while (ke < n_ && ke - at < kKeyMost && key_char(t_[ke])) ++ke;
    while (ke > kb && t_[ke - 1] == '.') --ke;
    next_ = std::max(next_, ke);
    const std::string_view key = t_.substr(kb, ke - kb);
    // A quoted key: "key": or 'key': or \"key\":
    char quote = 0;
    size_t p = ke;
    bool escaped_quote = false;
    if (kb > 0 && (t_[kb - 1] == '"' || t_[kb - 1] == '\'') && p < n_ && t_[p] == t_[kb - 1]) {
      quote = t_[p];
      escaped_quote = kb > 1 && t_[kb - 2] == '\\';
      ++p;
    } else if (p + 1 < n_ && t_[p] == '\\' && t_[p + 1] == '"' && kb > 1 && t_[kb - 1] == '"' && t_[kb - 2] == '\\') {
      quote = '"';
      escaped_quote = true;
      p += 2;
    }
    const size_t key_open = quote ? kb - (escaped_quote ? 2 : 1) : kb;
    size_t q = p;
    while (q < n_ && q - p < 16 && blank(t_[q])) ++q;
    if (q >= n_) return;
    const char sep = t_[q];
    if (equal_folded(key, "bearer")) return bearer(q, q > p);
    const bool header = equal_folded(key, "authorization") || equal_folded(key, "proxy-authorization");
    if ((sep == '=' && !(q + 1 < n_ && t_[q + 1] == '=')) ||
        (sep == ':' && !(q + 1 < n_ && (t_[q + 1] == '/' || t_[q + 1] == ':')))) {
      if (header) return authorization(q + 1, key_open);
      if (!is_value_secret_name(key)) return;
      return setting(key, q + 1, key_open, quote != 0);
    }
    if (q > p && (equal_folded(key, "password") || equal_folded(key, "passwd"))) netrc(q, kb);
  }

  // Where a value that starts at `v` (after blanks) opens its quotes, if it does.
  struct Value {
    size_t begin = 0, end = 0;
    bool quoted = false;
  };
  size_t skip_blanks(size_t v) const {
    size_t start = v;
    while (v < n_ && v - start < 16 && blank(t_[v])) ++v;
    return v;
  }
  // A quoted value on one line; nothing when its quote does not close there.
  std::optional<Value> quoted_value(size_t v) const {
    bool escaped = t_[v] == '\\' && v + 1 < n_ && t_[v + 1] == '"';
    char q = escaped ? '"' : t_[v];
    size_t b = v + (escaped ? 2 : 1), e = b;
    while (e < n_ && e - b < kValueMost && t_[e] != '\n') {
      if (escaped ? (t_[e] == '\\' && e + 1 < n_ && t_[e + 1] == '"') : t_[e] == q) return Value{b, e, true};
      if (t_[e] == '\\' && !escaped) ++e;
      ++e;
    }
    return std::nullopt;
  }
  // One word: up to a blank, a quote, or punctuation that ends a value in a list or a query.
  Value word_value(size_t v, const ByteSet& ends = kWordEnds) const {
    size_t e = v;
    while (e < n_ && e - v < kValueMost && !ends.has(t_[e])) ++e;
    return Value{v, e, false};
  }
  bool starts_line(size_t key_open) const {
    size_t b = key_open;
    while (b > 0 && key_open - b < kLineMost && blank(t_[b - 1])) --b;
    if (b == 0 || t_[b - 1] == '\n') return true;
    // After "export ", a list item's "- ", curl's "> ", or a file name and line number.
    char before = t_[b - 1];
    if (before == ':' || before == '>' || before == '<' || before == '-' || before == '*') return true;
    return b >= 6 && t_.compare(b - 6, 6, "export") == 0 && (b == 6 || t_[b - 7] == '\n' || blank(t_[b - 7]));
  }

  void setting(std::string_view key, size_t after_sep, size_t key_open, bool quoted_key) {
    size_t v = skip_blanks(after_sep);
    if (v >= n_ || t_[v] == '\n' || t_[v] == '\r') return;
    const bool line_start = starts_line(key_open);
    std::optional<Value> value;
    if (t_[v] == '"' || t_[v] == '\'' || (t_[v] == '\\' && v + 1 < n_ && t_[v + 1] == '"')) {
      value = quoted_value(v);
      if (!value) return;
    } else {
      value = word_value(v);
      // A YAML or INI value runs to the end of its line; only a single word is taken for one.
      if (line_start) {
        size_t e = value->end;
        while (e < n_ && blank(t_[e])) ++e;
        if (e < n_ && t_[e] != '\n' && t_[e] != '\r' && t_[e] != '#') return;
      }
    }
    auto text = t_.substr(value->begin, value->end - value->begin);
    if (names_no_value(text) || equal_folded(text, ascii_lower(key))) return;
    // A password or a secret may be any string; other keys (token, auth, api_key) also name
    // settings that hold words, so their values must look random.
    const auto low = ascii_lower(key);
    const bool strong = contains(low, "pass") || contains(low, "secret");
    bool mask;
    if (value->quoted) {
      mask = strong ? !is_plain_path(text) && !contains(text, "://") : could_be_credential(text);
    } else if (looks_like_code(text) || is_plain_path(text) || contains(text, "://")) {
      mask = false;
    } else if (strong && line_start && t_[after_sep - 1] == '=' && !blank(t_[after_sep - 2]) && !blank(t_[after_sep])) {
      // NAME=value as env files, git config and listings write it: whatever the value is.
      mask = true;
    } else {
      mask = strong && (line_start || quoted_key) ? !is_plain_words(text) : could_be_credential(text) && has_digit(text);
    }
    if (mask) add_masked(value->begin, value->end);
  }

  // "Authorization: Bearer …", "Basic …", "token …": the scheme stays, what follows goes.
  void authorization(size_t after_sep, size_t key_open) {
    size_t v = skip_blanks(after_sep);
    char quote = key_open > 0 && (t_[key_open - 1] == '"' || t_[key_open - 1] == '\'') ? t_[key_open - 1] : 0;
    size_t e = v;
    while (e < n_ && e - v < kValueMost && t_[e] != '\n' && t_[e] != '\r' && t_[e] != quote) ++e;
    while (e > v && blank(t_[e - 1])) --e;
    size_t w = v;
    while (w < e && (token_char(t_[w]))) ++w;
    size_t cred = v;
    if (w < e && blank(t_[w])) cred = skip_blanks(w);
    auto text = t_.substr(cred, e - cred);
    if (text.empty() || names_no_value(text) || is_plain_words(text)) return;
    add_masked(cred, e);
  }

  // "Bearer <token>" wherever it stands.
  void bearer(size_t v, bool blank_before) {
    if (!blank_before) return;
    Value value = word_value(v);
    auto text = t_.substr(value.begin, value.end - value.begin);
    if (!names_no_value(text) && could_be_credential(text)) add_masked(value.begin, value.end);
  }

  // A .netrc line: "machine host login name password secret", or "password secret" alone.
  void netrc(size_t v, size_t kb) {
    const size_t ls = line_start(kb);
    auto first = trim_start(t_.substr(ls, kb - ls + 8));
    bool netrc_line = false;
    for (std::string_view w : {"machine ", "default", "login ", "password ", "passwd ", "account "})
      netrc_line = netrc_line || first.starts_with(w);
    if (!netrc_line) return;
    Value value = word_value(v, kNetrcWordEnds);
    auto text = t_.substr(value.begin, value.end - value.begin);
    if (!text.empty() && !contains(text, kRedacted) && text[0] != '$') add_masked(value.begin, value.end);
  }

  std::string_view t_;
  size_t n_;
  std::vector<FoundCredential> found_;
  size_t covered_ = 0;     // nothing is looked for before this offset
  size_t next_ = 0;        // where the scan goes on after the current hit
  size_t pem_closed_ = 0;  // the END marker of a key block masked from its BEGIN ends before this
};

}  // namespace credential_shapes

std::vector<FoundCredential> find_credentials(std::string_view text) {
  return credential_shapes::Scan(text).run();
}

namespace credential_shapes {

// `text` (starting at offset `at` of the text searched) with the credentials `from` to `to` masked.
std::string masked_with(std::string_view text, size_t at, const FoundCredential* from, const FoundCredential* to) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const FoundCredential* f = from; f != to; ++f) {
    out.append(text.data() + copied, f->begin - at - copied);
    out += f->masked;
    copied = f->end - at;
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

}  // namespace credential_shapes

std::optional<std::string> mask_credentials(std::string_view text) {
  auto found = find_credentials(text);
  if (found.empty()) return std::nullopt;
  return credential_shapes::masked_with(text, 0, found.data(), found.data() + found.size());
}

std::optional<std::string> CredentialsOf::masked(std::string_view part) {
  const size_t begin = static_cast<size_t>(part.data() - text_.data()), end = begin + part.size();
  while (next_ < found_.size() && found_[next_].begin < begin) ++next_;
  size_t last = next_;
  while (last < found_.size() && found_[last].end <= end) ++last;
  if (last == next_) return std::nullopt;
  auto out = credential_shapes::masked_with(part, begin, found_.data() + next_, found_.data() + last);
  next_ = last;
  return out;
}

}  // namespace vorn::shell::minimizer
