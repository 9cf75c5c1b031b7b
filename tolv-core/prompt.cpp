#include "tolv-core/prompt.hpp"

namespace tolv {

vorn::base::Result<parser::PromptPieces, parser::ParseError> parse_prompt_cached(std::string_view text) {
  return parser::parse_prompt(text);
}
Result<std::string> render_prompt_pieces(Interpreter&, const parser::PromptPiece&) {
  return fail(Error::unimplemented("prompt expansion"));
}
Result<std::string> expand_prompt(Interpreter&, ExecutionParameters&, std::string_view text) {
  return std::string(text);
}

}  // namespace tolv
