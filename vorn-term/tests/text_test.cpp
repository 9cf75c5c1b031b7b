/*
 * Tests how styled UTF-16 text is measured, split into clusters, sliced, truncated and wrapped.
 * Most tests are tables: a row holds an input with its exact expected result, and a loop runs the
 * call under test and labels failures with the escaped input. The tests share helpers but no
 * state, so they can run in any order. Two inputs are built differently: the cluster boundaries
 * come from the Unicode conformance data, and the last wrapping test generates a long mixed text
 * and checks a bound on it.
 */
#include "vorn-term/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-term/char_props.hpp"

using namespace vorn::term;
using namespace std::string_literals;

namespace {

std::string show_utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c == 0x1B) out += "\\e";
    else if (c >= 0x20 && c < 0x7F) out += char(c);
    else {
      // The longest output is a backslash, u, four hex digits and the NUL, 7 bytes, because a
      // char16_t never needs more than four digits.
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
      out += buf;
    }
  }
  return out;
}

// Fixes the tab width at 4 for tests that are not about tabs.
std::uint64_t width_of(std::u16string_view s, std::uint32_t tab = 4) { return visible_width(s, tab); }

}  // namespace

// A TAB adds a fixed width and does not advance to a tab stop: "ab\tc" at 4 is 2 + 4 + 1 = 7. The
// rows for 0 and 100 show the setting being held within bounds: 4 = 2 + 1 + 1 and 19 = 2 + 16 + 1.
// An ESC that starts no complete sequence has no width itself, but the characters after it count
// as text.
TEST(TextWidth, MeasuresEscapesTabsAndClusters) {
  struct Case {
    std::u16string text;
    std::uint32_t tab;
    std::uint64_t width;
  } cases[] = {
      {u"", 4, 0},
      {u"ab\tc", 4, 7},
      {u"ab\tc", 0, 4},
      {u"ab\tc", 100, 19},
      {u"\x1b[31mred\x1b[0m", 4, 3},
      {u"\x1b]8;;http://x\alink\x1b]8;;\a", 4, 4},
      {u"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4, 4},
      {u"\x1b[", 4, 1},             // unterminated CSI: lone ESC, '[' counts
      {u"\x1b" u"7x", 4, 2},        // ESC 7 is not a sequence
      {u"\x1bPq#1\a!!", 4, 6},      // DCS only ends at ST: lone ESC, the rest counts
      {u"\x1bPq#1\x1b\\ab", 4, 2},  // DCS ended by ST
      {u"\x1b(Bab", 4, 2},          // nF escape
      {u"\x1b" u"cab", 4, 2},       // two-unit escape
      {u"\u4e2d\u6587", 4, 4},
      {u"e\u0301", 4, 1},
      {u"\U0001F1E9\U0001F1EA", 4, 2},  // one cluster of two regional indicators
      {u"\xD800", 4, 1},                // lone high surrogate measures as U+FFFD
      {u"\xD800z", 4, 2},
      {u"a\n\r\x7f" u"b", 4, 2},
      {u"\u00e9\n\r\u0085\u009b", 4, 1},  // controls are zero-width in non-ASCII runs too
      {u"\u00e9\t", 8, 9},                // a TAB cluster is the tab width
      {u"\uff21\u3000", 4, 4},            // fullwidth forms
      {u"\u200b\u200d\ufe0f", 4, 0},      // zero-width characters
      {u"\U00020000", 4, 2},              // plane 2 ideograph
  };
  for (const auto& c : cases) EXPECT_EQ(width_of(c.text, c.tab), c.width) << show_utf16(c.text);
}

TEST(TextWidth, StopsAtLimitAndSaturates) {
  std::u16string s(1000, u'x');
  auto m = utf16_visible_width(s.data(), s.size(), 10, 1);
  EXPECT_TRUE(m.exceeded);
  // Measuring may stop early once the limit is passed, so the width is then only a partial sum.
  // For one-column characters it may overshoot the limit of 10 by one at most.
  EXPECT_LE(m.width, 11u);
  m = utf16_visible_width(s.data(), s.size(), 1000, 1);
  EXPECT_FALSE(m.exceeded);
  EXPECT_EQ(m.width, 1000u);
  std::u16string wide = u"ab\u4e2d";
  // Exceeded means strictly wider than the limit: "ab" plus one wide character is 4 columns, which
  // passes a limit of 3 but not a limit of 4.
  EXPECT_TRUE(utf16_visible_width(wide.data(), wide.size(), 3, 1).exceeded);
  EXPECT_FALSE(utf16_visible_width(wide.data(), wide.size(), 4, 1).exceeded);
  // Clamps to the largest 32-bit value; plain truncation would give 705032704.
  EXPECT_EQ(saturate_u32(5000000000ull), 4294967295u);
  EXPECT_EQ(saturate_u32(7), 7u);
}

// Lengths are in UTF-16 units and include the ESC and the terminator: ESC [ 1 ; 3 1 m is 7, and
// the x after it is not counted. BEL ends an OSC sequence (ESC ]) but not an APC one (ESC _), so
// the row with both BEL and ST runs on to ST and gives 6.
TEST(TextWidth, RecognisesSequenceLengths) {
  struct Case {
    std::u16string text;
    bool recognised;
    std::size_t length;
  } cases[] = {
      {u"\x1b[1;31mx", true, 7},    {u"\x1b[?25h", true, 6},      {u"\x1b[", false, 0},
      {u"\x1b]0;t\a", true, 6},     {u"\x1b]0;t\x1b\\", true, 7}, {u"\x1b]0;t", false, 0},
      {u"\x1b_x\a\x1b\\", true, 6}, {u"\x1bX\x1b\\", true, 4},    {u"\x1b#8", true, 3},
      {u"\x1b(", false, 0},         {u"\x1bM", true, 2},          {u"\x1b=", false, 0},
      {u"\x1b", false, 0},          {u"\x1b\x7f", false, 0},      {u"a", false, 0},
  };
  for (const auto& c : cases) {
    auto q = ansi_sequence_len(c.text.data(), c.text.size(), 0);
    EXPECT_EQ(q.recognised, c.recognised) << show_utf16(c.text);
    // The length is checked only for recognised sequences; the zeros in the other rows promise
    // nothing.
    if (c.recognised) {
      EXPECT_EQ(q.length, c.length) << show_utf16(c.text);
    }
  }
}

TEST(TextWidth, ManyUnterminatedSequencesReadInLinearTime) {
  // Each unterminated sequence leaves its ESC alone; one terminator at the
  // end makes the first sequence run to it.
  const std::size_t n = 200'000;
  auto repeat = [](std::u16string_view unit, std::size_t times) {
    std::u16string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // Searching to the end of the text again from each of the 200,000 ESCs would take quadratic
  // time. Each unit leaves its four characters ]8;; visible.
  EXPECT_EQ(width_of(repeat(u"\x1b]8;;", n)), 4 * n);
  EXPECT_EQ(width_of(repeat(u"\x1b]8;;", n) + u"\x1b\\"), 0u);
  EXPECT_EQ(width_of(repeat(u"\x1b]x", n) + u"\x07"), 0u);
  // BEL does not end a DCS sequence, so every unit stays unterminated and shows "Px", two columns;
  // the BEL itself adds nothing.
  EXPECT_EQ(width_of(repeat(u"\x1bPx", n) + u"\x07"), 2 * n);
  EXPECT_EQ(width_of(repeat(u"\x1b ", n)), n);
  // The CSI scan passes over the next ESC and takes the following [ as its final byte. Two units
  // therefore make one sequence, ESC [ 1 ESC [, and leave a single visible 1, which gives n / 2.
  EXPECT_EQ(width_of(repeat(u"\x1b[1", n)), n / 2);
}

TEST(TextWidth, GraphemeWidthOfUtf8Cluster) {
  EXPECT_EQ(grapheme_width("\t", 6), 6u);
  EXPECT_EQ(grapheme_width("e\xcc\x81", 6), 1u);
  EXPECT_EQ(grapheme_width("\xe4\xb8\xad", 6), 2u);
  EXPECT_EQ(grapheme_width("\r\n", 6), 0u);
}

// The segmentation agrees with the Unicode conformance file shipped with the data files.
TEST(Graphemes, ConformanceFile) {
  std::ifstream in("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  if (!in) GTEST_SKIP() << "unicode data files not installed";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // Without a # the search gives npos, and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::u16string text;
    std::vector<std::size_t> expected;  // cluster lengths in units
    std::istringstream words(line);
    std::string w;
    std::size_t cluster = 0;
    while (words >> w) {
      // The division sign marks a boundary and the multiplication sign marks its absence, so the
      // latter's branch is empty and the cluster keeps growing.
      if (w == "\xc3\xb7") {  // ÷
        // The sign that opens a line has no cluster before it, so a zero count is not recorded.
        // The sign that closes the line stores the last cluster.
        if (cluster) expected.push_back(cluster);
        cluster = 0;
      } else if (w == "\xc3\x97") {  // ×
      } else {
        char32_t cp = char32_t(std::stoul(w, nullptr, 16));
        // Lengths are compared in UTF-16 units, so a code point above U+FFFF becomes a surrogate
        // pair and counts as 2. U+1F1E9 less 0x10000 is 0xF1E9, which gives D83C and DDE9.
        if (cp >= 0x10000) {
          text.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
          text.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
          cluster += 2;
        } else {
          text.push_back(char16_t(cp));
          cluster += 1;
        }
      }
    }
    std::vector<std::size_t> got;
    // Only the cluster lengths are collected, so a misplaced boundary shows even where the total
    // width would still be right.
    grapheme_width_of_run(text.data(), text.size(), 1, [&](std::size_t, std::size_t len, std::uint64_t) {
      got.push_back(len);
      return true;
    });
    EXPECT_EQ(got, expected) << line;
    ++checked;
  }
  // Fails if the file opens but holds no test lines, which would otherwise pass unnoticed.
  EXPECT_GT(checked, 0);
}

// An empty parameter acts as a reset, except a trailing one after a semicolon: ";1" resets and
// then sets bold, "1;" stays bold, and "1;;" ends reset by its middle parameter. Characters other
// than digits and semicolons are skipped, so "4:3" reads as 43 and sets a background. An unknown
// mode after 38 is consumed with it, so "38;7;1" sets bold but not inverse.
TEST(Sgr, AppliesParameters) {
  struct Case {
    std::vector<std::u16string> params;  // applied in order
    // Zero means no colour. The 16 basic colours are stored as index plus one (31 gives 2, 104
    // gives 13), palette colours as 256 plus the index modulo 256 (300 gives 256 + 44), and RGB
    // colours as 16777216 plus the packed value, which keeps black distinct from no colour.
    std::uint32_t fg, bg;
    std::uint16_t flags;
  } cases[] = {
      {{u"1;31", u""}, 0, 0, 0},
      {{u"1;31", u"0"}, 0, 0, 0},
      {{u"1;31", u"22"}, 2, 0, 0},
      {{u"2;1", u"21"}, 0, 0, SgrState::Dim},
      {{u";1"}, 0, 0, SgrState::Bold},
      {{u"31", u"1;;"}, 0, 0, 0},
      {{u"1;"}, 0, 0, SgrState::Bold},
      {{u"31", u";"}, 0, 0, 0},
      {{u"38;5;300"}, 256 + 44, 0, 0},
      {{u"38;5"}, 256, 0, 0},
      {{u"38;2;255"}, 16777216u + 255 * 65536, 0, 0},
      {{u"48;2;1;2;3"}, 0, 16777216u + 65536 + 2 * 256 + 3, 0},
      {{u"38;7;1"}, 0, 0, SgrState::Bold},
      {{u"38"}, 0, 0, 0},
      {{u"4:3"}, 0, 4, 0},
      {{u"6;53"}, 0, 0, 0},
      {{u">4;2"}, 0, 0, SgrState::Underline | SgrState::Dim},
      {{u"97;104;39"}, 0, 13, 0},
      {{u"9;7;8;5;3;29;27;28;25;23"}, 0, 0, 0},
      {{u"99999999999;1"}, 0, 0, SgrState::Bold},
  };
  for (const auto& c : cases) {
    SgrState s;
    for (const auto& p : c.params) s.apply(p);
    std::string label = show_utf16(c.params.back());
    EXPECT_EQ(s.fg, c.fg) << label;
    EXPECT_EQ(s.bg, c.bg) << label;
    EXPECT_EQ(s.flags, c.flags) << label;
  }
}

// The prefix is rebuilt from the state in a fixed order, so "7;1" comes out as 1;7. Only underline
// and strikethrough get a closing code; bold, inverse and colours stay open.
TEST(Sgr, WritesPrefixAndClosesDecorations) {
  struct Case {
    std::u16string params;
    std::u16string prefix;
    std::u16string close;
  } cases[] = {
      {u"", u"", u""},
      {u"41", u"\x1b[41m", u""},
      {u"1;4;38;5;196;48;2;0;0;255", u"\x1b[1;4;38;5;196;48;2;0;0;255m", u"\x1b[24m"},
      {u"7;1", u"\x1b[1;7m", u""},
      {u"9;92", u"\x1b[9;92m", u"\x1b[29m"},
      {u"4;9;38;5;0;103", u"\x1b[4;9;38;5;0;103m", u"\x1b[24;29m"},
      {u"38;2;0;0;0", u"\x1b[38;2;0;0;0m", u""},
  };
  for (const auto& c : cases) {
    SgrState s;
    s.apply(c.params.empty() ? u"0" : c.params);
    std::u16string prefix, close;
    s.write_prefix(prefix);
    close_line_decorations(s.flags, close);
    EXPECT_EQ(show_utf16(prefix), show_utf16(c.prefix)) << show_utf16(c.params);
    EXPECT_EQ(show_utf16(close), show_utf16(c.close)) << show_utf16(c.params);
  }
}

// A cluster belongs to the window if it starts inside it. Without strict it may stick out on the
// right: "a" plus a TAB in a window of 2 gives width 5, while strict drops the TAB. Sequences
// before the window are written only once some text is taken, so a start past the end gives an
// empty result. A reset after the window is kept even when untaken text lies between.
TEST(Slice, TakesColumnWindows) {
  struct Case {
    std::u16string line;
    std::uint32_t start, width;
    bool strict;
    std::u16string text;
    std::uint64_t out_width;
  } cases[] = {
      {u"abcde", 1, 3, false, u"bcd", 3},
      {u"abcde", 1, 0, false, u"", 0},
      {u"\x1b[31m" u"abc\x1b[0m", 1, 1, false, u"\x1b[31m" u"b\x1b[0m", 1},
      {u"a\tb", 0, 2, false, u"a\t", 5},
      {u"a\tb", 0, 2, true, u"a", 1},
      {u"\u4e2d\u6587", 1, 2, false, u"\u6587", 2},
      {u"\u4e2d\u6587", 1, 2, true, u"", 0},
      {u"\x1b[31m" u"ab\x1b[0m", 10, 3, false, u"", 0},
      {u"ab\x1b[1m\x1b[2m" u"cd", 0, 2, false, u"ab\x1b[1m\x1b[2m", 2},
      {u"ab\x1b[1m\x1b" u"7cd", 0, 2, false, u"ab\x1b[1m", 2},
      {u"abc\x1b[1mdef\x1b[0m", 4, 1, false, u"\x1b[1me\x1b[0m", 1},
      {u"e\u0301f", 0, 1, false, u"e\u0301", 1},
      {u"a\u0301bc", 1, 5, false, u"bc", 2},
      {u"\x1b" u"7abc", 0, 2, false, u"\x1b" u"7a", 2},
      {u"ab\xD800" u"cd", 2, 1, false, u"\xD800", 1},
      {u"ab\0\0"s, 0, 10, false, u"ab", 2},
  };
  for (const auto& c : cases) {
    std::u16string out;
    std::uint64_t w = slice_with_width(c.line, c.start, c.width, c.strict, 4, out);
    EXPECT_EQ(show_utf16(out), show_utf16(c.text)) << show_utf16(c.line) << " @" << c.start << "+" << c.width;
    EXPECT_EQ(w, c.out_width) << show_utf16(c.line);
  }
}

// The line is split into columns before before_end and a window of after_width columns from
// after_start. SGR state met before the window is merged into one prefix, so red followed later by
// bold gives 1;31, while sequences inside the window are copied as they stand. An open hyperlink
// is not repeated for the second part.
TEST(Extract, SplitsBeforeAndAfter) {
  struct Case {
    std::u16string line;
    std::uint32_t before_end, after_start, after_width;
    bool strict;
    std::u16string before;
    std::uint64_t before_width;
    std::u16string after;
    std::uint64_t after_width_out;
  } cases[] = {
      {u"abcdef", 2, 4, 0, false, u"ab", 2, u"", 0},
      {u"\x1b[1m" u"abcdef", 2, 4, 2, false, u"\x1b[1m" u"ab", 2, u"\x1b[1m" u"ef", 2},
      {u"ab\x1b[0m", 5, 6, 1, false, u"ab", 2, u"", 0},
      {u"a\u4e2d" u"bcd", 2, 4, 2, false, u"a\u4e2d", 3, u"cd", 2},
      {u"abc\u4e2d" u"d", 0, 2, 2, true, u"", 0, u"c", 1},
      {u"abc\u4e2d" u"d", 0, 2, 2, false, u"", 0, u"c\u4e2d", 3},
      {u"\x1b]8;;u\a" u"abcd\x1b]8;;\a", 1, 2, 2, false, u"\x1b]8;;u\a" u"a", 1, u"cd", 2},
      {u"\x1b[31m" u"ab\x1b[1m" u"cd\x1b[4me", 1, 2, 3, false, u"\x1b[31m" u"a", 1, u"\x1b[1;31m" u"cd\x1b[4me", 3},
      {u"a\x1b" u"7bc", 2, 2, 2, false, u"a\x1b" u"7", 2, u"bc", 2},
  };
  for (const auto& c : cases) {
    std::u16string before, after;
    auto w = extract_segments(c.line, c.before_end, c.after_start, c.after_width, c.strict, 4, before, after);
    EXPECT_EQ(show_utf16(before), show_utf16(c.before)) << show_utf16(c.line);
    EXPECT_EQ(w.before, c.before_width) << show_utf16(c.line);
    EXPECT_EQ(show_utf16(after), show_utf16(c.after)) << show_utf16(c.line);
    EXPECT_EQ(w.after, c.after_width_out) << show_utf16(c.line);
  }
}

// The ellipsis takes its columns out of the maximum: at 8, seven characters plus one, or five plus
// three dots. If the maximum is no wider than the dots, only dots are written. Where a colour
// sequence was kept, a reset goes before the ellipsis. Padding fills what a wide character leaves
// free: 2 + 1 columns in 4 need one space.
TEST(Truncate, CutsWithEllipsisAndPads) {
  constexpr auto U = Ellipsis::Unicode, A = Ellipsis::Ascii, O = Ellipsis::Omit;
  struct Case {
    std::u16string text;
    std::uint32_t max;
    Ellipsis ellipsis;
    bool pad;
    bool built;
    std::u16string result;
  } cases[] = {
      {u"hello world", 8, U, false, true, u"hello w\u2026"},
      {u"hello world", 8, A, false, true, u"hello..."},
      {u"hello world", 8, O, false, true, u"hello wo"},
      {u"hello world", 11, U, false, false, u""},
      {u"hello world", 13, U, true, true, u"hello world  "},
      {u"hello world", 11, U, true, false, u""},
      {u"\x1b[31mhello world\x1b[0m", 8, U, false, true, u"\x1b[31mhello w\x1b[0m\u2026"},
      {u"\x1b[31m\x1b[0m", 0, U, false, false, u""},
      {u"abc", 0, U, false, true, u""},
      {u"abc", 0, A, true, true, u""},
      {u"abc", 0, O, false, true, u""},
      {u"hello", 1, U, false, true, u"\u2026"},
      {u"hello", 2, A, false, true, u".."},
      {u"hello", 3, A, false, true, u"..."},
      {u"ab\t\x1b[1m" u"cd", 4, U, false, true, u"ab\u2026"},
      {u"a\u4e2d\u6587", 4, U, true, true, u"a\u4e2d\u2026"},
      {u"\u4e2d\u6587\u5b57", 4, U, true, true, u"\u4e2d\u2026 "},
      {u"\u4e2d\u6587\x1b[0mxyz", 4, O, false, true, u"\u4e2d\u6587\x1b[0m\x1b[0m"},
      {u"abc\x1b]8;;u\adef", 4, U, false, true, u"abc\u2026"},
      {u"\u00e9bc\x1b]8;;u\adef", 4, U, false, true, u"\u00e9bc\x1b]8;;u\a\u2026"},
      {u"ab\0\0cdef"s, 4, O, false, true, u"ab\0\0cd"s},
      {u"\0\0\0\0xyz"s, 2, O, false, true, u"\0\0\0\0xy"s},
      {u"x\0\0"s, 5, U, true, true, u"x\0\0    "s},
  };
  for (const auto& c : cases) {
    std::u16string out;
    auto r = truncate_to_width(c.text, c.max, c.ellipsis, c.pad, 4, out);
    ASSERT_TRUE(r.ok());
    bool built = *r;
    EXPECT_EQ(built, c.built) << show_utf16(c.text) << " max " << c.max;
    // A false result means the text already fits and needs no padding, so no new text is expected
    // in out and it is not compared.
    if (built) {
      EXPECT_EQ(show_utf16(out), show_utf16(c.result)) << show_utf16(c.text) << " max " << c.max;
    }
  }
  // Trailing NUL units of built texts are dropped.
  std::u16string out;
  auto r = truncate_to_width(u"a\0\0\0\0\0\0\0zzz"s, 1, Ellipsis::Omit, false, 4, out);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(show_utf16(out), "a");
  // Padding to a width no string can hold is refused rather than exhausting memory.
  r = truncate_to_width(u"x", 4294967295u, Ellipsis::Unicode, true, 4, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Padded text exceeds the maximum string length");
}

// Each line opens with the styles still active, even a blank one, and an underline is closed at
// the line's end and reopened on the next. Spaces at a break are usually dropped, but "fits  "
// keeps its own because nothing is wrapped. A width of 0, or of 1 with wide characters, still puts
// one character on each line, so the text is always used up.
TEST(Wrap, BreaksLinesAndCarriesStyles) {
  struct Case {
    std::u16string text;
    std::uint32_t width;
    std::vector<std::u16string> lines;
  } cases[] = {
      {u"", 10, {u""}},
      {u"\n", 10, {u"", u""}},
      {u"hello world", 5, {u"hello", u"world"}},
      {u"hello world", 8, {u"hello", u"world"}},
      {u"hello world", 11, {u"hello world"}},
      {u"fits  ", 10, {u"fits  "}},
      {u"abcdefghij", 4, {u"abcd", u"efgh", u"ij"}},
      {u"          abc", 5, {u"", u"abc"}},
      {u"\x1b[4mhello world\x1b[24m", 5, {u"\x1b[4mhello\x1b[24m", u"\x1b[4mworld\x1b[24m"}},
      {u"\x1b[31mred\nstill", 80, {u"\x1b[31mred", u"\x1b[31mstill"}},
      {u"\x1b[31mred\n\nx", 80, {u"\x1b[31mred", u"\x1b[31m", u"\x1b[31mx"}},
      {u"\u4e2d\u6587", 1, {u"", u"\u4e2d", u"\u6587"}},
      {u"ab cd", 0, {u"", u"a", u"b", u"", u"c", u"d"}},
      {u"ab\x1b" u"7cdefg", 3, {u"ab\x1b" u"7", u"cde", u"fg"}},
      {u"abc def\r\nx", 5, {u"abc", u"def\r", u"x"}},
      {u"aa bb cc dd", 5, {u"aa bb", u"cc dd"}},
      {u"a \x1b[1mbbbbbbb", 4, {u"a", u"\x1b[1mbbbb", u"\x1b[1mbbb"}},
      {u"\x1b[9mab cdefgh", 4, {u"\x1b[9mab \x1b[29m", u"\x1b[9mcdef\x1b[29m", u"\x1b[9mgh"}},
      {u"xx \x1b[1myy", 3, {u"xx", u"\x1b[1myy"}},
      {u"ab\x1b[0m cd", 3, {u"ab\x1b[0m", u"cd"}},
      {u"\x1b[1mab\x1b[0m cd", 3, {u"\x1b[1mab\x1b[0m", u"cd"}},
      {u"ab\0\0 cd\0"s, 2, {u"ab", u"cd"}},
      {u"a\0 b"s, 9, {u"a\0 b"s}},
  };
  for (const auto& c : cases) {
    WrappedLines out;
    wrap_text_with_ansi(c.text, c.width, 4, out);
    std::vector<std::string> got, want;
    for (std::size_t i = 0; i < out.size(); ++i) got.push_back(show_utf16(out.line(i)));
    for (const auto& l : c.lines) want.push_back(show_utf16(l));
    // Comparing whole vectors also catches a missing or surplus line.
    EXPECT_EQ(got, want) << show_utf16(c.text) << " width " << c.width;
  }
}

TEST(Wrap, LinesNeverExceedWidthExceptWideClusters) {
  std::u16string text;
  for (int i = 0; i < 200; ++i) {
    // Adds a colour change from 30 to 37 at every seventh word, so styles are carried across many
    // breaks. The eight-column "wordword" is longer than widths 1, 3 and 7 and must be split
    // there.
    text += (i % 7 == 0) ? u"\x1b[3" + std::u16string(1, char16_t(u'0' + i % 8)) + u"m" : u"";
    text += (i % 5 == 0) ? u"\u4e2d\u6587 " : (i % 3 == 0) ? u"wordword " : u"ab ";
  }
  for (std::uint32_t width : {1u, 3u, 7u, 20u}) {
    WrappedLines out;
    wrap_text_with_ansi(text, width, 4, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto w = visible_width(out.line(i), 4);
      // At width 1 a two-column character cannot fit or be split, so the bound is 2 there. Carried
      // colour prefixes have no visible width and do not count.
      EXPECT_LE(w, std::max<std::uint64_t>(width, 2)) << show_utf16(out.line(i));
    }
  }
}
