#include "tolv-core/quoting.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <cstdio>

namespace tolv {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

using vorn::base::utf8::append_utf8;
using vorn::base::utf8::append_utf8_any;

using vorn::base::hex_digit_value;
using vorn::base::is_octal_digit;

// The length of the character at `i` that may be written as it is: a
// printable byte, or a whole UTF-8 character in a UTF-8 locale; 0 for a
// byte that needs an escape.
size_t plain_char_len(std::string_view text, size_t i, bool multibyte) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return is_control(c) ? 0 : 1;
  if (!multibyte) return 0;
  auto d = vorn::base::utf8::decode_at(text, i);
  return d.valid() ? d.len : 0;
}

std::string ansi_c_quote(std::string_view text, bool multibyte) {
  std::string out = "$'";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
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

std::string quote_for_trace(std::string_view text, bool multibyte) {
  if (text.empty()) return "''";
  bool has_meta = text[0] == '#', has_control = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_trace_meta(c) || (c == '~' && (i == 0 || text[i - 1] == '=' || text[i - 1] == ':'))) has_meta = true;
    if (c < 0x80) {
      if (is_control(c)) has_control = true;
      continue;
    }
    size_t n = plain_char_len(text, i, multibyte);
    if (n == 0) has_control = true;
    else i += n - 1;
  }
  if (has_meta) return single_quote_text(text);
  if (has_control) return ansi_c_quote(text, multibyte);
  return std::string(text);
}

std::string quote_for_reuse(std::string_view text, QuoteOptions options) {
  bool has_control = false, has_special = false;
  // A leading # would start a comment and a leading ~ a tilde expansion.
  if (!text.empty() && (text[0] == '#' || text[0] == '~')) has_special = true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_special_for_quoting(c)) has_special = true;
    if (c < 0x80) {
      if (is_control(c)) has_control = true;
      continue;
    }
    size_t n = plain_char_len(text, i, options.multibyte);
    if (n == 0) has_control = true;
    else i += n - 1;
  }
  if (!text.empty() && has_control) return ansi_c_quote(text, options.multibyte);
  if (!text.empty() && !options.always_quote && !has_special) return std::string(text);

  std::string out;
  switch (options.style) {
    case QuoteStyle::SingleQuote: return single_quote_text(text);
    case QuoteStyle::DoubleQuote: {
      out += '"';
      for (char c : text) {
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
        if (is_special_for_quoting(c) || (i == 0 && (c == '#' || c == '~'))) out += '\\';
        out += static_cast<char>(c);
      }
      return out;
    }
  }
  return out;
}

// Octal and hex escapes keep the low eight bits of their value, and an
// ANSI-C octal escape takes at most three digits, as bash does: $'\0777' is
// "?7" and $'\777' is the byte 0xFF.
Result<EscapeResult> expand_backslash_escapes(std::string_view text, EscapeMode mode, bool multibyte) {
  EscapeResult r;
  std::string& out = r.bytes;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c != '\\' || i + 1 >= n) {
      out += c;
      ++i;
      continue;
    }
    char e = text[i + 1];
    size_t j = i + 2;  // first character after the escape letter
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case '"':
      case '\'':
      case '?':
        if (mode == EscapeMode::AnsiC) {
          out += e;
        } else {
          out += '\\';
          out += e;
        }
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (e != '0' && mode == EscapeMode::Echo) {
          out += '\\';
          out += e;
          break;
        }
        // echo: \0 then up to three digits; ANSI-C: up to three digits in all.
        size_t start = mode == EscapeMode::Echo ? i + 2 : i + 1;
        size_t k = start;
        unsigned value = 0;
        while (k < n && k < start + 3 && is_octal_digit(text[k])) value = value * 8 + (text[k++] - '0');
        out += static_cast<char>(value & 0xFF);
        j = k;
        break;
      }
      case 'x': {
        size_t k = i + 2;
        if (mode == EscapeMode::AnsiC && k < n && text[k] == '{') {
          ++k;
          uint64_t value = 0;
          bool any = false;
          while (k < n && text[k] != '}') {
            int h = hex_digit_value(text[k]);
            if (h < 0) {
              if (any) break;
              ++k;
              continue;
            }
            value = ((value << 4) | static_cast<unsigned>(h)) & 0xFFFFFFFFu;
            any = true;
            ++k;
          }
          if (k < n && text[k] == '}') ++k;
          out += static_cast<char>(value & 0xFF);
          j = k;
          break;
        }
        unsigned value = 0;
        int digits = 0;
        while (k < n && digits < 2 && hex_digit_value(text[k]) >= 0) {
          value = value * 16 + hex_digit_value(text[k++]);
          ++digits;
        }
        if (digits == 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(value);
        }
        j = k;
        break;
      }
      case 'u':
      case 'U': {
        size_t limit = e == 'u' ? 4 : 8;
        size_t k = i + 2;
        uint32_t value = 0;
        size_t digits = 0;
        while (k < n && digits < limit && hex_digit_value(text[k]) >= 0) {
          value = value * 16 + hex_digit_value(text[k++]);
          ++digits;
        }
        if (digits > 0 && !multibyte && value > 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, value > 0xFFFF ? "\\U%08X" : "\\u%04X", value);
          out += buf;
        } else if (digits == 0) {
          out += '\\';
          out += e;
        } else {
          append_utf8_any(out, value);
        }
        j = k;
        break;
      }
      case 'c':
        if (mode == EscapeMode::Echo) {
          r.keep_going = false;
          return r;
        }
        if (i + 2 >= n) {
          out += "\\c";
          j = n;
          break;
        }
        {
          unsigned char x = static_cast<unsigned char>(text[i + 2]);
          j = i + 3;
          if (x == '\\') {
            out += '\x1c';
            if (j < n && text[j] == '\\') ++j;
          } else if (x >= 'a' && x <= 'z') {
            out += static_cast<char>((x - 'a' + 'A') & 0x1F);
          } else if (x == '?') {
            out += '\x7f';
          } else {
            out += static_cast<char>(x & 0x1F);
          }
        }
        break;
      default:
        out += '\\';
        out += e;
        break;
    }
    i = j;
  }
  if (mode == EscapeMode::AnsiC) {
    auto z = out.find('\0');
    if (z != std::string::npos) out.resize(z);
  }
  return r;
}

std::string join_words_with_space(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace tolv
