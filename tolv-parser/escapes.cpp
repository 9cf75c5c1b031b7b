/*
 * Decodes backslash escapes under the rules of several dialects. decode_escapes copies plain bytes
 * and hands each backslash to decode_escape, which appends the result to the shared output and
 * returns where to go on, or a request to stop. The position returned lies beyond the backslash,
 * so the loop advances. Malformed escapes are mostly kept as written; the loop does not pass on
 * the messages that come with some of them.
 */
#include "tolv-parser/escapes.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace tolv::parser {

namespace {

int escape_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool escape_octal_digit(char c) { return c >= '0' && c <= '7'; }

// \cX of $'...': the control character of X (\c? is DEL, and \c\\ takes
// both backslashes).
size_t control_character(std::string_view t, size_t j, std::string& out) {
  const size_t n = t.size();
  if (j >= n) {
    out += "\\c";
    return n;
  }
  const auto x = static_cast<unsigned char>(t[j++]);
  if (x == '\\') {
    out += '\x1c';
    if (j < n && t[j] == '\\') ++j;
  } else if (x >= 'a' && x <= 'z') {
    // Lower case is raised first, then the low five bits are kept: 'a' becomes 'A' (0x41) and
    // gives 0x01.
    out += static_cast<char>((x - 'a' + 'A') & 0x1F);
  } else if (x == '?') {
    out += '\x7f';
  } else {
    out += static_cast<char>(x & 0x1F);
  }
  return j;
}

// \x{HHH...} of $'...': any number of digits, the low eight bits kept.
size_t braced_hex(std::string_view t, size_t k, std::string& out) {
  const size_t n = t.size();
  uint64_t value = 0;
  bool any = false;
  while (k < n && t[k] != '}') {
    int h = escape_hex_digit(t[k]);
    if (h < 0) {
      // Characters before the first digit are skipped, but after a digit a stray one ends the
      // number and stays in the text.
      if (any) break;
      ++k;
      continue;
    }
    value = ((value << 4) | static_cast<unsigned>(h)) & 0xFFFFFFFFu;
    any = true;
    ++k;
  }
  if (k < n && t[k] == '}') ++k;
  // \x{141} yields 0x41, and braces without digits yield a zero byte.
  out += static_cast<char>(value & 0xFF);
  return k;
}

}  // namespace

// Expects t[i] to be the backslash. At the end of the text, the backslash stands for itself.
EscapeStep decode_escape(std::string_view t, size_t i, EscapeDialect dialect, bool multibyte, std::string& out) {
  const size_t n = t.size();
  if (i + 1 >= n) {
    out += '\\';
    return {n};
  }
  const bool keeps_quotes = dialect == EscapeDialect::Echo || dialect == EscapeDialect::PercentB;
  const char e = t[i + 1];
  size_t j = i + 2;
  switch (e) {
    case 'a': out += '\a'; return {j};
    case 'b': out += '\b'; return {j};
    case 'e':
    case 'E': out += '\x1b'; return {j};
    case 'f': out += '\f'; return {j};
    case 'n': out += '\n'; return {j};
    case 'r': out += '\r'; return {j};
    case 't': out += '\t'; return {j};
    case 'v': out += '\v'; return {j};
    case '\\': out += '\\'; return {j};
    case '"':
    case '\'':
    case '?':
      if (keeps_quotes) out += '\\';
      out += e;
      return {j};
    case 'c':
      if (dialect == EscapeDialect::AnsiC) return {control_character(t, j, out)};
      // Here \c ends the output: the caller must drop the remaining text.
      if (keeps_quotes) return {j, true};
      out += "\\c";
      return {j};
    case 'x': {
      if (dialect == EscapeDialect::AnsiC && j < n && t[j] == '{') return {braced_hex(t, j + 1, out)};
      unsigned v = 0;
      int digits = 0;
      // Two digits at most, so "\x414" gives 'A' followed by a plain '4'.
      while (j < n && digits < 2 && escape_hex_digit(t[j]) >= 0) {
        v = v * 16 + static_cast<unsigned>(escape_hex_digit(t[j++]));
        ++digits;
      }
      if (digits == 0) {
        out += "\\x";
        return {j, false, std::string("missing hex digit for \\x")};
      }
      out += static_cast<char>(v);
      return {j};
    }
    case 'u':
    case 'U': {
      // Eight hex digits just fill the 32-bit value, so it cannot overflow.
      const size_t limit = e == 'u' ? 4 : 8;
      uint32_t v = 0;
      size_t digits = 0;
      while (j < n && digits < limit && escape_hex_digit(t[j]) >= 0) {
        v = v * 16 + static_cast<uint32_t>(escape_hex_digit(t[j++]));
        ++digits;
      }
      if (digits == 0) {
        out += '\\';
        out += e;
        return {j, false, std::string("missing unicode digit for \\") + e};
      }
      if (!multibyte && v >= 0x80) {
        char buf[16];
        std::snprintf(buf, sizeof buf, v > 0xFFFF ? "\\U%08X" : "\\u%04X", unsigned(v));
        out += buf;
        return {j};
      }
      vorn::base::utf8::append_utf8_any(out, v);
      return {j};
    }
    default: break;
  }
  if (escape_octal_digit(e)) {
    // Where the digits start and how many there may be.
    size_t start = i + 1, max_digits = 3;
    // The leading 0 is not counted among the digits here: "\0101" is 'A' for Echo and PercentB,
    // while Format stops after "\010" and leaves the '1'.
    if (e == '0' && dialect != EscapeDialect::AnsiC) {
      start = i + 2;
      max_digits = dialect == EscapeDialect::Format ? 2 : 3;
    } else if (dialect == EscapeDialect::Echo) {
      out += '\\';
      out += e;
      return {j};
    }
    unsigned v = 0;
    size_t k = start;
    while (k < n && k < start + max_digits && escape_octal_digit(t[k])) v = v * 8 + static_cast<unsigned>(t[k++] - '0');
    // Three digits can reach 511, so the value is cut to a byte: \401 gives 1.
    out += static_cast<char>(v & 0xFF);
    return {k};
  }
  out += '\\';
  out += e;
  return {j};
}

std::string decode_escapes(std::string_view text, EscapeDialect dialect, bool multibyte, bool* stopped) {
  std::string out;
  if (stopped) *stopped = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    EscapeStep step = decode_escape(text, i, dialect, multibyte, out);
    if (step.stop) {
      if (stopped) *stopped = true;
      break;
    }
    i = step.next;
  }
  if (dialect == EscapeDialect::AnsiC) {
    // An AnsiC result ends before its first zero byte, whichever escape produced it: "a\0b" gives
    // "a".
    if (auto z = out.find('\0'); z != std::string::npos) out.resize(z);
  }
  return out;
}

}  // namespace tolv::parser
