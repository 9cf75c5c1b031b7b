#include "vorn-search/fuzzy.hpp"

#include <algorithm>

#include "base/case_map.hpp"
#include "base/utf8.hpp"

namespace vorn::engine {
namespace {

bool is_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == '\\' || c == '_'; }

using base::utf8::append_utf8;

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

uint32_t score_entry(const ScanEntry& e, const FuzzyQuery& q, std::string& scratch) {
  std::string_view name = last_component(e.rel_path);
  std::string lowered_name = base::to_lower_full(name);
  if (lowered_name == q.lowered) return 120;
  if (lowered_name.compare(0, q.lowered.size(), q.lowered) == 0) return 100;
  if (lowered_name.find(q.lowered) != std::string::npos) return 80;
  bool has_slash = q.lowered.find('/') != std::string::npos;
  if (!has_slash) {
    scratch = normalize_fuzzy_text(name);
    if (auto b = subsequence_bonus(q.compact_chars, scratch)) return 50 + *b;
    return 0;
  }
  if (base::to_lower_full(e.rel_path).find(q.lowered) != std::string::npos) return 60;
  scratch = normalize_fuzzy_text(name);
  if (auto b = subsequence_bonus(q.compact_chars, scratch)) return 50 + *b;
  std::string path_norm = normalize_fuzzy_text(e.rel_path);
  if (path_norm == q.compact) return 70;
  if (auto b = subsequence_bonus(q.compact_chars, path_norm)) return 30 + *b;
  return 0;
}

}  // namespace

std::string normalize_fuzzy_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) {
      if (is_separator(static_cast<unsigned char>(c)) || base::utf8::is_white_space(static_cast<unsigned char>(c))) continue;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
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
    if (!d.valid()) append_utf8(one, c);
    else one.assign(text.substr(start, i - start));
    out += base::to_lower_full(one);
  }
  return out;
}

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
  return std::max<uint32_t>(bonus, 1);
}

FuzzyQuery FuzzyQuery::make(std::string_view query) {
  FuzzyQuery q;
  q.lowered = base::to_lower_full(base::utf8::trim_white_space(query));
  q.compact = normalize_fuzzy_text(q.lowered);
  size_t i = 0;
  while (i < q.compact.size()) {
    auto d = base::utf8::decode_at(q.compact, i);
    q.compact_chars.push_back(d.cp);
    i += d.len;
  }
  return q;
}

base::Result<std::vector<FuzzyMatch>> score_fuzzy_candidates(const ScanList& entries, const FuzzyQuery& query,
                                                             const base::AbortToken& token) {
  std::vector<FuzzyMatch> out;
  std::string scratch;
  for (const ScanEntry& e : entries) {
    if (auto message = token.check_message()) return base::fail(*message);
    if (e.kind == 3) continue;
    bool dir = e.kind == 2;
    uint32_t score;
    if (query.lowered.empty()) {
      score = dir ? 11 : 1;
    } else {
      score = score_entry(e, query, scratch);
      if (score == 0) continue;
      if (dir) score += 10;
    }
    FuzzyMatch m;
    m.path = dir ? e.rel_path + "/" : e.rel_path;
    m.score = score;
    m.is_directory = dir;
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<FuzzyFindResult> run_fuzzy_find(const FuzzyFindOptions& options, const base::AbortToken& token,
                                              FsScanCache& cache) {
  auto root = resolve_search_dir(options.path);
  if (!root.ok()) return base::err(std::move(root).error());
  uint64_t limit = options.max_results.value_or(100);
  if (limit == 0) return FuzzyFindResult{};
  FuzzyQuery query = FuzzyQuery::make(options.query);
  if (!query.lowered.empty() && query.compact.empty()) return FuzzyFindResult{};

  ScanFlags flags;
  flags.include_hidden = options.hidden.value_or(false);
  flags.use_gitignore = options.gitignore.value_or(true);
  flags.skip_node_modules = true;
  flags.follow_links = true;
  flags.collect_metadata = false;

  std::vector<FuzzyMatch> scored;
  if (options.cache.value_or(false)) {
    auto outcome = cache.get_or_scan(*root, flags, token);
    if (!outcome.ok()) return base::err(std::move(outcome).error());
    auto s = score_fuzzy_candidates(*outcome->entries, query, token);
    if (!s.ok()) return base::err(std::move(s).error());
    scored = std::move(s).value();
    if (scored.empty() && !query.lowered.empty() && outcome->age_ms >= cache.empty_recheck_ms()) {
      auto fresh = cache.rescan(*root, flags, true, token);
      if (!fresh.ok()) return base::err(std::move(fresh).error());
      auto again = score_fuzzy_candidates(**fresh, query, token);
      if (!again.ok()) return base::err(std::move(again).error());
      scored = std::move(again).value();
    }
  } else {
    auto fresh = cache.rescan(*root, flags, false, token);
    if (!fresh.ok()) return base::err(std::move(fresh).error());
    auto s = score_fuzzy_candidates(**fresh, query, token);
    if (!s.ok()) return base::err(std::move(s).error());
    scored = std::move(s).value();
  }
  auto better = [](const FuzzyMatch& a, const FuzzyMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  };
  FuzzyFindResult result;
  result.total_matches = static_cast<uint32_t>(std::min<size_t>(scored.size(), UINT32_MAX));
  size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  scored.resize(keep);
  result.matches = std::move(scored);
  return result;
}

}  // namespace vorn::engine
