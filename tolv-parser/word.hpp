#pragma once
// Word grammar: splits one word as written into its pieces (literal text,
// the quoting forms, tilde prefixes, parameter, command and arithmetic
// expansions, process substitutions).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv::parser {

enum class TildeKind : uint8_t {
  Home,      // ~
  User,      // ~name
  Plus,      // ~+
  Minus,     // ~-
  DirStack,  // ~N, ~+N (plus set), ~-N (minus set)
};

struct TildePrefix {
  TildeKind kind = TildeKind::Home;
  std::string user;
  uint64_t number = 0;
  bool plus = false;
  bool minus = false;
  bool operator==(const TildePrefix&) const = default;
};

struct ParameterRef {
  enum class Kind : uint8_t { Positional, Special, Named, Indexed, AllElements } kind = Kind::Named;
  uint64_t number = 0;     // Positional
  char special = 0;        // Special: @ * # ? - $ ! 0
  std::string name;        // Named, Indexed, AllElements
  std::string index;       // Indexed: the text between the brackets
  bool concatenate = false;  // $* and name[*]
  // "$3", "$?", "${x}", "${a[2]}", "${a[@]}"
  std::string display() const;
  bool operator==(const ParameterRef&) const = default;
};

enum class ParamOp : uint8_t {
  Plain,          // ${p}
  UseDefault,     // ${p-w} ${p:-w}
  AssignDefault,  // ${p=w} ${p:=w}
  ErrorIfUnset,   // ${p?w} ${p:?w}
  UseAlternative, // ${p+w} ${p:+w}
  Length,         // ${#p}
  RemoveSmallestPrefix, RemoveLargestPrefix,  // # ##
  RemoveSmallestSuffix, RemoveLargestSuffix,  // % %%
  Substring,      // ${p:off} ${p:off:len}
  Transform,      // ${p@op}
  UppercaseFirst, UppercaseAll, LowercaseFirst, LowercaseAll,  // ^ ^^ , ,,
  ToggleFirst, ToggleAll,  // ~ ~~
  Replace,        // / // /# /%
  PrefixNames,    // ${!prefix*} ${!prefix@}
  ArrayKeys,      // ${!name[*]} ${!name[@]}
};

enum class ReplaceKind : uint8_t { First, All, Prefix, Suffix };

struct ParameterExpr {
  ParamOp op = ParamOp::Plain;
  ParameterRef param;
  bool indirect = false;
  bool colon = false;
  std::optional<std::string> word;   // operand / pattern / offset text
  std::optional<std::string> word2;  // replacement / length text
  ReplaceKind replace = ReplaceKind::First;
  char transform = 0;                // the letter after '@'
  std::string prefix;                // PrefixNames
  bool concatenate = false;          // PrefixNames / ArrayKeys with '*'
  bool braced = false;               // written ${...}
  bool operator==(const ParameterExpr&) const = default;
};

struct WordPiece {
  enum class Kind : uint8_t {
    Text,            // unquoted literal characters
    SingleQuoted,    // '...'  (text: between the quotes)
    AnsiC,           // $'...' (text: raw, escapes not decoded)
    DoubleQuoted,    // "..."  (pieces)
    LocaleQuoted,    // $"..." (pieces)
    Tilde,           // ~... (tilde)
    Parameter,       // $name ${...} (param)
    CommandSubst,    // $(...) (text: the command)
    BackquoteSubst,  // `...` (text: the command, backquote escapes removed)
    Escape,          // backslash and the character after it (text includes the backslash)
    Arithmetic,      // $((...)) (text: the expression)
    ProcessSubst,    // <(...) >(...) (text: the command; write set for >)
  } kind = Kind::Text;
  std::string text;
  std::vector<WordPiece> pieces;
  TildePrefix tilde;
  std::shared_ptr<const ParameterExpr> param;
  bool write = false;
  Span span;  // offsets within the parsed word text
  bool operator==(const WordPiece& o) const;
};

struct WordParseOptions {
  ParseSettings settings;
  bool tilde_at_start = true;
  bool tilde_after_colon = false;  // assignment values: ~ after each ':'
  // Words that read like an assignment ("name=~/x:~/y" as an argument)
  // expand a tilde after the '=' and after each ':', unless in POSIX mode.
  bool tilde_in_assignment_words = false;
  bool heredoc = false;            // here-document body: quotes are literal
};

using WordPieces = std::vector<WordPiece>;
using WordResult = vorn::base::Result<WordPieces, ParseError>;

WordResult parse_word(std::string_view text, const WordParseOptions& options = {});

// Parses the text between "${" and "}" (exclusive).
vorn::base::Result<ParameterExpr, ParseError> parse_parameter_expr(std::string_view inner);

// Quote removal of a word with no expansions performed (here-document
// delimiters, function names, `case` words shown literally).
std::string unquote_literal(std::string_view word);

}  // namespace tolv::parser
