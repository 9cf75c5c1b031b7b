#pragma once
// Program grammar of the shell language: hand-written recursive descent over
// a context-sensitive tokenizer (reserved words, here-documents, [[ ]] and
// (( )) are recognised by position, as the language requires).
#include <istream>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv::parser {

using ProgramResult = vorn::base::Result<Program, ParseError>;

// Parses a whole text. Never throws; every failure is a ParseError.
ProgramResult parse_program(std::string_view text, const ParseSettings& settings = {});
// Reads the stream to its end, then parses it.
ProgramResult parse_program(std::istream& in, const ParseSettings& settings = {});

// Whether `name` may be a variable name: [A-Za-z_][A-Za-z0-9_]*.
bool is_valid_name(std::string_view name);

// The reserved words in effect: 16 in sh emulation, 22 otherwise.
bool is_reserved_word(std::string_view word, bool sh_emulation = false);

// Removes quoting from a here-document delimiter word (quotes and
// backslashes dropped); `quoted` tells whether any quoting was present.
std::string remove_delimiter_quotes(std::string_view word, bool* quoted);

// Scanners shared with the word grammar. `i` is the offset just after the
// opening text (for Dollar: the offset of the '$'); the result is the offset
// after the closing text, or npos when the construct does not close.
enum class ScanWhat : uint8_t {
  Dollar, SingleQuote, AnsiQuote, DoubleQuote, Backquote, CommandSubst, ParenGroup, Arith, ParamBrace,
};
size_t scan_end(ScanWhat what, std::string_view text, size_t i, const ParseSettings& settings);

// Builds "<message> (line L, column C)" style errors for an offset of a text.
ParseError make_parse_error(std::string_view text, size_t offset, std::string message);

}  // namespace tolv::parser
