#pragma once
// Per-language node kind vocabularies of the code summary: the comment kind that folds as a
// comment, the kinds whose sibling runs fold as imports, and the kinds that fold as blocks.
#include <optional>
#include <string_view>
#include <vector>

#include "vorn-ast/language.hpp"

namespace vorn::ast {

std::optional<std::string_view> comment_kind(SourceLanguage lang);
const std::vector<std::string_view>& import_kinds(SourceLanguage lang);
const std::vector<std::string_view>& foldable_block_kinds(SourceLanguage lang);
bool is_import_kind(SourceLanguage lang, std::string_view kind);
bool is_foldable_block_kind(SourceLanguage lang, std::string_view kind);

}  // namespace vorn::ast
