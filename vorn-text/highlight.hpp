#pragma once
// Syntax highlighting to terminal colours: the highlighting side's own
// language vocabulary (75 syntaxes and an alias table), TextMate grammars run
// line by line, and the mapping of scopes to eleven colour slots.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text::highlight {

// Colour texts by slot: comment, keyword, function, variable, string, number,
// type, operator, punctuation, inserted, deleted. An empty text leaves its
// slot uncoloured.
using Colors = std::array<std::string, 11>;

// The code with each coloured run written as its colour, the text, then
// ESC[39m. An unknown or absent language gives the code uncoloured.
std::string highlight_code(std::string_view code, const std::optional<std::string>& lang, const Colors& colors);
bool supports_language(std::string_view lang);
// The 75 syntax names, in set order.
std::vector<std::string> supported_languages();

// The syntax name that `lang` resolves to, if any (for tests).
std::optional<std::string> find_syntax(std::string_view lang);
// The slot of one scope, or -1 (for tests).
int scope_slot(std::string_view scope);

}  // namespace vorn::text::highlight
