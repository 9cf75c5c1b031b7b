#pragma once
// Compiling a user's code pattern for one language.
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "vorn-ast/language.hpp"
#include "vorn-match/pattern.hpp"

namespace vorn::ast {

base::Result<match::StructuralPattern, match::PatternError> build_pattern_for_language(
    SourceLanguage lang, std::string_view text, std::optional<std::string_view> selector);

base::Failure invalid_pattern_error(match::PatternError error);

// `pattern` is written with `$` meta-variables; a selector of white space only counts as none.
base::Result<match::StructuralPattern> compile_pattern(std::string_view pattern,
                                                       std::optional<std::string_view> selector,
                                                       match::AstMatchStrictness strictness, SourceLanguage lang);

}  // namespace vorn::ast
