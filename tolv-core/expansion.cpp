// Placeholder expansion: quote removal only, until the real expander lands.
#include "tolv-core/expansion.hpp"

#include "tolv-core/arithmetic.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv {

std::string ExpansionField::text() const {
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}
Expansion Expansion::of_piece(ExpansionPiece piece) {
  Expansion e;
  e.fields.push_back(ExpansionField{{std::move(piece)}});
  return e;
}
Expansion Expansion::of_text(std::string text) { return of_piece({true, std::move(text)}); }
std::string Expansion::joined_text() const {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i].text();
  }
  return out;
}

WordExpander::WordExpander(Interpreter& s, ExecutionParameters& p) : shell(s), params(p) {}

Result<Expansion> WordExpander::basic_expand(std::string_view word) {
  return Expansion::of_text(parser::unquote_literal(word));
}
Result<std::vector<std::string>> WordExpander::full_expand_with_splitting(std::string_view word) {
  return std::vector<std::string>{parser::unquote_literal(word)};
}
Result<Pattern> WordExpander::expand_pattern(std::string_view word) {
  return Pattern::from_text(std::string(word));
}
Result<Expansion> WordExpander::expand_word_piece(const parser::WordPiece&) {
  return fail(Error::unimplemented("word expansion"));
}
Result<std::string> WordExpander::expand_to_str(Interpreter& shell, ExecutionParameters& params,
                                                const WordExpansionOptions&, std::string_view word) {
  WordExpander ex(shell, params);
  auto e = ex.basic_expand(word);
  if (!e) return fail(e.error());
  return e->joined_text();
}

Result<std::string> expand_word_to_text(Interpreter&, ExecutionParameters&, std::string_view word) {
  return parser::unquote_literal(word);
}
Result<std::string> expand_assignment_value(Interpreter&, ExecutionParameters&, std::string_view word) {
  return parser::unquote_literal(word);
}
Result<std::vector<std::string>> expand_and_split_word(Interpreter&, ExecutionParameters&, std::string_view word) {
  return std::vector<std::string>{parser::unquote_literal(word)};
}
Result<Pattern> expand_word_to_pattern(Interpreter&, ExecutionParameters&, std::string_view word) {
  return Pattern::from_text(std::string(word));
}
Result<std::string> expand_heredoc_body(Interpreter&, ExecutionParameters&, std::string_view body) {
  return std::string(body);
}
Result<int64_t> expand_and_evaluate_arithmetic(Interpreter& shell, ExecutionParameters&, std::string_view text,
                                               bool) {
  return evaluate_arithmetic(shell, text);
}

}  // namespace tolv
