#pragma once
// search and hasMatch: the grep machinery over one text held in memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "vorn-search/grep_sink.hpp"

namespace vorn::search {

// The context counts of grep and search: contextBefore/contextAfter win over
// context; neither applies outside "content" mode.
void resolve_context(std::optional<uint32_t> before, std::optional<uint32_t> after, std::optional<uint32_t> both,
                     GrepOutputMode mode, uint32_t& out_before, uint32_t& out_after);

// Never fails: failures land in `error`.
SearchResult search_content(std::string_view content, const SearchOptions& options);

// The matched lines of one text before they become records: their texts lie
// end to end in one block of the list, a fixed-size entry each.
struct SearchLines {
  LineList lines;
  uint32_t match_count = 0;  // saturated
  bool limit_reached = false;
  std::optional<std::string> error;  // set, the other fields are empty
};
SearchLines search_content_lines(std::string_view content, const SearchOptions& options);
std::vector<SearchMatch> collect_search_matches(LineList&& lines);

// hasMatch in two steps, for a caller that can look for a literal where the
// text lies: the compiled pattern, and the literals any one of which, found
// as a plain substring, is a match (empty when the expression needs more).
// The literals are case-sensitive valid UTF-8 without U+FFFD, so searching
// the text's own characters answers as the search over its UTF-8 does (an
// unpaired surrogate becomes U+FFFD there, and no literal holds one).
struct HasMatchTest {
  std::shared_ptr<const GrepRegex> regex;
  std::vector<std::string> literals;
};
base::Result<HasMatchTest> prepare_has_match(std::string_view pattern, bool ignore_case, bool multiline);

// Whole-text match test; failures read "Regex error: {}".
base::Result<bool> has_match(std::string_view content, std::string_view pattern, bool ignore_case, bool multiline);

}  // namespace vorn::search
