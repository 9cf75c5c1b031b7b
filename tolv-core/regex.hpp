#pragma once
// The one place where the interpreter compiles regular expressions: a
// per-thread cache of compiled expressions with a backtracking limit, so a
// pathological expression ends with an error instead of hanging.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolv-core/error.hpp"

namespace tolv {

// Byte offsets [start, end) of each group; group 0 is the whole match.
struct RegexMatch {
  std::vector<std::optional<std::pair<size_t, size_t>>> groups;
};

class Regex {
 public:
  virtual ~Regex() = default;
  // Whether the expression matches somewhere in the text (anchors in the
  // expression decide how much of the text it must cover).
  virtual Result<bool> is_match(std::string_view text) const = 0;
  // The first match at or after `start`, with its groups.
  virtual Result<std::optional<RegexMatch>> find(std::string_view text, size_t start = 0) const = 0;
  virtual size_t group_count() const = 0;
};

// Compile failures are InvalidRegexError; match-time failures (the
// backtracking limit) are RegexError.
Result<std::shared_ptr<const Regex>> compile_regex_cached(std::string_view source, bool case_insensitive,
                                                          bool multiline);

}  // namespace tolv
