#pragma once
// Prompt strings (PS0..PS4): backslash escapes, then, with promptvars,
// parameter, command and arithmetic expansion.
#include <optional>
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
// Renders the escapes, then, with `promptvars`, expands parameters, command
// and arithmetic substitutions as inside double quotes; what the escapes
// produced (directory, host name, ...) is never expanded.
Result<std::string> expand_prompt(Interpreter& shell, ExecutionParameters& params, std::string_view text);

// A path with a leading $HOME shown as "~", only at a component boundary;
// a HOME of "/" or "" (or none) shortens nothing.
std::string tilde_shorten(const Interpreter& shell, std::string_view path);
// The same with the home directory already looked up, appended to `out`.
void append_tilde_shortened(std::string& out, const std::optional<std::string>& home, std::string_view path);

// How many prompt texts the cache has parsed so far (misses), for tests.
size_t prompt_parse_count();

}  // namespace tolv
