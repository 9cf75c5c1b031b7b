#pragma once
// Glob pattern grammar: *, ?, bracket expressions and (with extglob) the
// ?( ) *( ) +( ) @( ) !( ) groups. A '[' without its ']' is a literal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::parser {

struct BracketItem {
  enum class Kind : uint8_t { Char, Range, Class, Equivalence, Collating } kind = Kind::Char;
  std::string lo, hi;  // Char: lo; Range: lo-hi (each one character: UTF-8, or one byte)
  std::string name;    // Class "alpha", Equivalence / Collating text
  bool operator==(const BracketItem&) const = default;
};

struct PatternNode {
  enum class Kind : uint8_t { Literal, AnyChar, AnyString, Bracket, ExtGlob } kind = Kind::Literal;
  std::string text;                // Literal (escapes removed)
  bool negated = false;            // Bracket: [! ] / [^ ]
  std::vector<BracketItem> items;  // Bracket
  char op = 0;                     // ExtGlob: ? * + @ !
  std::vector<std::vector<PatternNode>> alternatives;  // ExtGlob
  bool operator==(const PatternNode&) const;
};

using PatternNodes = std::vector<PatternNode>;

// Never fails: anything that is not a pattern form is literal text. With
// `bytes`, every byte is a character of its own (the C locale); otherwise
// characters are read as UTF-8.
PatternNodes parse_pattern(std::string_view text, bool extglob, bool bytes = false);

// Whether the text holds an unescaped pattern character.
bool has_pattern_chars(std::string_view text, bool extglob);

}  // namespace tolv::parser
