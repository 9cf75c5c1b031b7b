/*
 * Turns text into forms the shell can read back and decodes backslash escapes. The quoting
 * functions scan the bytes first, noting characters with a shell meaning and bytes that cannot be
 * printed, then pick one form for the whole text: bare, single quotes, double quotes, backslashes
 * or $'...'. They differ mainly in which finding wins: quote_for_reuse lets an unprintable byte
 * decide, quote_for_trace a special character. quote_assoc_key builds on quote_for_reuse, and the
 * decoding itself is left to the parser's decode_escapes. No state changes between calls.
 */
#include "tolv-core/quoting.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-core/wide_classes.hpp"
#include "tolv-parser/escapes.hpp"

#include <cstdio>

namespace tolv {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

using vorn::base::utf8::append_utf8;

// The length of the character at `i` that may be written as it is: a
// printable byte, or a whole UTF-8 character in a UTF-8 locale; 0 for a
// byte that needs an escape.
size_t plain_char_len(std::string_view text, size_t i, bool multibyte) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return is_control(c) ? 0 : 1;
  if (!multibyte) return 0;
  // An invalid sequence yields 0 for this byte alone, so callers step one byte and try again at
  // the next.
  auto d = vorn::base::utf8::decode_at(text, i);
  if (!d.valid()) return 0;
  // A character the locale does not count as printable (U+0085, U+2028) is escaped.
  static const int print_class = wide_class_index("print");
  return in_wide_class(print_class, d.cp) ? d.len : 0;
}

std::string ansi_c_quote(std::string_view text, bool multibyte) {
  std::string out = "$'";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // In a UTF-8 locale a printable é (bytes C3 A9) is copied whole; with multibyte false each
      // byte is escaped on its own, giving \303\251.
      if (size_t n = plain_char_len(text, i, multibyte)) {
        out.append(text.substr(i, n));
        i += n - 1;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
      }
      continue;
    }
    switch (c) {
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\E"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default:
        if (is_control(c)) {
          char buf[8];
          // Three digits are always written, since an octal escape takes at most three: byte 1
          // followed by the character 2 becomes \0012, and the 2 cannot be read as part of the
          // escape.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// Tab and newline are not listed because quote_for_reuse catches them as control bytes.
bool is_special_for_quoting(unsigned char c) {
  switch (c) {
    case ' ': case '!': case '"': case '$': case '&': case '\'': case '(': case ')': case '*': case ',':
    case ';': case '<': case '>': case '?': case '[': case '\\': case ']': case '^': case '`': case '{':
    case '|': case '}':
      return true;
    default:
      return false;
  }
}

std::string single_quote_text(std::string_view text) {
  // A lone quote is written as \', as bash writes it.
  if (text == "'") return "\\'";
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// The bytes a trace line quotes for: blanks, quotes and the characters with
// a meaning to the parser (a comma and % are shown bare).
bool is_trace_meta(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '!': case '"': case '$': case '&': case '\'': case '(': case ')':
    case '*': case ';': case '<': case '>': case '?': case '[': case '\\': case ']': case '^': case '`':
    case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Empty text comes back empty here, whereas quote_for_trace writes ''.
std::string quote_for_posix_listing(std::string_view text) {
  bool has_meta = !text.empty() && text[0] == '#';
  for (size_t i = 0; i < text.size() && !has_meta; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    has_meta = is_trace_meta(c) || (c == '~' && (i == 0 || text[i - 1] == '=' || text[i - 1] == ':'));
  }
  return has_meta ? single_quote_text(text) : std::string(text);
}

std::string quote_for_trace(std::string_view text, bool multibyte) {
  if (text.empty()) return "''";
  bool has_meta = text[0] == '#', has_control = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A tilde counts only where it could expand: x=~/a gets quotes, a~b does not.
    if (is_trace_meta(c) || (c == '~' && (i == 0 || text[i - 1] == '=' || text[i - 1] == ':'))) has_meta = true;
    if (c < 0x80) {
      if (is_control(c)) has_control = true;
      continue;
    }
    size_t n = plain_char_len(text, i, multibyte);
    if (n == 0) has_control = true;
    else i += n - 1;
  }
  // Tested before has_control, so a tab, which counts as meta, stays raw in single quotes, while a
  // lone byte 1 leads to $'\001'.
  if (has_meta) return single_quote_text(text);
  if (has_control) return ansi_c_quote(text, multibyte);
  return std::string(text);
}

std::string quote_assoc_key(std::string_view key, bool multibyte) {
  std::string quoted = quote_for_reuse(key, QuoteOptions{true, QuoteStyle::DoubleQuote, multibyte});
  // With always_quote set, the result starts with either a double quote or the $ of $'...', so the
  // first byte tells the two forms apart.
  if (!quoted.empty() && quoted[0] == '$') return quoted;  // control bytes: the $'...' form
  // A lone @ would stand for every element; a leading # starts a comment.
  bool meta = key == "@" || (!key.empty() && key[0] == '#');
  for (size_t i = 0; i < key.size() && !meta; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    meta = is_trace_meta(c) || (c == '~' && (i == 0 || key[i - 1] == '=' || key[i - 1] == ':'));
  }
  return meta ? quoted : std::string(key);
}

std::string quote_for_reuse(std::string_view text, QuoteOptions options) {
  bool has_control = false, has_special = false;
  // A leading # would start a comment and a ~ at the start, or after = or
  // :, a tilde expansion.
  auto tilde_at = [&text](size_t i) { return text[i] == '~' && (i == 0 || text[i - 1] == '=' || text[i - 1] == ':'); };
  if (!text.empty() && text[0] == '#') has_special = true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((is_special_for_quoting(c) && !(c == ',' && options.comma_plain)) || tilde_at(i)) has_special = true;
    if (c < 0x80) {
      if (is_control(c)) has_control = true;
      continue;
    }
    size_t n = plain_char_len(text, i, options.multibyte);
    if (n == 0) has_control = true;
    else i += n - 1;
  }
  // Overrides the requested style, so the code below never sees a control byte. The Backslash
  // style relies on this: a backslash before a raw newline would be read as a line continuation
  // and vanish.
  if (!text.empty() && has_control) return ansi_c_quote(text, options.multibyte);
  // Empty text is never returned bare, as it would disappear as a word; it falls through to an
  // empty pair of quotes.
  if (!text.empty() && !options.always_quote && !has_special) return std::string(text);

  std::string out;
  switch (options.style) {
    case QuoteStyle::SingleQuote: return single_quote_text(text);
    case QuoteStyle::DoubleQuote: {
      out += '"';
      for (char c : text) {
        // These four keep their meaning inside double quotes, so a$b becomes "a\$b".
        if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
        out += c;
      }
      out += '"';
      return out;
    }
    case QuoteStyle::Backslash: {
      if (text.empty()) return "''";
      for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up match none of these tests, so copying byte by byte keeps UTF-8
        // characters intact.
        if (is_special_for_quoting(c) || (i == 0 && c == '#') || tilde_at(i)) out += '\\';
        out += static_cast<char>(c);
      }
      return out;
    }
  }
  return out;
}

Result<EscapeResult> expand_backslash_escapes(std::string_view text, EscapeMode mode, bool multibyte) {
  EscapeResult r;
  bool stopped = false;
  r.bytes = parser::decode_escapes(
      text, mode == EscapeMode::AnsiC ? parser::EscapeDialect::AnsiC : parser::EscapeDialect::Echo, multibyte, &stopped);
  // False tells the caller to produce no further output after these bytes.
  r.keep_going = !stopped;
  return r;
}

std::string join_words_with_space(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // Empty words keep their separators: a, an empty word and b join with two spaces between a and
    // b.
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace tolv
