#pragma once
// Backslash escapes, decoded one at a time for every place that reads them:
// $'...' quotes (and ${x@E}), echo -e, printf formats and printf's %b.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolv::parser {

// Where they differ:
//   AnsiC   $'...': \" \' \? give the character; \cX a control character;
//           up to three octal digits (\0 one of them); \x{HHH...}.
//   Echo    echo -e: \" \' \? stay as written; \c ends the output; octal
//           only as \0 and up to three digits (\1 stays as written).
//   Format  a printf format: \" \' \? give the character; \c stays as
//           written; \0 and up to two digits, \1..\7 up to three in all.
//   PercentB  printf's %b: as echo -e, but \1..\7 start an octal number.
enum class EscapeDialect : uint8_t { AnsiC, Echo, Format, PercentB };

struct EscapeStep {
  EscapeStep(size_t n, bool s = false, std::optional<std::string> w = std::nullopt)
      : next(n), stop(s), warning(std::move(w)) {}
  size_t next = 0;    // the offset after the escape
  bool stop = false;  // \c of echo -e or %b: nothing more is written
  // A \x, \u or \U without digits (kept as written); printf warns of it.
  std::optional<std::string> warning;
};

// Decodes the escape whose backslash is text[i], appending its bytes to
// `out` (octal and hex escapes keep the low eight bits of their value). A
// backslash that ends the text stays. Without `multibyte` (a locale of
// single-byte characters) a \u or \U beyond ASCII is written back as an
// escape with all its digits (\u00E9); otherwise surrogates and values past
// U+10FFFF keep their UTF-8 bytes.
EscapeStep decode_escape(std::string_view text, size_t i, EscapeDialect dialect, bool multibyte, std::string& out);

// Every escape of `text` in one dialect; `stopped` (when given) tells
// whether a \c ended it. $'...' ends at its first NUL byte.
std::string decode_escapes(std::string_view text, EscapeDialect dialect, bool multibyte, bool* stopped = nullptr);

}  // namespace tolv::parser
