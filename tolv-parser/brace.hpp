#pragma once
// Brace-expansion grammar: a word's raw text read as literal runs and
// {a,b,c} / {x..y[..z]} expressions. Quoted characters, escapes and
// ${...} / $(...) forms are literal text and never open a brace expression.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::parser {

struct BraceMember;

struct BracePiece {
  enum class Kind : uint8_t { Text, Expression } kind = Kind::Text;
  std::string text;                  // Text: the characters as written
  std::vector<BraceMember> members;  // Expression
  bool operator==(const BracePiece&) const;
};

struct BraceMember {
  enum class Kind : uint8_t { NumberSequence, CharSequence, Alternative } kind = Kind::Alternative;
  int64_t start = 0, end = 0;  // numbers, or character codes for CharSequence
  int64_t increment = 1;
  int width = 0;                    // zero-padded width of {01..10}, else 0
  std::vector<BracePiece> pieces;   // Alternative
  bool operator==(const BraceMember&) const;
};

// The pieces of a word. A word without any brace expression comes back as
// one Text piece (or none when empty).
std::vector<BracePiece> parse_braces(std::string_view word);

// Whether the word holds at least one brace expression.
bool has_brace_expression(const std::vector<BracePiece>& pieces);

}  // namespace tolv::parser
