/*
 * Turns the raw bytes of one key press into a key id, and tests such bytes against a key id the
 * caller names. Both directions share the table of legacy sequences and the CSI parsers, which
 * yield a decoded event or nothing. parse_key tries the cheapest and most specific forms first and
 * names the first that fits, while matches_key splits the wanted id into modifier bits and a key,
 * then checks each encoding that key can arrive in. Nothing here changes after compile time, so
 * calls are independent and need no order. The two directions handle the same bytes separately, so
 * a change to an encoding usually has to be made in both.
 */
#include "vorn-term/keys.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace vorn::term {
namespace {

constexpr char kEscByte = 27;

// Both views point at string literals, so an id handed out by a lookup stays valid after the input
// bytes are gone.
struct LegacyEntry {
  std::string_view bytes;
  std::string_view id;
};

#define E "\x1b"
// Several byte strings may share one id, but each byte string appears once. The order here is
// free, since lookups use the sorted copy. Ids carry at most one modifier prefix, the form that
// legacy_modified_matches builds.
constexpr LegacyEntry LEGACY_SEQUENCES[] = {
    {E "[A", "up"}, {E "OA", "up"}, {E "[B", "down"}, {E "OB", "down"},
    {E "[C", "right"}, {E "OC", "right"}, {E "[D", "left"}, {E "OD", "left"},
    {E "[H", "home"}, {E "OH", "home"}, {E "[1~", "home"}, {E "[7~", "home"},
    {E "[F", "end"}, {E "OF", "end"}, {E "[4~", "end"}, {E "[8~", "end"},
    {E "[E", "clear"}, {E "OE", "clear"}, {E "[2~", "insert"}, {E "[3~", "delete"},
    {E "[5~", "pageUp"}, {E "[[5~", "pageUp"}, {E "[6~", "pageDown"}, {E "[[6~", "pageDown"},
    {E "OP", "f1"}, {E "[11~", "f1"}, {E "[[A", "f1"},
    {E "OQ", "f2"}, {E "[12~", "f2"}, {E "[[B", "f2"},
    {E "OR", "f3"}, {E "[13~", "f3"}, {E "[[C", "f3"},
    {E "OS", "f4"}, {E "[14~", "f4"}, {E "[[D", "f4"},
    {E "[15~", "f5"}, {E "[[E", "f5"}, {E "[17~", "f6"}, {E "[18~", "f7"}, {E "[19~", "f8"},
    {E "[20~", "f9"}, {E "[21~", "f10"}, {E "[23~", "f11"}, {E "[24~", "f12"},
    {E "[a", "shift+up"}, {E "[b", "shift+down"}, {E "[c", "shift+right"}, {E "[d", "shift+left"},
    {E "[e", "shift+clear"},
    {E "[2$", "shift+insert"}, {E "[3$", "shift+delete"}, {E "[5$", "shift+pageUp"},
    {E "[6$", "shift+pageDown"}, {E "[7$", "shift+home"}, {E "[8$", "shift+end"},
    {E "Oa", "ctrl+up"}, {E "Ob", "ctrl+down"}, {E "Oc", "ctrl+right"}, {E "Od", "ctrl+left"},
    {E "Oe", "ctrl+clear"},
    {E "[2^", "ctrl+insert"}, {E "[3^", "ctrl+delete"}, {E "[5^", "ctrl+pageUp"},
    {E "[6^", "ctrl+pageDown"}, {E "[7^", "ctrl+home"}, {E "[8^", "ctrl+end"},
};
#undef E
// Adding or dropping an entry means changing this count too, which catches a line lost in an edit.
static_assert(std::size(LEGACY_SEQUENCES) == 67);

// The table sorted by bytes at compile time, for a binary search without any set-up at run time.
constexpr auto SORTED_LEGACY = [] {
  std::array<LegacyEntry, std::size(LEGACY_SEQUENCES)> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = LEGACY_SEQUENCES[i];
  // The lookup's binary search compares bytes with the same operator<; ordering by anything else
  // here would make it miss entries.
  std::sort(a.begin(), a.end(), [](const LegacyEntry& x, const LegacyEntry& y) { return x.bytes < y.bytes; });
  return a;
}();

using vorn::base::is_ascii_alpha;
using vorn::base::is_ascii_digit;
// Space is not in these ranges. The wide signed type lets the negative codes of keys without a
// character simply fall outside.
inline bool is_ascii_punct(std::int64_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
// Whether the base-layout key may stand in for the event's own code point.
inline bool base_layout_may_replace(std::int64_t c) { return !is_ascii_alpha(c) && !is_ascii_punct(c); }

// Covers 57399 to 57409, the digits and the decimal point. KeypadEnter (57414) and the operators
// lie outside and are handled separately.
inline bool is_keypad_key(std::int64_t c) { return c >= key_code::KeypadFirst && c <= key_code::KeypadLast; }
// Indexed by code minus KeypadFirst, so the order is fixed: 57399 (digit 0) is Insert, 57404
// (digit 5) is Clear and 57409 (the point) is Delete.
constexpr std::int32_t KEYPAD_NAV[] = {key_code::Insert, key_code::End,   key_code::Down,  key_code::PageDown,
                                       key_code::Left,   key_code::Clear, key_code::Right, key_code::Home,
                                       key_code::Up,     key_code::PageUp, key_code::Delete};
// Requires is_keypad_key(c), as the index is not checked.
inline std::int32_t keypad_nav_code(std::int64_t c) { return KEYPAD_NAV[c - key_code::KeypadFirst]; }
// Under the same precondition, gives the key's character with NumLock on: 57400 gives '1' and
// 57409 gives '.'.
inline std::int32_t keypad_char(std::int64_t c) { return c == key_code::KeypadLast ? '.' : char('0' + (c - key_code::KeypadFirst)); }
// Keypad operators /, *, -, + and = (57410..57413, 57415), or 0.
inline std::int32_t keypad_operator(std::int64_t c) {
  // 57414, the gap in this run, is KeypadEnter, which has no character and is named by
  // key_name_for_code.
  switch (c) {
    case 57410: return '/';
    case 57411: return '*';
    case 57412: return '-';
    case 57413: return '+';
    case 57415: return '=';
    default: return 0;
  }
}

// One decimal parameter: at least one digit, must fit in 32 bits.
struct Number {
  // Meaningful only when ok is true; a failure also carries 0 here.
  std::uint32_t value;
  bool ok;
};
// Moves pos past the whole run of digits on success. After a failure pos may stand inside the run,
// so callers give up instead of reading on.
inline Number parse_csi_number(std::string_view b, std::size_t& pos) {
  if (pos >= b.size() || !is_ascii_digit(b[pos])) return {0, false};
  std::uint64_t v = 0;
  while (pos < b.size() && is_ascii_digit(b[pos])) {
    v = v * 10 + std::uint64_t(b[pos] - '0');
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and the
    // 64-bit sum cannot wrap however long the run is. 4294967296 fails on its last digit.
    if (v > 0xFFFFFFFFull) return {0, false};
    ++pos;
  }
  return {std::uint32_t(v), true};
}
// False at the end of the input, which lets the parsers probe for optional fields without a bounds
// check of their own.
inline bool at(std::string_view b, std::size_t pos, char c) { return pos < b.size() && b[pos] == c; }

// First value that no longer fits the signed 32-bit code fields; parsed codes must be below it
// before they are cast.
constexpr std::uint32_t BELOW_2_31 = 0x80000000u;

// Reads ESC [ 1 ; modifier, an optional :type, and a final letter. "\x1b[1;5A" gives modifier 5 -
// 1 = 4 (ctrl) and the code Up. The caller has already checked the first two bytes.
std::optional<DecodedKeyEvent> parse_letter_form(std::string_view b) {
  // Six bytes is the shortest complete form: ESC, '[', '1', ';', one digit and the letter.
  if (b.size() < 6 || b[2] != '1' || b[3] != ';') return std::nullopt;
  std::size_t pos = 4;
  Number mod = parse_csi_number(b, pos);
  // The parameter is the modifier bits plus one, so a 0 is refused; subtracting one from it would
  // wrap to all bits set.
  if (!mod.ok || mod.value < 1) return std::nullopt;
  DecodedKeyEvent ev;
  ev.modifier = mod.value - 1;
  if (at(b, pos, ':')) {
    ++pos;
    Number type = parse_csi_number(b, pos);
    if (!type.ok) return std::nullopt;
    ev.event_type = type.value;
  }
  // The fields must end exactly at the final letter; anything left between them rejects the
  // sequence.
  if (pos != b.size() - 1) return std::nullopt;
  switch (b.back()) {
    case 'A': ev.codepoint = key_code::Up; break;
    case 'B': ev.codepoint = key_code::Down; break;
    case 'C': ev.codepoint = key_code::Right; break;
    case 'D': ev.codepoint = key_code::Left; break;
    case 'E': ev.codepoint = key_code::Clear; break;
    case 'F': ev.codepoint = key_code::End; break;
    case 'H': ev.codepoint = key_code::Home; break;
    case 'P': ev.codepoint = key_code::F1; break;
    // Function key codes count downwards from F1 (-20), so f2 is -21.
    case 'Q': ev.codepoint = key_code::F1 - 1; break;
    case 'R': ev.codepoint = key_code::F1 - 2; break;
    case 'S': ev.codepoint = key_code::F1 - 3; break;
    default: return std::nullopt;
  }
  return ev;
}

// Reads ESC [ number, an optional ;modifier, an optional :type, and '~'. "\x1b[3;5~" is Delete
// with modifier 4. The type is accepted with or without a modifier before it.
std::optional<DecodedKeyEvent> parse_kitty_tilde(std::string_view b) {
  std::size_t pos = 2;
  Number num = parse_csi_number(b, pos);
  if (!num.ok) return std::nullopt;
  DecodedKeyEvent ev;
  if (at(b, pos, ';')) {
    ++pos;
    Number mod = parse_csi_number(b, pos);
    if (!mod.ok || mod.value < 1) return std::nullopt;
    ev.modifier = mod.value - 1;
  }
  if (at(b, pos, ':')) {
    ++pos;
    Number type = parse_csi_number(b, pos);
    if (!type.ok) return std::nullopt;
    ev.event_type = type.value;
  }
  if (pos != b.size() - 1) return std::nullopt;
  switch (num.value) {
    case 1: case 7: ev.codepoint = key_code::Home; break;
    case 2: ev.codepoint = key_code::Insert; break;
    case 3: ev.codepoint = key_code::Delete; break;
    case 4: case 8: ev.codepoint = key_code::End; break;
    case 5: ev.codepoint = key_code::PageUp; break;
    case 6: ev.codepoint = key_code::PageDown; break;
    // 11 to 15 are f1 to f5: 12 gives -20 - 1 = -21, which is f2. The numbering skips 16 and 22,
    // hence the separate cases below.
    case 11: case 12: case 13: case 14: case 15: ev.codepoint = key_code::F1 - std::int32_t(num.value - 11); break;
    // 17 to 21 are f6 to f10: 17 gives -25 and 21 gives -29.
    case 17: case 18: case 19: case 20: case 21: ev.codepoint = key_code::F1 - 5 - std::int32_t(num.value - 17); break;
    case 23: ev.codepoint = key_code::F1 - 10; break;
    case 24: ev.codepoint = key_code::F1 - 11; break;
    default: return std::nullopt;
  }
  return ev;
}

// Reads code[:shifted[:base]][;modifier[:type][;text]] between ESC [ and the final 'u'.
// "\x1b[97:65;2u" gives code point 97, shifted key 65 and modifier 1 (shift).
std::optional<DecodedKeyEvent> parse_kitty_csi_u(std::string_view b) {
  std::size_t pos = 2;
  Number code = parse_csi_number(b, pos);
  if (!code.ok || code.value >= BELOW_2_31) return std::nullopt;
  DecodedKeyEvent ev;
  ev.codepoint = std::int32_t(code.value);
  if (at(b, pos, ':')) {
    ++pos;
    // The shifted key may be left empty when only a base-layout key follows, as in "97::99".
    if (pos < b.size() && is_ascii_digit(b[pos])) {
      Number shifted = parse_csi_number(b, pos);
      if (!shifted.ok) return std::nullopt;
      // A shifted key too large for the field is dropped and the event kept, whereas the code
      // point and the base-layout key reject the sequence.
      if (shifted.value < BELOW_2_31) ev.shifted_key = std::int32_t(shifted.value);
    }
    if (at(b, pos, ':')) {
      ++pos;
      Number base = parse_csi_number(b, pos);
      if (!base.ok || base.value >= BELOW_2_31) return std::nullopt;
      ev.base_layout_key = std::int32_t(base.value);
    }
  }
  // An absent or empty modifier field counts as 1, which becomes 0 bits below. An empty field may
  // still carry an event type, as in "97;:3".
  std::uint32_t mod = 1;
  if (at(b, pos, ';')) {
    ++pos;
    if (pos < b.size() && is_ascii_digit(b[pos])) {
      Number m = parse_csi_number(b, pos);
      if (!m.ok || m.value < 1) return std::nullopt;
      mod = m.value;
    }
    if (at(b, pos, ':')) {
      ++pos;
      Number type = parse_csi_number(b, pos);
      if (!type.ok) return std::nullopt;
      ev.event_type = type.value;
    }
    if (at(b, pos, ';')) {
      ++pos;
      unsigned numbers = 0;
      std::uint32_t first = 0;
      // Stops before the final 'u'. Each turn either consumes at least one byte or returns, and
      // the 'u' ends a run of digits, so pos cannot pass it.
      while (pos < b.size() - 1) {
        if (is_ascii_digit(b[pos])) {
          Number t = parse_csi_number(b, pos);
          if (!t.ok) return std::nullopt;
          // The count and the first value are enough, as text of several code points is not kept.
          if (numbers++ == 0) first = t.value;
        } else if (b[pos] == ':') {
          ++pos;
        } else {
          return std::nullopt;
        }
      }
      // Control characters, surrogates and values beyond Unicode's last code point leave text
      // unset, but the event itself still decodes.
      if (numbers == 1 && first >= 32 && first <= 0x10FFFF && !(first >= 0xD800 && first <= 0xDFFF)) {
        ev.text = char32_t(first);
      }
    }
  }
  if (pos != b.size() - 1) return std::nullopt;
  ev.modifier = mod - 1;
  return ev;
}

}  // namespace

// The final byte picks the grammar, and each parser then checks the middle. The minimum of four
// bytes covers their first fixed reads and leaves short sequences such as "\x1b[A" to the legacy
// table.
std::optional<DecodedKeyEvent> parse_kitty_sequence(std::string_view b) {
  if (b.size() < 4 || b[0] != kEscByte || b[1] != '[') return std::nullopt;
  switch (b.back()) {
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'H':
    case 'P': case 'Q': case 'R': case 'S':
      return parse_letter_form(b);
    case '~': return parse_kitty_tilde(b);
    case 'u': return parse_kitty_csi_u(b);
    default: return std::nullopt;
  }
}

KittyKeyEvent to_kitty_key_event(const DecodedKeyEvent& ev) {
  KittyKeyEvent out;
  out.codepoint = ev.codepoint;
  out.modifier = ev.modifier;
  out.shifted_key = ev.shifted_key;
  out.base_layout_key = ev.base_layout_key;
  // The range is checked before the cast so that no value outside Press, Repeat and Release enters
  // the enum; otherwise the field keeps its default.
  if (ev.event_type && *ev.event_type >= 1 && *ev.event_type <= 3) out.event_type = KeyEventType(*ev.event_type);
  return out;
}

// Reads ESC [ 27 ; modifier ; code and '~'. "\x1b[27;5;99~" gives modifier 4 (ctrl) and code 99
// ('c').
std::optional<ModifyOtherKeys> parse_modify_other_keys(std::string_view b) {
  if (b.size() < 7 || b.substr(0, 5) != "\x1b[27;") return std::nullopt;
  std::size_t pos = 5;
  Number mod = parse_csi_number(b, pos);
  if (!mod.ok || mod.value < 1 || !at(b, pos, ';')) return std::nullopt;
  ++pos;
  Number code = parse_csi_number(b, pos);
  if (!code.ok || code.value >= BELOW_2_31) return std::nullopt;
  // The closing '~' may be missing, but nothing else may follow the code.
  if (pos != b.size() && !(pos == b.size() - 1 && b[pos] == '~')) return std::nullopt;
  return ModifyOtherKeys{mod.value - 1, std::int32_t(code.value)};
}

// lower_bound finds the first entry not below the input, so equality must still be tested: a
// prefix or an extension of an entry gives no result.
std::optional<std::string_view> lookup_legacy_sequence(std::string_view bytes) {
  auto it = std::lower_bound(SORTED_LEGACY.begin(), SORTED_LEGACY.end(), bytes,
                             [](const LegacyEntry& e, std::string_view k) { return e.bytes < k; });
  if (it != SORTED_LEGACY.end() && it->bytes == bytes) return it->id;
  return std::nullopt;
}

namespace {
// One-character names '!'..'~', indexed by code - 33.
constexpr char PRINTABLE[] =
    "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
// Indexed by F1 - code here and by the same distance in recognise_key, so the names must stay in
// order from f1.
constexpr std::string_view FUNCTION_NAMES[] = {"f1", "f2", "f3", "f4",  "f5",  "f6",
                                               "f7", "f8", "f9", "f10", "f11", "f12"};
}  // namespace

// The views returned refer to static storage. A printable code becomes a one-character slice of
// PRINTABLE: 97 starts at index 64, 'a'.
std::optional<std::string_view> key_name_for_code(std::int64_t code) {
  if (code >= 33 && code <= 126) return std::string_view(PRINTABLE + (code - 33), 1);
  // Keypad codes share the names of the navigation keys, their meaning without NumLock.
  // kitty_key_name deals with NumLock before it gets here.
  switch (code) {
    case 9: return "tab";
    case 13: case key_code::KeypadEnter: return "enter";
    case 27: return "escape";
    case 32: return "space";
    case 127: return "backspace";
    case key_code::Up: case 57407: return "up";
    case key_code::Down: case 57401: return "down";
    case key_code::Right: case 57405: return "right";
    case key_code::Left: case 57403: return "left";
    case key_code::Delete: case 57409: return "delete";
    case key_code::Insert: case 57399: return "insert";
    case key_code::PageUp: case 57408: return "pageUp";
    case key_code::PageDown: case 57402: return "pageDown";
    case key_code::Home: case 57406: return "home";
    case key_code::End: case 57400: return "end";
    case key_code::Clear: case 57404: return "clear";
    default: break;
  }
  // Codes fall as the numbers rise, so the range is -31 to -20: -22 gives index 2, "f3".
  if (code <= key_code::F1 && code >= key_code::F1 - 11) return FUNCTION_NAMES[key_code::F1 - code];
  return std::nullopt;
}

// The prefixes come out in a fixed order whatever order they were typed in: bits 6 with "c" gives
// "ctrl+alt+c". Bits other than these three add nothing.
KeyId modified_key_name(std::uint32_t bits, std::string_view name) {
  KeyId id;
  if (bits & key_mod::Shift) id.append("shift+");
  if (bits & key_mod::Ctrl) id.append("ctrl+");
  if (bits & key_mod::Alt) id.append("alt+");
  id.append(name);
  return id;
}

// Names an event after choosing which code stands for the key. Lock bits never appear in the name,
// though NumLock decides how a bare keypad key reads.
std::optional<KeyId> kitty_key_name(const DecodedKeyEvent& ev) {
  const std::uint32_t m = ev.modifier & ~key_mod::Locks;
  // A further modifier has no prefix in key ids, so the event gets no name rather than one that
  // hides the modifier.
  if (m & ~(key_mod::Shift | key_mod::Alt | key_mod::Ctrl)) return std::nullopt;
  const std::int64_t c = ev.codepoint;
  std::int64_t k;
  // An operator becomes its character, and ASCII letters and punctuation keep their own code.
  // Other keys use the base layout if it was sent, so a Cyrillic 1089 with base 99 and ctrl is
  // named "ctrl+c".
  if (std::int32_t op = keypad_operator(c)) k = op;
  else if (is_ascii_alpha(c) || is_ascii_punct(c)) k = c;
  else k = ev.base_layout_key ? *ev.base_layout_key : c;
  if (m == 0) {
    // Without modifiers the text typed wins over the key's code. Text that has no name, such as a
    // non-ASCII letter, falls through to the code.
    if (ev.text) {
      if (auto name = key_name_for_code(*ev.text)) return KeyId(*name);
    }
    // With NumLock 57400 is "1"; without it the name comes from the table, "end". KeyId copies the
    // byte, so the local variable may go out of scope.
    if ((ev.modifier & key_mod::NumLock) && is_keypad_key(c)) {
      char ch = char(keypad_char(c));
      return KeyId(std::string_view(&ch, 1));
    }
    if (auto name = key_name_for_code(k)) return KeyId(*name);
    return std::nullopt;
  }
  auto name = key_name_for_code(k);
  if (!name) return std::nullopt;
  return modified_key_name(m, *name);
}

// Tries single bytes, ESC pairs, the legacy table, modifyOtherKeys, the kitty forms, and then a
// doubled ESC. With `flag` set, ESC followed by space, 'B' or 'F' is not read as alt+space,
// alt+left or alt+right.
std::optional<KeyId> parse_key(std::string_view b, bool flag) {
  if (b.empty()) return std::nullopt;
  if (b.size() == 1) {
    // Unsigned, so that bytes above 127 do not turn negative where char is signed; alone they have
    // no name.
    const unsigned char c = static_cast<unsigned char>(b[0]);
    // These cases must precede the range 1 to 26 below, or backspace, tab and enter would be named
    // ctrl+h, ctrl+i, ctrl+j and ctrl+m.
    switch (c) {
      case 0: return KeyId("ctrl+space");
      case 8: case 127: return KeyId("backspace");
      case 9: return KeyId("tab");
      case 10: case 13: return KeyId("enter");
      case 27: return KeyId("escape");
      case 28: return KeyId("ctrl+\\");
      case 29: return KeyId("ctrl+]");
      case 30: return KeyId("ctrl+^");
      case 31: return KeyId("ctrl+_");
      case 32: return KeyId("space");
      default: break;
    }
    // The control byte is the letter's place in the alphabet: 3 gives 'a' + 2, so "ctrl+c".
    if (c >= 1 && c <= 26) {
      KeyId id("ctrl+");
      char letter = char('a' + c - 1);
      id.append(std::string_view(&letter, 1));
      return id;
    }
    if (c >= 33 && c <= 126) return KeyId(std::string_view(PRINTABLE + (c - 33), 1));
    return std::nullopt;
  }
  if (b[0] != kEscByte) return std::nullopt;
  if (b.size() == 2) {
    const unsigned char c = static_cast<unsigned char>(b[1]);
    switch (c) {
      case 8: case 127: return KeyId("alt+backspace");
      case 9: return KeyId("alt+tab");
      case 10: case 13: return KeyId("alt+enter");
      // When the flag is set the break leads on to the ranges below: 'B' and 'F' are then named as
      // shifted letters, and a space gets no name.
      case 32: if (!flag) return KeyId("alt+space"); break;
      case 'B': if (!flag) return KeyId("alt+left"); break;
      case 'F': if (!flag) return KeyId("alt+right"); break;
      default: break;
    }
    if (c >= 1 && c <= 26) {
      KeyId id("ctrl+alt+");
      char letter = char('a' + c - 1);
      id.append(std::string_view(&letter, 1));
      return id;
    }
    if (c >= 'a' && c <= 'z') {
      KeyId id("alt+");
      id.append(std::string_view(b.data() + 1, 1));
      return id;
    }
    if (c >= 'A' && c <= 'Z') {
      KeyId id("alt+shift+");
      char letter = char(c - 'A' + 'a');
      id.append(std::string_view(&letter, 1));
      return id;
    }
  }
  if (auto id = lookup_legacy_sequence(b)) return KeyId(*id);
  // Once this form has parsed, its answer is final: a code without a name ends the search.
  if (auto mok = parse_modify_other_keys(b)) {
    auto name = key_name_for_code(mok->code);
    if (!name) return std::nullopt;
    if (mok->modifier == 0) return KeyId(*name);
    return modified_key_name(mok->modifier & ~key_mod::Locks, *name);
  }
  if (auto ev = parse_kitty_sequence(b)) {
    // 3 is a release, which is not a key press and gets no id. A missing type counts as a press.
    if (ev->event_type && *ev->event_type == 3u) return std::nullopt;
    return kitty_key_name(*ev);
  }
  // An extra ESC before a CSI or SS3 sequence means alt: "\x1b\x1b[A" is parsed again as "\x1b[A"
  // and becomes "alt+up". The inner bytes have '[' or 'O' second, so this recurses once at most.
  if (b.size() > 2 && b[1] == kEscByte && (b[2] == '[' || b[2] == 'O')) {
    if (auto inner = parse_key(b.substr(1), true)) {
      KeyId id("alt+");
      id.append(inner->view());
      return id;
    }
  }
  // These two are not in the legacy table, so matches_key compares them itself as well.
  if (b == "\x1bOM") return KeyId("enter");
  if (b == "\x1b[Z") return KeyId("shift+tab");
  return std::nullopt;
}

// ---- matching --------------------------------------------------------------------------------

namespace {

// Takes the parser's result as it is, with an empty one matching nothing. Apart from the lock bits
// the modifiers must be equal, so ctrl+shift+c does not satisfy a wanted ctrl+c.
bool kitty_event_matches(const std::optional<DecodedKeyEvent>& ev, std::int64_t code, std::uint32_t bits) {
  if (!ev) return false;
  if (ev->event_type && *ev->event_type == 3u) return false;
  if ((ev->modifier & ~key_mod::Locks) != bits) return false;
  std::int64_t c = ev->codepoint;
  const auto& base = ev->base_layout_key;
  // An event that carries text is compared by its code point or base-layout key as sent, without
  // the keypad translation below.
  if (ev->text) return c == code || (base && *base == code && base_layout_may_replace(c));
  if (std::int32_t op = keypad_operator(c)) return code == op;
  // With NumLock and no modifier, 57400 matches '1' and not End.
  if ((ev->modifier & key_mod::NumLock) && bits == 0 && is_keypad_key(c)) return code == keypad_char(c);
  // Turns a keypad code into the navigation code that wanted keys carry, so 57400 also matches End
  // (-15).
  if (is_keypad_key(c)) c = keypad_nav_code(c);
  if (base && is_keypad_key(*base)) {
    return c == code || (keypad_nav_code(*base) == code && base_layout_may_replace(c));
  }
  return c == code || (base && *base == code && base_layout_may_replace(c));
}

bool legacy_sequence_is(std::string_view bytes, std::string_view id) {
  auto found = lookup_legacy_sequence(bytes);
  return found && *found == id;
}

// The table has ids for exactly one of ctrl and shift, so other combinations cannot match. Bits 4
// with "up" looks for "ctrl+up".
bool legacy_modified_matches(std::string_view bytes, std::string_view name, std::uint32_t bits) {
  KeyId id;
  if (bits == key_mod::Ctrl) id.append("ctrl+");
  else if (bits == key_mod::Shift) id.append("shift+");
  else return false;
  id.append(name);
  return legacy_sequence_is(bytes, id.view());
}

using vorn::base::is_c_space;
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
  return s;
}
// Folds ASCII letters only and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Each kind has its own set of legacy encodings, which matches_key checks in a separate case.
enum class KeyKind { Char, Escape, Enter, Tab, Space, Backspace, Nav, Function };
struct WantedKey {
  KeyKind kind;
  std::int32_t code;      // the character for Char, the key code for Nav and Function
  std::string_view name;  // table name for Nav and Function keys
};

// Reads names in any letter case but keeps the table's spelling, because the later legacy lookup
// is exact: "PAGEUP" yields the name "pageUp". An unknown name gives no result.
std::optional<WantedKey> recognise_key(std::string_view key) {
  if (key.size() == 1 && key[0] >= '!' && key[0] <= '~') return WantedKey{KeyKind::Char, key[0], {}};
  if (iequals(key, "esc") || iequals(key, "escape")) return WantedKey{KeyKind::Escape, 27, {}};
  if (iequals(key, "enter") || iequals(key, "return")) return WantedKey{KeyKind::Enter, 13, {}};
  if (iequals(key, "tab")) return WantedKey{KeyKind::Tab, 9, {}};
  if (iequals(key, "space")) return WantedKey{KeyKind::Space, 32, {}};
  if (iequals(key, "backspace")) return WantedKey{KeyKind::Backspace, 127, {}};
  static constexpr std::pair<std::string_view, std::int32_t> nav[] = {
      {"up", key_code::Up},         {"down", key_code::Down},       {"right", key_code::Right},
      {"left", key_code::Left},     {"home", key_code::Home},       {"end", key_code::End},
      {"clear", key_code::Clear},   {"insert", key_code::Insert},   {"delete", key_code::Delete},
      {"pageUp", key_code::PageUp}, {"pageDown", key_code::PageDown},
  };
  for (auto [name, code] : nav) {
    if (iequals(key, name)) return WantedKey{KeyKind::Nav, code, name};
  }
  for (std::int32_t i = 0; i < 12; ++i) {
    if (iequals(key, FUNCTION_NAMES[i])) return WantedKey{KeyKind::Function, key_code::F1 - i, FUNCTION_NAMES[i]};
  }
  return std::nullopt;
}

}  // namespace

// Splits the id first, then compares the bytes. An empty id, one without a key, or one with an
// unknown key matches nothing. `flag` has the same meaning as in parse_key.
bool matches_key(std::string_view bytes, std::string_view key_id, bool flag) {
  using namespace key_mod;
  std::string_view id = trim(key_id);
  if (id.empty()) return false;
  std::uint32_t bits = 0;
  std::string_view key;
  std::string_view to_split = id;
  // '+' is both the separator and a key, so a trailing one is taken off before splitting: "ctrl++"
  // becomes the key "+" and the remainder "ctrl".
  if (id == "+") {
    key = "+";
    to_split = {};
  } else if (id.size() >= 2 && id.substr(id.size() - 2) == "++") {
    key = "+";
    to_split = id.substr(0, id.size() - 2);
  }
  while (!to_split.empty()) {
    std::size_t plus = to_split.find('+');
    std::string_view part = trim(to_split.substr(0, plus));
    to_split = plus == std::string_view::npos ? std::string_view{} : to_split.substr(plus + 1);
    if (part.empty()) continue;
    // Modifiers may come in any order and letter case. Any other part is taken as the key, a later
    // one replacing an earlier one.
    if (iequals(part, "shift")) bits |= Shift;
    else if (iequals(part, "ctrl")) bits |= Ctrl;
    else if (iequals(part, "alt")) bits |= Alt;
    else key = part;
  }
  if (key.empty()) return false;
  if (iequals(key, "plus")) key = "+";
  auto wanted = recognise_key(key);
  if (!wanted) return false;

  const std::size_t n = bytes.size();
  // The counterpart of the doubled ESC in parse_key: drops one ESC from the bytes and alt from the
  // id, so "alt+up" becomes "up" against "\x1b[A". Without alt the inner call cannot come back
  // here. The key was recognised above, so it is short enough for KeyId.
  if ((bits & Alt) && n >= 3 && bytes[0] == kEscByte && bytes[1] == kEscByte && (bytes[2] == '[' || bytes[2] == 'O')) {
    KeyId rebuilt;
    if (bits & Shift) rebuilt.append("shift+");
    if (bits & Ctrl) rebuilt.append("ctrl+");
    rebuilt.append(key);
    return matches_key(bytes.substr(1), rebuilt.view(), true);
  }

  // Decoded once for all the cases below. K ignores the lock bits, while M compares the modifier
  // as it stands.
  const auto ev = parse_kitty_sequence(bytes);
  const auto mok = parse_modify_other_keys(bytes);
  auto K = [&](std::int64_t code, std::uint32_t b) { return kitty_event_matches(ev, code, b); };
  auto M = [&](std::int64_t code, std::uint32_t b) { return mok && mok->code == code && mok->modifier == b; };
  auto single = [&](unsigned char c) { return n == 1 && static_cast<unsigned char>(bytes[0]) == c; };
  auto pair = [&](unsigned char c) { return n == 2 && bytes[0] == kEscByte && static_cast<unsigned char>(bytes[1]) == c; };

  switch (wanted->kind) {
    case KeyKind::Escape:
      if (bits != 0) return false;
      return single(27) || K(27, 0);
    case KeyKind::Enter:
      if (bits == 0) return single(10) || single(13) || bytes == "\x1bOM" || K(13, 0) || K(key_code::KeypadEnter, 0);
      if (bits == Alt && (pair(10) || pair(13))) return true;
      return K(13, bits) || K(key_code::KeypadEnter, bits) || M(13, bits) || M(key_code::KeypadEnter, bits);
    case KeyKind::Tab:
      if (bits == 0) return single(9) || K(9, 0);
      if (bits == Alt) return pair(9) || K(9, Alt) || M(9, Alt);
      if (bits == Shift) return bytes == "\x1b[Z" || K(9, Shift) || M(9, Shift);
      return K(9, bits) || M(9, bits);
    case KeyKind::Space:
      if (bits == 0) return single(32) || K(32, 0);
      if (bits == Alt) return (!flag && pair(32)) || K(32, Alt) || M(32, Alt);
      // Terminals send a NUL byte for ctrl+space, the byte parse_key gives the same name.
      if (bits == Ctrl) return single(0) || K(32, Ctrl) || M(32, Ctrl);
      return K(32, bits) || M(32, bits);
    case KeyKind::Backspace:
      if (bits == 0) return single(8) || single(127) || K(127, 0);
      if (bits == Alt) return pair(8) || pair(127) || K(127, Alt) || M(127, Alt);
      return K(127, bits) || M(127, bits);
    case KeyKind::Nav: {
      const std::int32_t code = wanted->code;
      if (bits == 0) return legacy_sequence_is(bytes, wanted->name) || K(code, 0);
      // Only these two keys also have an ESC-letter form: ESC B for alt+left and ESC F for
      // alt+right, unless the flag turns it off.
      if (code == key_code::Left || code == key_code::Right) {
        const bool left = code == key_code::Left;
        if (bits == Ctrl) {
          return bytes == (left ? "\x1b[1;5D" : "\x1b[1;5C") || legacy_modified_matches(bytes, wanted->name, Ctrl) ||
                 K(code, Ctrl);
        }
        if (bits == Alt) {
          return bytes == (left ? "\x1b[1;3D" : "\x1b[1;3C") || (!flag && pair(left ? 'B' : 'F')) || K(code, Alt);
        }
      }
      return legacy_modified_matches(bytes, wanted->name, bits) || K(code, bits);
    }
    case KeyKind::Function:
      if (bits == 0) return legacy_sequence_is(bytes, wanted->name);
      // The legacy table has no function keys with modifiers, so these match only as decoded CSI
      // events.
      return K(wanted->code, bits);
    case KeyKind::Char:
      break;
  }

  const std::int32_t c = wanted->code;
  // The letter case of an id carries no meaning: "ctrl+C" equals "ctrl+c", and shift has to be
  // named.
  const std::int32_t w = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  const bool letter = w >= 'a' && w <= 'z';
  // The control bytes of h, i, j and m are 8, 9, 10 and 13, which already mean backspace, tab and
  // enter. Ctrl with these letters matches only in the protocol forms.
  const bool plain_ctrl_byte = letter && w != 'h' && w != 'i' && w != 'j' && w != 'm';
  if (bits == (Ctrl | Alt) && letter) {
    // 'c' is 99, so the byte after ESC is 3. If the pair does not match, control reaches the
    // protocol checks at the end.
    if (plain_ctrl_byte && pair(static_cast<unsigned char>(w - 96))) return true;
  } else if (bits == Alt && letter) {
    if (pair(static_cast<unsigned char>(w))) return true;
  } else if (bits == (Shift | Alt) && letter) {
    // Subtracting 32 gives the capital: ESC 'A' is shift+alt+a.
    if (pair(static_cast<unsigned char>(w - 32))) return true;
  } else if (bits == 0) {
    return single(static_cast<unsigned char>(w)) || K(w, 0);
  } else if (bits == Shift) {
    return (letter && single(static_cast<unsigned char>(w - 32))) || K(w, Shift) || M(w, Shift);
  } else if (bits == Ctrl) {
    if (letter) return (plain_ctrl_byte && single(static_cast<unsigned char>(w - 96))) || M(w, Ctrl) || K(w, Ctrl);
    // Control bytes beyond the letters. '-' shares 31 with '_', and '[' is left out because its
    // byte, 27, is Escape.
    int control = -1;
    switch (w) {
      case '@': control = 0; break;
      case '\\': control = 28; break;
      case ']': control = 29; break;
      case '^': control = 30; break;
      case '_': case '-': control = 31; break;
      default: break;
    }
    return (control >= 0 && single(static_cast<unsigned char>(control))) || M(w, Ctrl) || K(w, Ctrl);
  } else if (bits == (Shift | Ctrl)) {
    return K(w, bits) || M(w, bits);
  }
  // Reached by alt combinations whose ESC pair did not match and by modifiers on keys that have no
  // legacy byte.
  return K(w, bits) || M(w, bits);
}

// Compares code points as sent, without the keypad translation of kitty_event_matches: 57400
// matches 57400 here, not End. The lock bits are masked on both sides, so the caller may pass
// them.
bool matches_kitty_sequence(std::string_view bytes, std::int32_t codepoint, std::uint32_t modifier) {
  auto ev = parse_kitty_sequence(bytes);
  if (!ev) return false;
  const bool agree = (ev->modifier & ~key_mod::Locks) == (modifier & ~key_mod::Locks);
  if (ev->codepoint == codepoint) return agree;
  return agree && ev->base_layout_key && *ev->base_layout_key == codepoint &&
         base_layout_may_replace(ev->codepoint);
}

// The name must be spelled exactly as in the table, prefix and letter case included, such as
// "shift+pageUp".
bool matches_legacy_sequence(std::string_view bytes, std::string_view key_name) {
  return legacy_sequence_is(bytes, key_name);
}

}  // namespace vorn::term
