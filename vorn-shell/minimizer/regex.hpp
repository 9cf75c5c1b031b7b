#pragma once
// Compiled patterns of the TOML filters: the grep dialect (through its front
// end) compiled by RE2 with the filters' limits. Immutable and safe to search
// from many threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace re2 {
class RE2;
class RE2Set;
}  // namespace re2

namespace vorn::shell::minimizer {

class FilterRegex {
 public:
  // Fails with the engine's error text.
  static base::Result<FilterRegex> compile(std::string_view pattern);

  bool search(std::string_view text) const;
  // Every non-overlapping match replaced by the expanded template.
  // `budget`: the replaced text may not grow past it; false when it would.
  bool replace_all(std::string_view text, const std::string& replacement, std::string& out, size_t budget) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

class FilterRegexSet {
 public:
  static base::Result<FilterRegexSet> compile(const std::vector<std::string>& patterns);
  // Whether any pattern occurs anywhere in `line`.
  bool matches(std::string_view line) const;
  // The answer for `line` of the direct reading of `pattern`, which decides the simple patterns
  // without the engine; false when that reading leaves it to the engine.
  static bool plain_answer(std::string_view pattern, std::string_view line, bool& answer);

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vorn::shell::minimizer
