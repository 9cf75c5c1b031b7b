/*
 * Finds files and directories that fit a typed query and ranks them. run_fuzzy_find resolves the
 * directory, obtains a scan list through the cache object and hands it to rank_fuzzy_candidates,
 * which sorts what score_all found. score_all shares the list among worker threads in pieces and
 * calls score_entry for each candidate, where 0 means no match. Comparisons use lower-cased text,
 * or normalized text that also lacks separators and white space.
 */
#include "vorn-search/fuzzy.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/case_map.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"

namespace vorn::search {
namespace {

// Entries per piece of parallel scoring, and the token is tested this often.
constexpr size_t kChunk = 2048;
// A full piece tests the token 8 times, at offsets 0, 256 and so on up to 1792.
constexpr size_t kCheckEvery = 256;

// These characters vanish from normalized text, so "src/my_file.ts" and "src/my-file.ts" both
// become "srcmyfilets".
bool is_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == '\\' || c == '_'; }

using base::utf8::append_utf8;

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the characters of `compact` (ASCII, normalized) occur in order in
// `text` (ASCII) once it is normalized. Separators and white space never
// equal a character of a normalized text, so they need no skipping.
bool ascii_subsequence(std::string_view compact, std::string_view text) {
  // Taking the earliest place for each character is enough: if any match in order exists, this one
  // does too.
  size_t j = 0;
  for (size_t i = 0; i < text.size() && j < compact.size(); ++i) {
    if (ascii_lower(text[i]) == compact[j]) ++j;
  }
  return j == compact.size();
}

// Reused texts of one scoring thread.
struct Scratch {
  // The strings keep their capacity from one entry to the next, which saves allocations. Each
  // thread needs its own Scratch.
  std::string lowered;
  std::string normalized;
};

// Gives the same text as normalize_fuzzy_text but reuses the buffer for ASCII. The two ASCII loops
// must stay alike, or queries and candidates would be normalized differently.
void normalize_into(std::string_view text, std::string& out) {
  if (all_ascii(text)) {
    out.clear();
    for (char c : text) {
      if (is_separator(static_cast<unsigned char>(c)) || base::utf8::is_white_space(static_cast<unsigned char>(c))) continue;
      out.push_back(ascii_lower(c));
    }
    return;
  }
  out = normalize_fuzzy_text(text);
}

// Returns the score of the first test that passes, so the order of tests decides the result. A
// subsequence of the name gives 51 to 90 and one of the whole path 31 to 70, as the bonus runs
// from 1 to 40. The query "main" gives 100 for "src/main.cc"; "mncc" skips "ai" once, so its bonus
// is 35 and its score 85.
uint32_t score_entry(const ScanEntry& e, const FuzzyQuery& q, bool has_slash, Scratch& s) {
  std::string_view name = last_component(e.rel_path);
  // An ASCII candidate that does not hold the compact query in order passes
  // none of the tests below (each of them implies it), so it is dropped here.
  if (q.ascii && all_ascii(has_slash ? std::string_view(e.rel_path) : name) &&
      !ascii_subsequence(q.compact, has_slash ? std::string_view(e.rel_path) : name)) {
    return 0;
  }
  base::to_lower_full_into(name, s.lowered);
  // A name holds no "/", so this test and the next two can pass only for a query without one.
  if (s.lowered == q.lowered) return 120;
  if (s.lowered.compare(0, q.lowered.size(), q.lowered) == 0) return 100;
  if (s.lowered.find(q.lowered) != std::string::npos) return 80;
  // A query without "/" is judged by the name alone; directories further up the path do not count.
  if (!has_slash) {
    normalize_into(name, s.normalized);
    if (auto b = subsequence_bonus(q.compact_chars, s.normalized)) return 50 + *b;
    return 0;
  }
  // Overwrites the lower-cased name, which the tests below no longer need.
  base::to_lower_full_into(e.rel_path, s.lowered);
  if (s.lowered.find(q.lowered) != std::string::npos) return 60;
  normalize_into(name, s.normalized);
  if (auto b = subsequence_bonus(q.compact_chars, s.normalized)) return 50 + *b;
  normalize_into(e.rel_path, s.normalized);
  // Reached when only separators differ: "src/my-file.ts" is not contained in "src/my_file.ts",
  // but their normalized forms are equal.
  if (s.normalized == q.compact) return 70;
  if (auto b = subsequence_bonus(q.compact_chars, s.normalized)) return 30 + *b;
  return 0;
}

// A candidate that scored: its place in the scan and its score.
struct Scored {
  uint32_t index;
  uint32_t score;
};

// Scores every entry, in parallel pieces on the worker pool (the calling
// thread takes part); the result keeps scan order.
base::Result<std::vector<Scored>> score_all(const ScanList& entries, const FuzzyQuery& query,
                                            const base::AbortToken& token) {
  const size_t n = entries.size();
  // Rounds up: 5000 entries make 3 pieces, the last one from 4096 to 4999. An empty list makes
  // none, and the worker returns at once.
  const size_t chunks = (n + kChunk - 1) / kChunk;
  const bool has_slash = query.lowered.find('/') != std::string::npos;
  // Each piece is claimed by one thread through `next`, so its slot is filled without a lock.
  // Joining the slots by number restores scan order whatever thread finished first.
  std::vector<std::vector<Scored>> pieces(chunks);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::optional<std::string> error;
  // What throws here (no memory for the scores) fails the call, through
  // run_with_helpers.
  auto work = [&]() {
    Scratch scratch;
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      std::vector<Scored>& out = pieces[c];
      const size_t end = std::min(n, (c + 1) * kChunk);
      for (size_t i = c * kChunk; i < end; ++i) {
        if ((i - c * kChunk) % kCheckEvery == 0) {
          if (auto message = token.check_message()) {
            std::lock_guard<std::mutex> lock(error_mu);
            // The first message wins; `stop` makes the other threads quit before their next piece.
            if (!error) error = std::move(*message);
            stop = true;
            return;
          }
        }
        const ScanEntry& e = entries[i];
        // Entries that are symbolic links are never candidates.
        if (e.kind == 3) continue;
        bool dir = e.kind == 2;
        uint32_t score;
        if (query.lowered.empty()) {
          // An empty query lists everything, with directories ahead of files.
          score = dir ? 11 : 1;
        } else {
          try {
            score = score_entry(e, query, has_slash, scratch);
          } catch (...) {
            std::lock_guard<std::mutex> lock(error_mu);
            if (!error) error = "fuzzy scoring failed";
            stop = true;
            return;
          }
          // Must come before the directory bonus, or a directory that does not match would be
          // listed with 10.
          if (score == 0) continue;
          if (dir) score += 10;
        }
        out.push_back(Scored{static_cast<uint32_t>(i), score});
      }
    }
  };
  // The calling thread does a share itself, hence the minus one: 8 workers and 3 pieces give 2
  // helpers. A single piece runs without helpers.
  size_t helpers = chunks > 1 ? std::min(base::worker_count(), chunks) - 1 : 0;
  base::run_with_helpers(helpers, work);
  // `error` is read without its lock, so all helpers must have finished by now.
  if (error) return base::fail(*error);
  std::vector<Scored> all;
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  all.reserve(total);
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Byte order of two result paths, a directory's with its "/" appended,
// without building either.
bool path_before(const ScanEntry& a, const ScanEntry& b) {
  std::string_view x = a.rel_path, y = b.rel_path;
  size_t common = std::min(x.size(), y.size());
  if (int c = std::memcmp(x.data(), y.data(), common)) return c < 0;
  // Gives the byte at i as if a directory ended in "/". The file "a.txt" thus comes before the
  // directory "a", as "." is below "/", while the file "a0" comes after it. The -1 puts a path
  // before its own extensions.
  auto at = [](std::string_view p, bool dir, size_t i) -> int {
    if (i < p.size()) return static_cast<unsigned char>(p[i]);
    if (i == p.size() && dir) return '/';
    return -1;  // past the end
  };
  bool xd = a.kind == 2, yd = b.kind == 2;
  for (size_t i = common;; ++i) {
    int cx = at(x, xd, i), cy = at(y, yd, i);
    if (cx != cy) return cx < cy;
    // Both paths ended together. Equal paths must give false, as sorting needs a strict order.
    if (cx < 0) return false;
  }
}

FuzzyMatch make_match(const ScanEntry& e, uint32_t score) {
  bool dir = e.kind == 2;
  FuzzyMatch m;
  m.path = dir ? e.rel_path + "/" : e.rel_path;
  m.score = score;
  m.is_directory = dir;
  return m;
}

}  // namespace

std::string normalize_fuzzy_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (all_ascii(text)) {
    for (char c : text) {
      if (is_separator(static_cast<unsigned char>(c)) || base::utf8::is_white_space(static_cast<unsigned char>(c))) continue;
      out.push_back(ascii_lower(c));
    }
    return out;
  }
  size_t i = 0;
  std::string one;
  while (i < text.size()) {
    size_t start = i;
    auto d = base::utf8::decode_at(text, i);
    i += d.len;
    char32_t c = d.cp;
    if (is_separator(c) || base::utf8::is_white_space(c)) continue;
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      continue;
    }
    // Each character is mapped on its own, as the whole text would not be.
    one.clear();
    // An invalid sequence is written as its decoded code point and not as the raw bytes.
    if (!d.valid()) append_utf8(one, c);
    else one.assign(text.substr(start, i - start));
    out += base::to_lower_full(one);
  }
  return out;
}

// Matches greedily from the left and rates how closely the characters stand together. It counts
// interruptions, not their length, and what precedes the first match is free: "abc" in "axxbc" has
// one gap and gives 40 - 5 = 35. An empty query fits any candidate that is not empty, so callers
// must handle it beforehand.
std::optional<uint32_t> subsequence_bonus(const std::u32string& query, std::string_view candidate) {
  if (candidate.empty()) return std::nullopt;
  size_t j = 0;
  uint32_t gaps = 0;
  bool matched_any = false;
  size_t prev = 0;
  size_t index = 0;
  size_t i = 0;
  while (i < candidate.size() && j < query.size()) {
    auto [c, len] = base::utf8::decode_at(candidate, i);
    i += len;
    if (c == query[j]) {
      // Positions count characters and not bytes, so a multibyte character does not look like a
      // gap.
      if (matched_any && index != prev + 1 && gaps < UINT32_MAX) ++gaps;
      matched_any = true;
      prev = index;
      ++j;
    }
    ++index;
  }
  if (j != query.size()) return std::nullopt;
  uint64_t penalty = std::min<uint64_t>(uint64_t{5} * gaps, UINT32_MAX);
  uint32_t bonus = penalty >= 40 ? 0 : static_cast<uint32_t>(40 - penalty);
  // From 8 gaps on the bonus would be 0; the floor of 1 still ranks the match above the bare base
  // score.
  return std::max<uint32_t>(bonus, 1);
}

// " Src/Main " gives lowered "src/main" and compact "srcmain". compact_chars holds the same text
// as code points, since subsequence_bonus compares decoded characters.
FuzzyQuery FuzzyQuery::make(std::string_view query) {
  FuzzyQuery q;
  q.lowered = base::to_lower_full(base::utf8::trim_white_space(query));
  q.compact = normalize_fuzzy_text(q.lowered);
  // Allows the quick rejection in score_entry, which compares single bytes and so needs ASCII on
  // both sides.
  q.ascii = all_ascii(q.lowered);
  size_t i = 0;
  while (i < q.compact.size()) {
    auto d = base::utf8::decode_at(q.compact, i);
    q.compact_chars.push_back(d.cp);
    i += d.len;
  }
  return q;
}

// Returns every match in scan order, unsorted and without a limit.
base::Result<std::vector<FuzzyMatch>> score_fuzzy_candidates(const ScanList& entries, const FuzzyQuery& query,
                                                             const base::AbortToken& token) {
  auto scored = score_all(entries, query, token);
  if (!scored) return base::err(std::move(scored).error());
  std::vector<FuzzyMatch> out;
  out.reserve(scored->size());
  for (const Scored& s : *scored) out.push_back(make_match(entries[s.index], s.score));
  return out;
}

base::Result<FuzzyFindResult> rank_fuzzy_candidates(const ScanList& entries, const FuzzyQuery& query, uint64_t limit,
                                                    const base::AbortToken& token) {
  auto scored = score_all(entries, query, token);
  if (!scored) return base::err(std::move(scored).error());
  std::vector<Scored>& all = *scored;
  auto better = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores need this second criterion because partial_sort keeps no order among equals,
    // and the cut at `keep` would vary with it.
    return path_before(entries[a.index], entries[b.index]);
  };
  FuzzyFindResult result;
  // Counts all matches, including those the limit cuts off.
  result.total_matches = static_cast<uint32_t>(std::min<size_t>(all.size(), UINT32_MAX));
  size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, all.size()));
  // Only the first `keep` places are put in order, which is cheaper than a full sort when few
  // results are wanted.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), better);
  result.matches.reserve(keep);
  for (size_t k = 0; k < keep; ++k) result.matches.push_back(make_match(entries[all[k].index], all[k].score));
  return result;
}

base::Result<FuzzyFindResult> run_fuzzy_find(const FuzzyFindOptions& options, const base::AbortToken& token,
                                              FsScanCache& cache) {
  auto root = resolve_search_dir(options.path);
  if (!root.ok()) return base::err(std::move(root).error());
  uint64_t limit = options.max_results.value_or(100);
  // Comes after the directory check, so a bad path fails even with a limit of 0, but before any
  // scan.
  if (limit == 0) return FuzzyFindResult{};
  FuzzyQuery query = FuzzyQuery::make(options.query);
  // A query of separators only, such as "--", has an empty compact form, which would fit nearly
  // everything as a subsequence. A blank query is different: it goes on and lists all.
  if (!query.lowered.empty() && query.compact.empty()) return FuzzyFindResult{};

  ScanFlags flags;
  flags.include_hidden = options.hidden.value_or(false);
  flags.use_gitignore = options.gitignore.value_or(true);
  flags.skip_node_modules = true;
  flags.follow_links = true;
  flags.collect_metadata = false;

  if (options.cache.value_or(false)) {
    auto outcome = cache.get_or_scan(*root, flags, token);
    if (!outcome.ok()) return base::err(std::move(outcome).error());
    auto ranked = rank_fuzzy_candidates(*outcome->entries, query, limit, token);
    if (!ranked.ok()) return base::err(std::move(ranked).error());
    // A cached list may predate the file being looked for, so an empty answer is tried once more
    // on a fresh scan. With the default of 200 ms, a list 350 ms old is scanned again and one 50
    // ms old is believed.
    if (ranked->total_matches == 0 && !query.lowered.empty() && outcome->age_ms >= cache.empty_recheck_ms()) {
      auto fresh = cache.rescan(*root, flags, true, token);
      if (!fresh.ok()) return base::err(std::move(fresh).error());
      return rank_fuzzy_candidates(**fresh, query, limit, token);
    }
    return ranked;
  }
  // Even without caching this goes through the cache: rescan drops the stored list of the same key
  // and stores nothing new.
  auto fresh = cache.rescan(*root, flags, false, token);
  if (!fresh.ok()) return base::err(std::move(fresh).error());
  return rank_fuzzy_candidates(**fresh, query, limit, token);
}

}  // namespace vorn::search
