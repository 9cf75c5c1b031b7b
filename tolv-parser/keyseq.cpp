#include "tolv-parser/keyseq.hpp"

namespace tolv::parser {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims ASCII and the common Unicode white space (NBSP excluded from neither).
std::string_view trim(std::string_view s) {
  auto uni_ws_len = [](std::string_view t, size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (is_ws(t[i])) return 1;
    if (c == 0xC2 && i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) == 0x85 ||
                                          static_cast<unsigned char>(t[i + 1]) == 0xA0))
      return 2;
    if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[i + 2]);
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE3 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
        static_cast<unsigned char>(t[i + 2]) == 0x80)
      return 3;
    return 0;
  };
  size_t a = 0;
  while (a < s.size()) {
    size_t n = uni_ws_len(s, a);
    if (!n) break;
    a += n;
  }
  s.remove_prefix(a);
  // trailing: scan forward remembering the last non-space end
  size_t last = 0, i = 0;
  while (i < s.size()) {
    size_t n = uni_ws_len(s, i);
    if (n) {
      i += n;
    } else {
      ++i;
      last = i;
    }
  }
  return s.substr(0, last);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  return i;
}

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
  auto byte = [&](unsigned v) { out.push_back(KeyItem{KeyItem::Kind::Byte, static_cast<uint8_t>(v & 0xFF)}); };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= s.size()) {
      // one character: its code point modulo 256
      unsigned char u = static_cast<unsigned char>(c);
      uint32_t cp = u;
      size_t n = 1;
      if (u >= 0xC0 && u < 0xE0 && i + 1 < s.size()) { cp = u & 0x1F; n = 2; }
      else if (u >= 0xE0 && u < 0xF0 && i + 2 < s.size()) { cp = u & 0x0F; n = 3; }
      else if (u >= 0xF0 && i + 3 < s.size()) { cp = u & 0x07; n = 4; }
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      byte(cp);
      i += n;
      continue;
    }
    char n = s[i + 1];
    if ((n == 'C' || n == 'M') && i + 2 < s.size() && s[i + 2] == '-') {
      out.push_back(KeyItem{n == 'C' ? KeyItem::Kind::Control : KeyItem::Kind::Meta, 0});
      i += 3;
      continue;
    }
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
      if (v <= 255) {
        byte(v);
        i = k;
        continue;
      }
    }
    if (hexval(n) >= 0) {
      unsigned v = static_cast<unsigned>(hexval(n));
      size_t k = i + 2;
      if (k < s.size() && hexval(s[k]) >= 0) v = v * 16 + static_cast<unsigned>(hexval(s[k++]));
      byte(v);
      i = k;
      continue;
    }
    byte(92);  // a backslash that starts none of the forms
    ++i;
  }
  if (stop) *stop = i;
  return out;
}

KeyResult<KeyItems> parse_key_sequence_items(std::string_view text) {
  std::string_view t = trim(text);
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
  i = i + 1 + stop;
  if (i >= t.size() || t[i] != '"') return vorn::base::err(unknown(t));
  i = skip_ws(t, i + 1);
  if (i >= t.size() || t[i] != ':') return vorn::base::err(unknown(t));
  return std::make_pair(std::move(keys), skip_ws(t, i + 1));
}

}  // namespace

KeyResult<KeyBindingEntry> parse_key_binding_entry_items(std::string_view text) {
  std::string_view t = trim(text);
  auto head = read_bound_keys(t);
  if (!head) return vorn::base::err(head.error());
  KeyBindingEntry e;
  e.keys = std::move(head->first);
  std::string_view rest = t.substr(head->second);
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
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
  std::string_view t = trim(text);
  auto head = read_bound_keys(t);
  if (!head) return vorn::base::err(head.error());
  KeyCommandEntry e;
  e.keys = std::move(head->first);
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
    if (it.kind != KeyItem::Kind::Byte || it.byte == 27) {
      if (!cur.bytes.empty()) close();
      if (it.kind == KeyItem::Kind::Control) { cur.control = true; continue; }
      if (it.kind == KeyItem::Kind::Meta) { cur.meta = true; continue; }
    }
    cur.bytes.push_back(static_cast<char>(it.byte));
    if (cur.meta || cur.control) close();
  }
  if (!cur.bytes.empty()) close();
  else if (cur.meta || cur.control)
    return vorn::base::err(KeyBindingParseError{KeyBindingParseError::Kind::MissingKeyCode, {}});
  return out;
}

}  // namespace tolv::parser
