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

// The most fields one command, one split word or one array value may have:
// beyond them a script fails with "too much data" instead of exhausting the
// host's memory (the most text one value may hold is the session's
// Interpreter::capture_limit). A field costs about a hundred bytes beyond
// its text, so this follows the capture limit: 2M fields under the default.
size_t max_expansion_fields(const Interpreter& shell);

struct ExpansionPiece {
  bool splittable = false;  // unquoted: field splitting and pathname expansion apply
  std::string text;
  // Unquoted text written in the script itself (not the result of an
  // expansion): pathname expansion applies, field splitting does not.
  bool script_text = false;
};

struct ExpansionField {
  std::vector<ExpansionPiece> pieces;
  std::string text() const;
  // A field of one piece, moved in (a braced list would copy the piece).
  static ExpansionField of(ExpansionPiece piece) {
    ExpansionField f;
    f.pieces.push_back(std::move(piece));
    return f;
  }
};

struct Expansion {
  std::vector<ExpansionField> fields;
  bool concatenate = true;   // inside double quotes, fields join with IFS's first character
  bool from_array = false;   // the fields are list elements
  bool undefined = false;    // came from an unset parameter

  static Expansion of_piece(ExpansionPiece piece);
  static Expansion of_text(std::string text);  // one Splittable piece
  // Fields' texts joined with single blanks.
  std::string joined_text() const&;
  // The same, reusing the first piece's storage (no copy for one piece).
  std::string joined_text() &&;
};

struct ParserOptions {
  // The shell's settings (parse_settings_for); none is on until filled.
  parser::ParseSettings settings{.extglob = false, .posix = false, .sh_emulation = false, .expand_tilde = true};
  bool tilde_expansion_at_word_start = false;
  bool tilde_expansion_after_colon = false;
  // "name=~" as a word of its own (not an assignment) expands the tilde.
  bool tilde_in_assignment_words = false;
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
  // The word becomes one text (assignment values, case words,
  // here-strings): an unquoted "$*"-like expansion joins its fields with
  // IFS's first character, as it would inside double quotes.
  bool single_text = false;
  // Set for the next basic_expand of a word that becomes fields: the
  // elements of an unquoted list expansion are joined with IFS's first
  // character before splitting, so an empty element between non-blank
  // delimiters still gives an empty field.
  bool join_unquoted_lists = false;
  // Expanding the value of an assignment (single_text is set too).
  bool assignment_value = false;
  // A "*" list beside a "@" list in the same quotes joins as it would alone
  // (assignment values and here-strings).
  bool star_lists_joined = false;
  // The quoted text being expanded also holds a "@" list: ${a[*]@A} and
  // ${*@A} split as their "@" forms do (set while that text expands).
  bool star_beside_list = false;
  // Under a null IFS, an unquoted "*" list in a single text joins with a blank.
  bool blank_joins_lists = false;
  // An unquoted list with elements, all of them empty, is not null to ${a[@]:-w} and the
  // like (an assignment's value, not an array element's; a here-string).
  bool lists_null_only_when_empty = false;
  // Expanding a here-document body, where "$*"-like lists join as bash
  // joins them there.
  bool in_heredoc_body = false;

  Result<Expansion> basic_expand(std::string_view word);
  // The same for a word the caller gives up: its text is let go as soon as it is parsed, and a
  // ${...} operand inside it is taken rather than copied, so operands nested inside each other
  // hold one copy of the text between them rather than one per level.
  Result<Expansion> basic_expand_owned(std::string word);
  Result<std::vector<std::string>> full_expand_with_splitting(std::string_view word);
  Result<Pattern> expand_pattern(std::string_view word, bool first_field = false);
  Result<Expansion> expand_word_piece(const parser::WordPiece& piece);
  // The pieces of a double-quoted sequence (or of a here-document body):
  // everything comes back Unsplittable; fields of "$*"-like expansions are
  // joined with IFS's first character.
  Result<Expansion> expand_quoted_sequence(const parser::WordPieces& pieces, bool disposable = false);
  // The text of an arithmetic expression with its parameter, command and
  // arithmetic substitutions expanded and double quotes removed.
  Result<std::string> expand_arithmetic_text(std::string_view text);

  static Result<std::string> expand_to_str(Interpreter& shell, ExecutionParameters& params,
                                           const WordExpansionOptions& options, std::string_view word);

  // Set just before expand_word_piece on a piece of a word parsed for this expansion alone (not
  // shared through the cache of parsed words), and cleared as that call starts.
  bool disposable_piece = false;

 private:
  Result<Expansion> expand_basic(std::string_view word, std::string* owned);
};

// Brace expansion of a word as written: one word per alternative, in order
// (the word itself when it holds no brace expression). Each alternative
// later expands as a word of its own, so it stays one field whatever IFS
// holds; an empty alternative disappears like an empty unquoted word.
std::vector<std::string> expand_braces(const WordExpander& expander, std::string_view word);

// Cuts Splittable expansion results at IFS characters: IFS whitespace runs
// delimit and are trimmed at the ends, each other IFS character delimits
// one field (so a::b gives three). Quoted pieces and script text are never
// cut; a field left with no quoted piece and no text disappears.
// `too_many`, when given, is set when the fields would pass
// max_expansion_fields (the list then stops there).
std::vector<ExpansionField> split_fields_by_ifs(const WordExpander& expander, std::vector<ExpansionField> fields,
                                               bool* too_many = nullptr);

// Pathname expansion of one field: the matching paths, or the field's text
// when it holds no glob syntax or nothing matched (nullglob: nothing;
// failglob: NoMatch).
Result<std::vector<std::string>> expand_pathnames_in_field(WordExpander& expander, const ExpansionField& field);

// ~, ~user, ~+, ~-, ~N, ~+N, ~-N; prefixes that name nothing keep their text.
Result<std::string> expand_tilde_prefix(const Interpreter& shell, const parser::TildePrefix& tilde);

// The entry points of the execution core. Brace expansion applies only to
// words that become fields (expand_and_split_word): assignment values, case
// words, here-strings and patterns keep their braces.
// A single text (redirection targets, case words, here-strings): no field
// splitting or pathname expansion.
// `assignment_words` as for expand_and_split_word (case words and [[ ]]
// operands).
// A here-string's word.
Result<std::string> expand_here_string(Interpreter& shell, ExecutionParameters& params, std::string_view word);
Result<std::string> expand_word_to_text(Interpreter& shell, ExecutionParameters& params, std::string_view word,
                                        bool assignment_words = false);
// The value of an element of an array's list ([k]=w): then an unquoted "*"
// list joins with a blank under a null IFS when the array is an indexed one.
enum class ListElement : uint8_t { None, Indexed, Associative };
Result<std::string> expand_assignment_value(Interpreter& shell, ExecutionParameters& params, std::string_view word,
                                            ListElement element = ListElement::None);
// The key that the subscript of an associative array inside a name string names (unset 'A[$k]',
// printf -v 'A["k"]', test -v): expanded as the subscript of an assignment word is.
Result<std::string> expand_name_string_key(Interpreter& shell, std::string_view subscript);
// `assignment_words`: a word reading like an assignment ("name=~/x")
// expands a tilde after its '=' (not for the elements of an array value).
Result<std::vector<std::string>> expand_and_split_word(Interpreter& shell, ExecutionParameters& params,
                                                       std::string_view word, bool assignment_words = true);
// The one field a word becomes when it needs no expansion machinery: plain
// text, or a reference to stored text that splitting and globbing leave
// whole. nullopt means expand_and_split_word must decide.
std::optional<std::string> expand_simple_field(Interpreter& shell, std::string_view word);
// A `case` pattern or a pattern operand: quoted parts match literally;
// extended globbing follows extglob. With `first_field`, a word that
// expands to several fields ("$@") is its first field alone, as a `case`
// pattern is; otherwise the fields are joined with blanks.
Result<Pattern> expand_word_to_pattern(Interpreter& shell, ExecutionParameters& params, std::string_view word,
                                       bool first_field = false);
// The body of a here-document whose delimiter was not quoted.
Result<std::string> expand_heredoc_body(Interpreter& shell, ExecutionParameters& params, std::string_view body);
// $(( )), (( )), for (( )) and the like: expands the text, then evaluates
// it. `as_command` is for (( )) and for (( )): the "(( text ))" trace line
// is written first when xtrace is on, and an evaluation failure is the
// command's own (`ArithmeticError::to_command_error`).
Result<int64_t> expand_and_evaluate_arithmetic(Interpreter& shell, ExecutionParameters& params,
                                               std::string_view text, bool as_command);

}  // namespace tolv
