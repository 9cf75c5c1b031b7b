#include "tolv-core/patterns.hpp"

namespace tolv {

Pattern Pattern::from_text(std::string text) {
  Pattern p;
  p.pieces.push_back({PatternPiece::Kind::Pattern, std::move(text)});
  return p;
}
bool Pattern::is_empty() const {
  for (const auto& p : pieces)
    if (!p.text.empty()) return false;
  return true;
}
bool Pattern::has_glob_syntax() const { return false; }
Result<std::string> Pattern::to_regex_str(bool, bool) const { return fail(Error::unimplemented("patterns")); }
Result<bool> Pattern::exactly_matches(std::string_view) const { return fail(Error::unimplemented("patterns")); }
Result<std::optional<size_t>> Pattern::match_prefix(std::string_view, bool) const {
  return fail(Error::unimplemented("patterns"));
}
Result<std::optional<size_t>> Pattern::match_suffix(std::string_view, bool) const {
  return fail(Error::unimplemented("patterns"));
}
Result<std::optional<std::pair<size_t, size_t>>> Pattern::find_longest(std::string_view, size_t) const {
  return fail(Error::unimplemented("patterns"));
}
Result<std::vector<std::string>> expand_pathname_pattern(const Interpreter&, const Pattern&) {
  return fail(Error::unimplemented("pathname expansion"));
}

}  // namespace tolv
