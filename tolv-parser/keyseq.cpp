/*
 * Turns the text of a key binding into a flat list of bytes and control or meta markers, and such
 * a list into strokes. Both entry parsers trim their text, let read_bound_keys take the quoted
 * keys and the colon, and then differ in how they read what follows. The parsers don't group: a
 * dangling marker such as \C- at the end passes them and fails in group_key_strokes.
 */
#include "tolv-parser/keyseq.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tolv::parser {
namespace {

using vorn::base::utf8::trim_white_space;

using vorn::base::hex_digit_value;
using vorn::base::is_space_tab_or_newline;

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_space_tab_or_newline(s[i])) ++i;
  return i;
}

// Copies the text, so the error doesn't depend on the caller's view staying alive.
KeyBindingParseError unknown(std::string_view t) {
  return KeyBindingParseError{KeyBindingParseError::Kind::Unknown, std::string(t)};
}

}  // namespace

std::string KeyBindingParseError::to_string() const {
  if (kind == Kind::MissingKeyCode) return "missing key code in key-binding";
  return "unknown error while parsing key-binding: '" + text + "'";
}

KeyItems read_key_items(std::string_view s, size_t* stop) {
  KeyItems out;
  // Keeps the low eight bits: U+0141 is 321 and becomes 65.
  auto byte = [&](unsigned v) { out.push_back(KeyItem{KeyItem::Kind::Byte, static_cast<uint8_t>(v & 0xFF)}); };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') break;
    // A backslash that ends the text has nothing to escape and is read as an ordinary character.
    if (c != '\\' || i + 1 >= s.size()) {
      // one character: its code point modulo 256
      byte(vorn::base::utf8::value_at(s, i));
      i += vorn::base::utf8::char_len(s, i);
      continue;
    }
    char n = s[i + 1];
    if ((n == 'C' || n == 'M') && i + 2 < s.size() && s[i + 2] == '-') {
      out.push_back(KeyItem{n == 'C' ? KeyItem::Kind::Control : KeyItem::Kind::Meta, 0});
      i += 3;
      continue;
    }
    // These names come before the hex test below, so \a, \b, \d, \e and \f never count as hex
    // digits.
    switch (n) {
      case 'e': byte(27); i += 2; continue;
      case '\\': byte(92); i += 2; continue;
      case '"': byte(34); i += 2; continue;
      case '\'': byte(39); i += 2; continue;
      case 'a': byte(7); i += 2; continue;
      case 'b': byte(8); i += 2; continue;
      case 'd': byte(127); i += 2; continue;
      case 'f': byte(12); i += 2; continue;
      case 'n': byte(10); i += 2; continue;
      case 'r': byte(13); i += 2; continue;
      case 't': byte(9); i += 2; continue;
      case 'v': byte(11); i += 2; continue;
      default: break;
    }
    if (n >= '0' && n <= '7') {
      unsigned v = 0;
      size_t k = i + 1;
      while (k < s.size() && k < i + 4 && s[k] >= '0' && s[k] <= '7') v = v * 8 + static_cast<unsigned>(s[k++] - '0');
      // Past 255 the digits are read again as hex: \400 would be 256, so it gives 0x40 and then a
      // plain '0'.
      if (v <= 255) {
        byte(v);
        i = k;
        continue;
      }
    }
    // Hex takes one or two digits and no x: \9f is 159.
    if (hex_digit_value(n) >= 0) {
      unsigned v = static_cast<unsigned>(hex_digit_value(n));
      size_t k = i + 2;
      if (k < s.size() && hex_digit_value(s[k]) >= 0) v = v * 16 + static_cast<unsigned>(hex_digit_value(s[k++]));
      byte(v);
      i = k;
      continue;
    }
    byte(92);  // a backslash that starts none of the forms
    // Steps over the backslash alone; the next round reads the character after it.
    ++i;
  }
  if (stop) *stop = i;
  return out;
}

KeyResult<KeyItems> parse_key_sequence_items(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.find('"') != std::string_view::npos) return vorn::base::err(unknown(t));
  return read_key_items(t);
}

namespace {

// ws "items" ws ':' ws — returns the offset after the colon.
KeyResult<std::pair<KeyItems, size_t>> read_bound_keys(std::string_view t) {
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '"') return vorn::base::err(unknown(t));
  size_t stop = 0;
  KeyItems keys = read_key_items(t.substr(i + 1), &stop);
  // `stop` counts from after the opening quote: for "ab" it is 2, which puts i at 3, the closing
  // quote. Without a closing quote i lands on t.size() and the check below fails.
  i = i + 1 + stop;
  if (i >= t.size() || t[i] != '"') return vorn::base::err(unknown(t));
  i = skip_ws(t, i + 1);
  if (i >= t.size() || t[i] != ':') return vorn::base::err(unknown(t));
  return std::make_pair(std::move(keys), skip_ws(t, i + 1));
}

}  // namespace

KeyResult<KeyBindingEntry> parse_key_binding_entry_items(std::string_view text) {
  std::string_view t = trim_white_space(text);
  auto head = read_bound_keys(t);
  if (!head) return vorn::base::err(head.error());
  KeyBindingEntry e;
  e.keys = std::move(head->first);
  std::string_view rest = t.substr(head->second);
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    // Only whitespace may follow the closing quote; otherwise the rest, quotes included, becomes
    // the function name.
    if (close != std::string_view::npos && skip_ws(rest, close + 1) == rest.size()) {
      e.macro = read_key_items(rest.substr(1, close - 1));
      return e;
    }
  }
  if (rest.empty()) return vorn::base::err(unknown(t));
  e.function = std::string(rest);
  return e;
}

KeyResult<KeyCommandEntry> parse_command_binding_entry_items(std::string_view text) {
  std::string_view t = trim_white_space(text);
  auto head = read_bound_keys(t);
  if (!head) return vorn::base::err(head.error());
  KeyCommandEntry e;
  e.keys = std::move(head->first);
  // Kept as written, without decoding escapes; it may be empty, unlike a function name.
  e.command = std::string(t.substr(head->second));
  return e;
}

KeyResult<std::vector<RawStroke>> group_key_strokes(const KeyItems& items) {
  std::vector<RawStroke> out;
  RawStroke cur;
  auto close = [&] {
    out.push_back(std::move(cur));
    cur = RawStroke{};
  };
  for (const auto& it : items) {
    // A marker or an escape byte (27) starts a new stroke, so \e[A stays one stroke of three
    // bytes, while ab\C-x gives "ab" and then x with control.
    if (it.kind != KeyItem::Kind::Byte || it.byte == 27) {
      if (!cur.bytes.empty()) close();
      if (it.kind == KeyItem::Kind::Control) { cur.control = true; continue; }
      if (it.kind == KeyItem::Kind::Meta) { cur.meta = true; continue; }
    }
    cur.bytes.push_back(static_cast<char>(it.byte));
    // A marker covers one byte only. Closing here also means that `cur` never holds bytes and a
    // flag between rounds, so flags left after the loop belong to a marker without a key.
    if (cur.meta || cur.control) close();
  }
  if (!cur.bytes.empty()) close();
  else if (cur.meta || cur.control)
    return vorn::base::err(KeyBindingParseError{KeyBindingParseError::Kind::MissingKeyCode, {}});
  return out;
}

}  // namespace tolv::parser
