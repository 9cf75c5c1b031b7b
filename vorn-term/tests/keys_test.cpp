/*
 * Checks how terminal input bytes are turned into key names and compared with wanted keys. The
 * tests are tables of byte strings with expected results, covering single bytes, ESC-prefixed
 * keys, legacy escape sequences and the numeric forms ending in u or ~. Naming, decoding and
 * matching are tested separately because they differ on purpose for some inputs: a release event
 * decodes but gets no name. On a mismatch the bytes are printed in readable form, so a failing row
 * can be found in its table.
 */
#include "vorn-term/keys.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vorn::term;
using namespace std::string_literals;

namespace {

// Makes a row's bytes readable in failure messages: ESC [ A for an up arrow, <32> for a space,
// <127> for DEL.
std::string show_bytes(std::string_view s) {
  std::string out;
  // Unsigned, so that 0x80 prints as 128 and not as a negative number.
  for (unsigned char c : s) {
    if (c == 27) out += "ESC ";
    else if (c >= 0x21 && c < 0x7F) out += char(c), out += ' ';
    else out += "<" + std::to_string(c) + "> ";
  }
  return out;
}

std::string parsed(std::string_view bytes, bool flag) {
  auto id = parse_key(bytes, flag);
  return id ? std::string(id->view()) : "<none>";
}

}  // namespace

TEST(ParseKey, NamesInput) {
  // In the numeric forms the modifier field is one more than the bits: shift 1, alt 2, ctrl 4. So
  // 97;5u is 5 - 1 = 4, ctrl+a, and a field of 0 is refused. Lock bits are ignored for the name
  // (65 - 1 = 64 gives plain a), but 128 picks the digit on the keypad: 57400 is end, and 1 with
  // that bit. Bit 8 has no name in the u form, so 97;9u gives none.
  struct Case {
    // A std::string, since the input may hold a NUL byte; the s suffix on "\0" keeps it.
    std::string bytes;
    // Changes how ESC followed by one character is read: ESC B is alt+left without it and
    // alt+shift+b with it, and ESC with a space is a key only without it. The full sequence for
    // ctrl+left reads the same either way.
    bool flag;
    // An id built from a doubled ESC puts alt before ctrl (alt+ctrl+up), while the other forms
    // give ctrl+alt. A base layout key replaces a non-Latin letter (1077::100 gives ctrl+d) but
    // not a Latin one (120::99 stays ctrl+x).
    std::string id;
  } cases[] = {
      {"", false, "<none>"},
      {"\0"s, false, "ctrl+space"},
      {"\x01", false, "ctrl+a"},
      {"\x1a", false, "ctrl+z"},
      {"\x08", false, "backspace"},
      {"\x7f", false, "backspace"},
      {"\t", false, "tab"},
      {"\n", false, "enter"},
      {"\r", false, "enter"},
      {"\x1b", false, "escape"},
      {"\x1c", false, "ctrl+\\"},
      {"\x1f", false, "ctrl+_"},
      {" ", false, "space"},
      {"A", false, "A"},
      {"~", false, "~"},
      {"\x80", false, "<none>"},
      {"\xc3\xa9", false, "<none>"},
      {"ab", false, "<none>"},
      {"\x1b\x7f", false, "alt+backspace"},
      {"\x1b\t", false, "alt+tab"},
      {"\x1b\r", false, "alt+enter"},
      {"\x1b ", false, "alt+space"},
      {"\x1b ", true, "<none>"},
      {"\x1b" "B", false, "alt+left"},
      {"\x1b" "B", true, "alt+shift+b"},
      {"\x1b" "F", false, "alt+right"},
      {"\x1b\x03", false, "ctrl+alt+c"},
      {"\x1b" "x", false, "alt+x"},
      {"\x1b" "Q", false, "alt+shift+q"},
      {"\x1b\x1b", false, "<none>"},
      {"\x1b" "1", false, "<none>"},
      {"\x1b[A", false, "up"},
      {"\x1bOA", false, "up"},
      {"\x1b[1~", false, "home"},
      {"\x1b[[5~", false, "pageUp"},
      {"\x1b[24~", false, "f12"},
      {"\x1b[e", false, "shift+clear"},
      {"\x1b[8^", false, "ctrl+end"},
      {"\x1b[1;5D", false, "ctrl+left"},
      {"\x1b[1;5D", true, "ctrl+left"},
      {"\x1b[1;1A", false, "up"},
      {"\x1b[1;0A", false, "<none>"},
      {"\x1b[1;A", false, "<none>"},
      {"\x1b[1;2P", false, "shift+f1"},
      {"\x1b[1;7:1H", false, "ctrl+alt+home"},
      {"\x1b[97;5u", false, "ctrl+a"},
      {"\x1b[97;5:3u", false, "<none>"},
      {"\x1b[97;5:2u", false, "ctrl+a"},
      {"\x1b[97;5:7u", false, "ctrl+a"},
      {"\x1b[97;9u", false, "<none>"},
      {"\x1b[97;65u", false, "a"},
      {"\x1b[97;65;65u", false, "A"},
      {"\x1b[97;2:1;65u", false, "shift+a"},
      {"\x1b[57400;129u", false, "1"},
      {"\x1b[57400u", false, "end"},
      {"\x1b[57400;133u", false, "ctrl+end"},
      {"\x1b[57409;129u", false, ".\0"s.substr(0, 1)},
      {"\x1b[57411u", false, "*"},
      {"\x1b[57414u", false, "enter"},
      {"\x1b[57415;3u", false, "alt+="},
      {"\x1b[1077::100;5u", false, "ctrl+d"},
      {"\x1b[1089::99;5u", false, "ctrl+c"},
      {"\x1b[120::99;5u", false, "ctrl+x"},
      {"\x1b[49;1u", false, "1"},
      {"\x1b[9;2u", false, "shift+tab"},
      {"\x1b[13;3u", false, "alt+enter"},
      {"\x1b[27u", false, "escape"},
      {"\x1b[127;7u", false, "ctrl+alt+backspace"},
      {"\x1b[10u", false, "<none>"},
      {"\x1b[97;0u", false, "<none>"},
      {"\x1b[97;;u", false, "a"},
      {"\x1b[97:65u", false, "a"},
      {"\x1b[97:u", false, "a"},
      {"\x1b[97x", false, "<none>"},
      {"\x1b[2147483648u", false, "<none>"},
      {"\x1b[97;4294967296u", false, "<none>"},
      {"\x1b[27;5;97~", false, "ctrl+a"},
      {"\x1b[27;5;97", false, "ctrl+a"},
      {"\x1b[27;5;8~", false, "<none>"},
      {"\x1b[27;9;97~", false, "a"},
      {"\x1b[27;69;97~", false, "ctrl+a"},
      {"\x1b[27;1;13~", false, "enter"},
      {"\x1b[27;2;65~", false, "shift+A"},
      {"\x1b[3:3~", false, "<none>"},
      {"\x1b[3;5~", false, "ctrl+delete"},
      {"\x1b[15;2~", false, "shift+f5"},
      {"\x1b[3;~", false, "<none>"},
      {"\x1b[9~", false, "<none>"},
      {"\x1b\x1b[A", false, "alt+up"},
      {"\x1b\x1bOa", false, "alt+ctrl+up"},
      {"\x1b\x1b[1;5C", false, "alt+ctrl+right"},
      {"\x1bOM", false, "enter"},
      {"\x1b[Z", false, "shift+tab"},
      {"\x1b[", false, "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.bytes, c.flag), c.id) << show_bytes(c.bytes) << " flag " << c.flag;
}

TEST(ParseKey, DecodesKittyForms) {
  // A number that does not fit in 32 signed bits has a different effect by place: as the shifted
  // key it is dropped and the event stays, as the base layout key it rejects the sequence.
  struct Case {
    std::string bytes;
    bool ok;
    // Keys without a character have negative codepoints, such as -1 for up, -4 for left and -10
    // for delete, so they cannot collide with Unicode values.
    std::int32_t codepoint = 0;
    // The bits after subtracting 1 from the field: ;5 becomes 4, and a missing field becomes 0.
    std::uint32_t modifier = 0;
    std::optional<std::int32_t> shifted{}, base{};
    // Kept as sent, even for the unknown value 7; an event type that is not in the sequence stays
    // empty.
    std::optional<std::uint32_t> type{};
    // Text that is a control character (31), a surrogate (55296), beyond Unicode (1114112) or more
    // than one codepoint is dropped without losing the key. A malformed number such as 6x5 rejects
    // the whole sequence.
    std::optional<char32_t> text{};
  } cases[] = {
      {"\x1b[1;5D", true, -4, 4},
      {"\x1b[1;5:3A", true, -1, 4, {}, {}, 3u},
      {"\x1b[1~", true, -14, 0},
      {"\x1b[3:3~", true, -10, 0, {}, {}, 3u},
      {"\x1b[24;3~", true, -31, 2},
      {"\x1b[97;5:3u", true, 97, 4, {}, {}, 3u},
      {"\x1b[97;5:7u", true, 97, 4, {}, {}, 7u},
      {"\x1b[97:65:98;2;65u", true, 97, 1, 65, 98, {}, U'A'},
      {"\x1b[97::97u", true, 97, 0, {}, 97},
      {"\x1b[97:2147483648u", true, 97, 0},
      {"\x1b[97:2147483648:98u", true, 97, 0, {}, 98},
      {"\x1b[97:1:2147483648u", false},
      {"\x1b[97;1;65:66u", true, 97, 0},
      {"\x1b[97;1;31u", true, 97, 0},
      {"\x1b[97;1;55296u", true, 97, 0},
      {"\x1b[97;1;::u", true, 97, 0},
      {"\x1b[97;1;6x5u", false},
      {"\x1b[97;1;1114112u", true, 97, 0},
      {"\x1b[A", false},
      {"\x1b[1;5", false},
      {"\x1b[16~", false},
      {"\x1b[2;1:x~", false},
      {"\x1bOA", false},
  };
  for (const auto& c : cases) {
    auto ev = parse_kitty_sequence(c.bytes);
    // Fatal on a mismatch, because the lines below dereference the event.
    ASSERT_EQ(ev.has_value(), c.ok) << show_bytes(c.bytes);
    // Rows expected to be rejected have no fields to compare.
    if (!ev) continue;
    EXPECT_EQ(ev->codepoint, c.codepoint) << show_bytes(c.bytes);
    EXPECT_EQ(ev->modifier, c.modifier) << show_bytes(c.bytes);
    EXPECT_EQ(ev->shifted_key, c.shifted) << show_bytes(c.bytes);
    EXPECT_EQ(ev->base_layout_key, c.base) << show_bytes(c.bytes);
    EXPECT_EQ(ev->event_type, c.type) << show_bytes(c.bytes);
    EXPECT_EQ(ev->text, c.text) << show_bytes(c.bytes);
  }
  // Only Press, Repeat and Release survive into the exported event.
  EXPECT_EQ(to_kitty_key_event(*parse_kitty_sequence("\x1b[97;5:7u")).event_type, std::nullopt);
  // Type 2 is a repeat and keeps its meaning in the export, unlike the 7 above, which becomes
  // empty.
  EXPECT_EQ(to_kitty_key_event(*parse_kitty_sequence("\x1b[97;5:2u")).event_type, KeyEventType::Repeat);
}

TEST(MatchesKey, AcceptsEveryEncodingOfTheWantedKey) {
  // Many rows pair one key with several encodings: ctrl+c is accepted as byte 3, as 99;5u and as
  // 27;5;99~, but not as the release 99;5:3u. Where a byte is ambiguous one reading wins: byte 8
  // is backspace and never ctrl+h, which needs 104;5u.
  struct Case {
    std::string bytes;
    // Wanted ids ignore case, spaces and the order of their parts. An id of A therefore means a,
    // and a typed capital needs shift+a. Unknown modifiers such as meta are skipped, a trailing +
    // can name the plus key, and an empty id or a lone modifier matches nothing.
    std::string id;
    // With the flag set, ESC B and ESC with a space no longer match alt+left and alt+space, but
    // their numeric forms still do.
    bool flag;
    // Not always what the name from parse_key suggests: 27;69;97~ is named ctrl+a yet does not
    // match it, since lock bits are tolerated here in the u form but not in this one.
    bool match;
  } cases[] = {
      {"\x03", "  Ctrl + C ", false, true},
      {"\x1b[99;5u", "ctrl+c", false, true},
      {"\x1b[27;5;99~", "ctrl+c", false, true},
      {"\x1b[99;5:3u", "ctrl+c", false, false},
      {"\x08", "ctrl+h", false, false},
      {"\x1b[104;5u", "ctrl+h", false, true},
      {"\x1b", "ctrl+[", false, false},
      {"\x1f", "ctrl+-", false, true},
      {"\x1f", "ctrl+_", false, true},
      {"\0"s, "ctrl+@", false, true},
      {"\0"s, "ctrl+space", false, true},
      {"\x1c", "ctrl+\\", false, true},
      {"\x1b" "B", "alt+left", false, true},
      {"\x1b" "B", "alt+left", true, false},
      {"\x1b[1;3D", "alt+left", true, true},
      {"\x1b[1;5C", "ctrl+right", false, true},
      {"\x1bOc", "ctrl+right", false, true},
      {"\x1b\x1b[A", "alt+up", false, true},
      {"\x1b\x1bOa", "alt+ctrl+up", false, true},
      {"\x1b[a", "shift+up", false, true},
      {"\x1b[1;2A", "shift+up", false, true},
      {"\x1b[a", "alt+up", false, false},
      {"\x1b[5$", "shift+pageup", false, true},
      {"\x1b[2^", "ctrl+insert", false, true},
      {"\x1b[15~", "f5", false, true},
      {"\x1b[[E", "f5", false, true},
      {"\x1b[15~", "F5", false, true},
      {"\x1b[15;2~", "shift+f5", false, true},
      {"\x1b[15;1~", "f5", false, false},
      {"\x1b[1;2P", "shift+f1", false, true},
      {"a", "a", false, true},
      {"\x1b[97u", "a", false, true},
      {"A", "a", false, false},
      {"a", "A", false, true},
      {"A", "shift+a", false, true},
      {"\x1b[97;2u", "shift+a", false, true},
      {"\x1b[27;2;97~", "shift+a", false, true},
      {"\x1b" "a", "alt+a", false, true},
      {"\x1b" "A", "alt+shift+a", false, true},
      {"\x1b\x01", "ctrl+alt+a", false, true},
      {"\x1b\x08", "ctrl+alt+h", false, false},
      {"\x1b[97;8u", "ctrl+alt+shift+a", false, true},
      {"\x1b" "1", "alt+1", false, false},
      {"\x1b[49;3u", "alt+1", false, true},
      {"\x1b[57400;129u", "1", false, true},
      {"\x1b[57400u", "end", false, true},
      {"\x1b[57400;129u", "end", false, false},
      {"\x1b[57411u", "*", false, true},
      {"\x1b[57413;5u", "ctrl+plus", false, true},
      {"\x1b[1077::100;5u", "ctrl+d", false, true},
      {"\x1b[98::97;5u", "ctrl+a", false, false},
      {"\x1b[57400::57401u", "down", false, true},
      {"\x1b[97;1;65u", "a", false, true},
      {"+", "+", false, true},
      {"+", "++", false, true},
      {"+", "plus", false, true},
      {"\x1b[43;5u", "ctrl++", false, true},
      {"x", "x++", false, true},
      {"x", "meta+x", false, true},
      {"x", "super+x", false, true},
      {"\x1b[97;5u", "a+ctrl", false, true},
      {"\x1b[27;9;97~", "a", false, false},
      {"\x1b[27;69;97~", "ctrl+a", false, false},
      {"\x1b[97;69u", "ctrl+a", false, true},
      {"\x1bOA", "pageup2", false, false},
      {"\x7f", "backspace1", false, false},
      {"\x1b", "", false, false},
      {"\x1b", "ctrl", false, false},
      {"\x1b", "esc", false, true},
      {"\x1b", "Escape", false, true},
      {"\x1b[27u", "escape", false, true},
      {"\x1b", "alt+escape", false, false},
      {"\r", "return", false, true},
      {"\n", "ENTER", false, true},
      {"\x1bOM", "enter", false, true},
      {"\x1b[57414u", "enter", false, true},
      {"\x1b\r", "alt+enter", false, true},
      {"\x1b[13;2u", "shift+enter", false, true},
      {"\x1b[27;5;13~", "ctrl+enter", false, true},
      {"\x1b[13;5u", "enter", false, false},
      {"\t", "tab", false, true},
      {"\x1b\t", "alt+tab", false, true},
      {"\x1b[Z", "shift+tab", false, true},
      {"\x1b[9;2u", "shift+tab", false, true},
      {"\x1b[27;6;9~", "ctrl+shift+tab", false, true},
      {" ", "space", false, true},
      {"\x1b ", "alt+space", false, true},
      {"\x1b ", "alt+space", true, false},
      {"\x1b[32;3u", "alt+space", true, true},
      {"\x08", "backspace", false, true},
      {"\x7f", "backspace", false, true},
      {"\x1b\x7f", "alt+backspace", false, true},
      {"\x1b[127;5u", "ctrl+backspace", false, true},
      {"\x1b[3~", "delete", false, true},
      {"\x1b[3;5~", "ctrl+delete", false, true},
      {"\x1b[1;5H", "ctrl+home", false, true},
      {"\x1b[7^", "ctrl+home", false, true},
      {"\x1b[1;3H", "alt+home", false, true},
      {"\x1b[1;4A", "shift+alt+up", false, true},
      {"\x1b[1;5:3A", "ctrl+up", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_key(c.bytes, c.id, c.flag), c.match) << show_bytes(c.bytes) << " vs '" << c.id << "' flag " << c.flag;
  }
}

TEST(MatchesKey, KittyAndLegacyExports) {
  // This lower-level match compares codepoint and modifier and, unlike matches_key, accepts a
  // release event (97;5:3u).
  struct KittyCase {
    std::string bytes;
    std::int32_t codepoint;
    // Lock bits are ignored on both sides: a wanted 68 (64 + 4) matches a sent 4, and a sent 69 -
    // 1 = 68 matches a wanted 4.
    std::uint32_t modifier;
    // A base layout key may stand in for a non-Latin letter or a digit, but not for a Latin
    // letter. Plain text such as a is no numeric sequence and does not match, and 57400 is not
    // translated to -15.
    bool match;
  } kitty[] = {
      {"\x1b[1;5A", -1, 4, true},     {"\x1b[1;5A", -1, 68, true},     {"\x1b[97;5:3u", 97, 4, true},
      {"\x1b[1089::99;5u", 99, 4, true}, {"\x1b[120::99;5u", 99, 4, false}, {"\x1b[97;69u", 97, 4, true},
      {"\x1b[49::50u", 50, 0, true},  {"\x1b[97;5u", 97, 0, false},    {"a", 97, 0, false},
      {"\x1b[57400u", -15, 0, false},
  };
  for (const auto& c : kitty) {
    EXPECT_EQ(matches_kitty_sequence(c.bytes, c.codepoint, c.modifier), c.match) << show_bytes(c.bytes) << c.codepoint;
  }
  EXPECT_TRUE(matches_legacy_sequence("\x1bOP", "f1"));
  // Names are compared exactly here, without the case folding of matches_key.
  EXPECT_FALSE(matches_legacy_sequence("\x1bOP", "F1"));
  // Byte 3 is a control character rather than a legacy escape sequence, so this table does not
  // know it.
  EXPECT_FALSE(matches_legacy_sequence("\x03", "ctrl+c"));
  EXPECT_TRUE(matches_legacy_sequence("\x1b[[6~", "pageDown"));
}
