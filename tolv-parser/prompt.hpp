#pragma once
// Prompt-string grammar: the backslash escapes of PS1..PS4 and literal text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv::parser {

struct PromptPiece {
  enum class Kind : uint8_t {
    Literal,          // text
    Bell,             // \a
    Time24Short,      // \A  %H:%M
    Date,             // \d
    DateFormat,       // \D{format}: text holds the format
    Escape,           // \e
    HostShort,        // \h
    Host,             // \H
    JobCount,         // \j
    TerminalName,     // \l
    Newline,          // \n
    CarriageReturn,   // \r
    ShellName,        // \s
    Time24,           // \t
    Time12,           // \T
    Time12AmPm,       // \@
    UserName,         // \u
    Version,          // \v
    VersionPatch,     // \V
    WorkingDir,       // \w
    WorkingDirBase,   // \W
    HistoryNumber,    // \!
    CommandNumber,    // \#
    Dollar,           // \$
    Code,             // \nnn (octal): code holds the value
    Backslash,        // \\ (and a trailing lone backslash)
    BeginNonPrinting, // \[
    EndNonPrinting,   // \]
  } kind = Kind::Literal;
  std::string text;
  uint32_t code = 0;
  bool operator==(const PromptPiece&) const = default;
};

using PromptPieces = std::vector<PromptPiece>;

// Unknown escapes are literal text (backslash included). Fails only on an
// unterminated \D{.
vorn::base::Result<PromptPieces, ParseError> parse_prompt(std::string_view text);

}  // namespace tolv::parser
