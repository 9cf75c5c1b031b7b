/*
 * Turns a user's pattern text into a matcher pattern for one language: the selector is tidied, the
 * text goes through preprocess_pattern, and the result is built against the language's descriptor.
 */
#include "vorn-ast/compile.hpp"

#include "base/utf8.hpp"

namespace vorn::ast {

base::Result<match::StructuralPattern, match::PatternError> build_pattern_for_language(
    SourceLanguage lang, std::string_view text, std::optional<std::string_view> selector) {
  return match::StructuralPattern::build(text, selector, descriptor(lang));
}

base::Failure invalid_pattern_error(match::PatternError error) {
  return base::Failure{"Invalid pattern: " + error.message()};
}

base::Result<match::StructuralPattern> compile_pattern(std::string_view pattern,
                                                       std::optional<std::string_view> selector,
                                                       match::AstMatchStrictness strictness, SourceLanguage lang) {
  if (selector) {
    selector = base::utf8::trim_white_space(*selector);
    // build_pattern_for_language hands the selector on as it stands, so a blank one has to become
    // nullopt before that call.
    if (selector->empty()) selector.reset();
  }
  std::string text = preprocess_pattern(lang, pattern);
  auto built = build_pattern_for_language(lang, text, selector);
  if (!built) return base::err(invalid_pattern_error(std::move(built.error())));
  match::StructuralPattern compiled = std::move(*built);
  // build takes no strictness, so it is set on the finished pattern.
  compiled.strictness = strictness;
  return compiled;
}

}  // namespace vorn::ast
