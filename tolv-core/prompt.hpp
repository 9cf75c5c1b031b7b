#pragma once
// Prompt strings (PS0..PS4): backslash escapes, then, with promptvars,
// parameter, command and arithmetic expansion.
#include <string>
#include <string_view>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-parser/prompt.hpp"

namespace tolv {

class Interpreter;

// Parses through the process-wide prompt cache; callers get their own copy.
vorn::base::Result<parser::PromptPieces, parser::ParseError> parse_prompt_cached(std::string_view text);
Result<std::string> render_prompt_pieces(Interpreter& shell, const parser::PromptPiece& piece);
Result<std::string> expand_prompt(Interpreter& shell, ExecutionParameters& params, std::string_view text);

}  // namespace tolv
