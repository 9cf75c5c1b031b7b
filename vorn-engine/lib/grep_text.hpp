#pragma once
// search and hasMatch: the grep machinery over one text held in memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "vorn-engine/lib/grep_sink.hpp"

namespace vorn::engine {

struct SearchOptions {
  std::string pattern;
  std::optional<bool> ignore_case;
  std::optional<bool> multiline;
  std::optional<uint32_t> max_count;
  std::optional<uint32_t> offset;
  std::optional<uint32_t> context_before;
  std::optional<uint32_t> context_after;
  std::optional<uint32_t> context;
  std::optional<uint32_t> max_columns;
  std::optional<GrepOutputMode> mode;
};

struct SearchMatch {
  uint32_t line_number = 0;
  std::string line;
  std::vector<ContextLine> context_before;  // written only when not empty
  std::vector<ContextLine> context_after;   // written only when not empty
  bool truncated = false;                   // written only when true
};

struct SearchResult {
  std::vector<SearchMatch> matches;
  uint32_t match_count = 0;
  bool limit_reached = false;
  std::optional<std::string> error;
};

// The context counts of grep and search: contextBefore/contextAfter win over
// context; neither applies outside "content" mode.
void resolve_context(std::optional<uint32_t> before, std::optional<uint32_t> after, std::optional<uint32_t> both,
                     GrepOutputMode mode, uint32_t& out_before, uint32_t& out_after);

// Never fails: failures land in `error`.
SearchResult search_content(std::string_view content, const SearchOptions& options);
std::vector<SearchMatch> collect_search_matches(std::vector<MatchedLine>&& lines);

// Whole-text match test; failures read "Regex error: {}".
base::Result<bool> has_match(std::string_view content, std::string_view pattern, bool ignore_case, bool multiline);

}  // namespace vorn::engine
