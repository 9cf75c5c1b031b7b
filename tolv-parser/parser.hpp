#pragma once
// Program grammar of the shell language: hand-written recursive descent over
// a context-sensitive tokenizer (reserved words, here-documents, [[ ]] and
// (( )) are recognised by position, as the language requires).
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv::parser {

using ProgramResult = vorn::base::Result<Program, ParseError>;

// The replacement text of an alias, or null when `name` names none.
using AliasLookup = std::function<const std::string*(std::string_view name)>;

// Parses a whole text, expanding the command words that name an alias of
// `aliases`. Never throws; every failure is a ParseError.
ProgramResult parse_program(std::string_view text, const ParseSettings& settings = {},
                            const AliasLookup* aliases = nullptr);
// Reads the stream to its end, then parses it.
ProgramResult parse_program(std::istream& in, const ParseSettings& settings = {});

// An argument of a declaration builtin written as an assignment (name=value,
// name+=value, name[index]=value, name=(...)), split as prefix assignments
// are; none when the word does not begin like one.
std::optional<Assignment> parse_assignment_word(std::string_view word, const ParseSettings& settings = {});

// Reads a text one complete command (a list up to its newline) at a time, as
// the shell runs it: the commands before a syntax error run, and each
// command is read with the settings and aliases in effect after the ones
// before it ran.
// A here-document that ran to the end of its text: the line its body
// follows (or the last line, when there is none) and its delimiter.
struct CutOffHereDoc {
  uint32_t line = 0;
  std::string delimiter;
  // Not cut off: the number of here-documents of a $( ) that closed on
  // their line, whose bodies came from the lines after it.
  uint32_t bodies_after_line = 0;
};

class ProgramReader {
 public:
  explicit ProgramReader(std::string_view text);
  // Goes on reading `source` from offset `pos` (an Item's `end`).
  ProgramReader(std::shared_ptr<const std::string> source, size_t pos);
  ~ProgramReader();
  ProgramReader(const ProgramReader&) = delete;
  ProgramReader& operator=(const ProgramReader&) = delete;

  struct Item {
    ListRef command;
    // The text the command's spans refer to (alias expansion may have
    // replaced words in it).
    std::shared_ptr<const std::string> source;
    size_t end = 0;  // where the next command's text starts in `source`
    // With no command: a syntax error that fails only the command it was
    // in (an operator inside name=( ... )); reading goes on at `end`.
    std::optional<ParseError> error;
    // A here-document of the command ran to the end of the text without
    // its delimiter (a reader of lines reads on before running it).
    bool heredoc_cut_off = false;
    // The here-documents of the command, its substitutions' included, that
    // the end of the text or of a substitution cut off (a shell warns of them).
    std::vector<CutOffHereDoc> cut_off_heredocs;
  };
  // The next complete command; nothing at the end of the text. After an
  // error the reader is at its end.
  vorn::base::Result<std::optional<Item>, ParseError> next(const ParseSettings& settings,
                                                           const AliasLookup* aliases = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Offsets of the newlines that alias expansion brought into a text (sorted).
// They do not start lines of their own: what an alias's text holds keeps
// the line of the alias's name. Empty for texts without such newlines.
std::vector<uint32_t> alias_newlines(const std::shared_ptr<const std::string>& text);

// Whether `name` may be a variable name: [A-Za-z_][A-Za-z0-9_]*.
bool is_valid_name(std::string_view name);

// The reserved words in effect: POSIX's 16 in sh emulation, 22 otherwise.
std::span<const std::string_view> reserved_words(bool sh_emulation = false);
bool is_reserved_word(std::string_view word, bool sh_emulation = false);

// The declaration builtins, whose name=value arguments are read as
// assignments (declare, typeset, local, export, readonly).
std::span<const std::string_view> declaration_builtins();
bool is_declaration_builtin(std::string_view word);

// Removes quoting from a here-document delimiter word (quotes and
// backslashes dropped); `quoted` tells whether any quoting was present.
std::string remove_delimiter_quotes(std::string_view word, bool* quoted);

// Scanners shared with the word grammar. `i` is the offset just after the
// opening text (for Dollar: the offset of the '$'); the result is the offset
// after the closing text, or npos when the construct does not close.
enum class ScanWhat : uint8_t {
  Dollar, SingleQuote, AnsiQuote, DoubleQuote, Backquote, CommandSubst, ParenGroup, Arith, ParamBrace,
  ArithBracket,  // the old $[ ... ] form of arithmetic: i after "$["
  ParamBraceInDq,  // ${ ... } inside double quotes
};
size_t scan_end(ScanWhat what, std::string_view text, size_t i, const ParseSettings& settings);

// Builds "<message> (line L, column C)" style errors for an offset of a text.
ParseError make_parse_error(std::string_view text, size_t offset, std::string message);

}  // namespace tolv::parser
