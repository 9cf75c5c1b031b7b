#pragma once
// search and hasMatch: the grep machinery over one text held in memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "vorn-search/grep_sink.hpp"

namespace vorn::engine {

// The context counts of grep and search: contextBefore/contextAfter win over
// context; neither applies outside "content" mode.
void resolve_context(std::optional<uint32_t> before, std::optional<uint32_t> after, std::optional<uint32_t> both,
                     GrepOutputMode mode, uint32_t& out_before, uint32_t& out_after);

// Never fails: failures land in `error`.
SearchResult search_content(std::string_view content, const SearchOptions& options);
std::vector<SearchMatch> collect_search_matches(LineList&& lines);

// Whole-text match test; failures read "Regex error: {}".
base::Result<bool> has_match(std::string_view content, std::string_view pattern, bool ignore_case, bool multiline);

}  // namespace vorn::engine
