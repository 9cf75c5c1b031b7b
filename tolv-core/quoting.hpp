#pragma once
// Quoting text so the shell reads it back unchanged, and decoding backslash
// escapes ($'...', echo -e, @E).
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/error.hpp"

namespace tolv {

enum class QuoteStyle : uint8_t { SingleQuote = 0, DoubleQuote = 1, Backslash = 2 };

struct QuoteOptions {
  bool always_quote = false;
  QuoteStyle style = QuoteStyle::SingleQuote;
  // Whether UTF-8 characters count as printable (a UTF-8 locale); bytes
  // that are no such character are written as octal escapes.
  bool multibyte = true;
  // A comma alone needs no quotes (how `set` lists values).
  bool comma_plain = false;
};

// Characters that need quoting: space ! " $ & ' ( ) * , ; < > ? [ \ ] ^ ` { | }
bool is_special_for_quoting(unsigned char c);

std::string quote_for_reuse(std::string_view text, QuoteOptions options = {});
// An associative array key as listings write it inside [ ]: double-quoted
// when it holds a character the parser gives a meaning (a comma does not
// count), or when it is a lone @.
std::string quote_assoc_key(std::string_view key, bool multibyte);
// Always quotes, in the given style (the @Q form uses SingleQuote).
inline std::string quote_always(std::string_view text, QuoteStyle style) {
  return quote_for_reuse(text, QuoteOptions{true, style});
}

// The whole text in single quotes, each "'" written as '\'' and every other
// byte (newlines included) as it is: how trap and alias listings quote.
std::string single_quote_text(std::string_view text);

// How a trace line (set -x) shows a word: in single quotes when it holds a
// blank, a quote or a character special to the parser (its other bytes as
// they are), else in $'...' when it holds a byte that is not printable,
// else bare.
std::string quote_for_trace(std::string_view text, bool multibyte = true);

// How `set` shows a value in POSIX mode: like a trace word, but with
// other bytes always as they are (never in $'...').
std::string quote_for_posix_listing(std::string_view text);

enum class EscapeMode : uint8_t { Echo = 0, AnsiC = 1 };

struct EscapeResult {
  std::string bytes;  // raw bytes, not necessarily valid UTF-8
  bool keep_going = true;  // false once echo's \c was met
};

// `multibyte` is false in a locale whose characters are single bytes: a \u
// or \U escape beyond ASCII then stays an escape (\u00E9, \U0001F600).
Result<EscapeResult> expand_backslash_escapes(std::string_view text, EscapeMode mode, bool multibyte = true);

std::string join_words_with_space(const std::vector<std::string>& words);

}  // namespace tolv
