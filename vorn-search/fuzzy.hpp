#pragma once
// fuzzyFind: ranks scanned files and directories against a short query typed
// by a person.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-search/fs_cache.hpp"
#include "vorn-search/records.hpp"

namespace vorn::search {

// Drops white space and "-./\_", lower-cases the rest.
std::string normalize_fuzzy_text(std::string_view text);

// Greedy in-order match of `query` in `candidate`: 40 minus 5 per break
// between matched runs, at least 1; none when not all characters match.
std::optional<uint32_t> subsequence_bonus(const std::u32string& query, std::string_view candidate);

struct FuzzyQuery {
  std::string lowered;  // trimmed and lower-cased
  std::string compact;  // normalize_fuzzy_text(lowered)
  std::u32string compact_chars;
  bool ascii = false;   // `lowered` holds only ASCII
  static FuzzyQuery make(std::string_view query);
};

// Scores in scan order; entries scoring 0 and links are left out.
base::Result<std::vector<FuzzyMatch>> score_fuzzy_candidates(const ScanList& entries, const FuzzyQuery& query,
                                                             const base::AbortToken& token);

// Scores, then keeps the best `limit` in result order (higher score first,
// then path); totalMatches counts all that scored.
base::Result<FuzzyFindResult> rank_fuzzy_candidates(const ScanList& entries, const FuzzyQuery& query, uint64_t limit,
                                                    const base::AbortToken& token);

base::Result<FuzzyFindResult> run_fuzzy_find(const FuzzyFindOptions& options, const base::AbortToken& token,
                                              FsScanCache& cache = FsScanCache::global());

}  // namespace vorn::search
