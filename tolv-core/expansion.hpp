#pragma once
// Word expansion: turns one word as written into fields, one text or a
// pattern (brace, tilde, parameter, command and arithmetic expansion, field
// splitting, pathname expansion).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/patterns.hpp"
#include "tolv-parser/word.hpp"

namespace tolv {

class Interpreter;
struct ExecutionParameters;

struct ExpansionPiece {
  bool splittable = false;  // unquoted: field splitting and pathname expansion apply
  std::string text;
};

struct ExpansionField {
  std::vector<ExpansionPiece> pieces;
  std::string text() const;
};

struct Expansion {
  std::vector<ExpansionField> fields;
  bool concatenate = true;   // inside double quotes, fields join with IFS's first character
  bool from_array = false;   // the fields are list elements
  bool undefined = false;    // came from an unset parameter

  static Expansion of_piece(ExpansionPiece piece);
  static Expansion of_text(std::string text);  // one Splittable piece
  // Fields' texts joined with single blanks.
  std::string joined_text() const;
};

struct ParserOptions {
  bool extended_globbing = false;
  bool posix_mode = false;
  bool sh_mode = false;
  bool tilde_expansion_at_word_start = false;
  bool tilde_expansion_after_colon = false;
};

struct WordExpansionOptions {
  bool tilde_expansion = true;
  bool brace_expansion = true;
  bool command_substitution = true;
  bool pathname_expansion = true;
};

class WordExpander {
 public:
  WordExpander(Interpreter& shell, ExecutionParameters& params);

  Interpreter& shell;
  ExecutionParameters& params;
  ParserOptions parser_options;
  bool disable_brace_expansion = false;
  bool disable_command_substitution = false;
  bool in_pattern = false;
  bool disable_pathname_expansion = false;
  bool in_double_quotes = false;
  bool parse_as_heredoc = false;

  Result<Expansion> basic_expand(std::string_view word);
  Result<std::vector<std::string>> full_expand_with_splitting(std::string_view word);
  Result<Pattern> expand_pattern(std::string_view word);
  Result<Expansion> expand_word_piece(const parser::WordPiece& piece);

  static Result<std::string> expand_to_str(Interpreter& shell, ExecutionParameters& params,
                                           const WordExpansionOptions& options, std::string_view word);
};

// The entry points of the execution core.
Result<std::string> expand_word_to_text(Interpreter& shell, ExecutionParameters& params, std::string_view word);
Result<std::string> expand_assignment_value(Interpreter& shell, ExecutionParameters& params, std::string_view word);
Result<std::vector<std::string>> expand_and_split_word(Interpreter& shell, ExecutionParameters& params,
                                                       std::string_view word);
// A `case` pattern or a pattern operand: quoted parts match literally.
Result<Pattern> expand_word_to_pattern(Interpreter& shell, ExecutionParameters& params, std::string_view word);
// The body of a here-document whose delimiter was not quoted.
Result<std::string> expand_heredoc_body(Interpreter& shell, ExecutionParameters& params, std::string_view body);
// $(( )), (( )), for (( )) and the like: expands the text, then evaluates
// it; writes the "(( text ))" trace line first when `trace` and xtrace are on.
Result<int64_t> expand_and_evaluate_arithmetic(Interpreter& shell, ExecutionParameters& params,
                                               std::string_view text, bool trace);

}  // namespace tolv
