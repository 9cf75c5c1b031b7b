#include "base/utf8.hpp"
#include "base/utf8_convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vorn::base::utf8;

namespace {
const std::string R = "\xEF\xBF\xBD";
}

TEST(Utf8, ErrorsAndLossyDecoding) {
  struct Case {
    std::string input;
    size_t valid_up_to;
    int error_len;  // -1: valid, 0: incomplete
    std::string lossy;
  };
  const Case cases[] = {
      {"plain ascii", 11, -1, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, -1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"ab\xE2\x82", 2, 0, "ab" + R},                          // cut-off three-byte sequence
      {"\xF0\x9F\x98", 0, 0, R},                               // cut-off four-byte sequence
      {"a\xE2\x82" "b", 1, 2, "a" + R + "b"},                  // maximal subpart of two bytes
      {"\xC0\xAF", 0, 1, R + R},                               // overlong lead bytes never start anything
      {"\xE0\x80\xAF", 0, 1, R + R + R},                       // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 1, R + R + R + R},               // overlong four-byte form
      {"\xED\xA0\x80", 0, 1, R + R + R},                       // surrogate
      {"x\xED\x9F\xBF", 4, -1, "x\xED\x9F\xBF"},               // last scalar before the surrogates
      {"\xF4\x90\x80\x80", 0, 1, R + R + R + R},               // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", 4, -1, "\xF4\x8F\xBF\xBF"},         // U+10FFFF itself
      {"\x80 \xFF", 0, 1, R + " " + R},                        // stray continuation, invalid byte
      {"0123456789abcdef\xE2\x28\xA1", 16, 1, "0123456789abcdef" + R + "(" + R},
  };
  for (const auto& c : cases) {
    auto e = validate(c.input);
    EXPECT_EQ(valid_up_to(c.input), c.valid_up_to) << c.input;
    if (c.error_len < 0) {
      EXPECT_FALSE(e.has_value()) << c.input;
    } else {
      ASSERT_TRUE(e.has_value()) << c.input;
      EXPECT_EQ(e->valid_up_to, c.valid_up_to);
      if (c.error_len == 0) {
        EXPECT_FALSE(e->error_len.has_value()) << c.input;
      } else {
        EXPECT_EQ(e->error_len.value_or(0), c.error_len) << c.input;
      }
    }
    EXPECT_EQ(decode_lossy(c.input), c.lossy) << c.input;
  }
}

TEST(Utf8, AsciiOnly) {
  // The last byte decides, past any whole word the scan takes at once.
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string(41, 'a') + "\x7F"));
  EXPECT_FALSE(is_ascii(std::string(41, 'a') + "\x80"));
  EXPECT_FALSE(is_ascii("\xC3\xA9" + std::string(41, 'a')));
  // In and past the blocks of sixty-four bytes.
  EXPECT_TRUE(is_ascii(std::string(200, 'a')));
  for (size_t at : {size_t{0}, size_t{15}, size_t{63}, size_t{64}, size_t{100}, size_t{199}}) {
    std::string text(200, 'a');
    text[at] = '\xFF';
    EXPECT_FALSE(is_ascii(text)) << at;
  }
}

TEST(Utf8, FromLatin1AndUtf16) {
  // Every other character at each place in and around the sixteen-unit
  // blocks, alone or after another, must come out as the one-at-a-time form.
  const std::u16string others[] = {u"\u00E9", u"\u00FF\u0080", u"\u0142", u"\u07FF\u0800", u"\u20AC", u"\uFFFF",
                                   u"\U0001D11E", u"\xD800", u"\xDC00", u"\xDBFF\xDBFF\xDFFF", u"\xDFFF\xD800"};
  auto reference = [](std::u16string_view units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      append_utf8(out, c);
    }
    return out;
  };
  for (const std::u16string& other : others) {
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::u16string units(length, u'a');
        units.insert(at, other);
        std::string out(3 * units.size(), '\0');
        out.resize(utf16_to_utf8(units, out.data()));
        ASSERT_EQ(out, reference(units)) << length << " " << at;
        // And back to UTF-16: the same units where none was a lone surrogate.
        std::u16string back(out.size(), u'\0');
        back.resize(utf8_to_utf16(out, back.data()));
        std::string again(3 * back.size(), '\0');
        again.resize(utf16_to_utf8(back, again.data()));
        ASSERT_EQ(again, out) << length << " " << at;
        if (out.find("\xEF\xBF\xBD") == std::string::npos) {
          ASSERT_TRUE(back == units) << length << " " << at;
        }
        if (std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 0x100; })) {
          const std::string latin1(units.begin(), units.end());
          std::string from_bytes(2 * latin1.size(), '\0');
          from_bytes.resize(latin1_to_utf8(latin1, from_bytes.data()));
          ASSERT_EQ(from_bytes, out) << length << " " << at;
        }
      }
    }
  }
}

TEST(Utf8, ErrorTexts) {
  EXPECT_EQ(validate("ab\xE2\x28")->message(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(validate("abc\xE2\x82")->message(), "incomplete utf-8 byte sequence from index 3");
  EXPECT_EQ(from_utf8("a\xE2\x82z").error().message(), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(from_utf8("ok").value(), "ok");
}

TEST(Utf8, StreamJoinsSequencesSplitAcrossChunks) {
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d\xE2\x82" "e\xFF";
  const std::string expected = decode_lossy(text);
  // Every way of cutting the text into two or three chunks decodes the same.
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      StreamDecoder d;
      std::string out = d.feed(text.substr(0, i));
      out += d.feed(text.substr(i, j - i));
      out += d.feed(text.substr(j));
      out += d.finish();
      ASSERT_EQ(out, expected) << "cuts at " << i << "," << j;
    }
  }
  StreamDecoder d;
  EXPECT_EQ(d.feed("x\xF0\x9F"), "x");
  EXPECT_EQ(d.pending(), 2u);
  EXPECT_EQ(d.finish(), R);
}

// The one counting rule every caller shares: a valid sequence is one
// character, every other byte a character of its own.
TEST(Utf8, CharactersOneRule) {
  struct Case {
    std::string input;
    std::vector<uint8_t> lens;  // of each character read forward
    char32_t first;
  };
  const Case cases[] = {
      {"aZ", {1, 1}, U'a'},
      {"\xC3\xA9x", {2, 1}, U'\u00E9'},
      {"\xC3" "A", {1, 1}, 0xFFFD},                   // lead byte without its continuation
      {"\xE2\x82" "b", {1, 1, 1}, 0xFFFD},            // cut-off three-byte form
      {"\xE2\x82\xAC", {3}, U'\u20AC'},
      {"\xF0\x9F\x98\x80!", {4, 1}, U'\U0001F600'},
      {"\x80\xBF", {1, 1}, 0xFFFD},                   // stray continuations
      {"\xC0\xAF", {1, 1}, 0xFFFD},                   // overlong
      {"\xED\xA0\x80", {1, 1, 1}, 0xFFFD},            // surrogate
      {"\xF4\x90\x80\x80", {1, 1, 1, 1}, 0xFFFD},     // above U+10FFFF
      {"\xEF\xBF\xBD", {3}, 0xFFFD},                  // a real replacement character is valid
      {"\xF0\x9F\x98", {1, 1, 1}, 0xFFFD},            // cut off at the end
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> lens;
    for (size_t i = 0; i < c.input.size(); i += char_len(c.input, i)) lens.push_back(decode_at(c.input, i).len);
    EXPECT_EQ(lens, c.lens) << c.input;
    EXPECT_EQ(count_chars(c.input), c.lens.size()) << c.input;
    EXPECT_EQ(decode_at(c.input, 0).cp, c.first) << c.input;
    EXPECT_EQ(decode_at(c.input, 0).valid(), c.first != 0xFFFD || c.lens[0] == 3) << c.input;
    // Read backwards, the last character is the one read forwards.
    EXPECT_EQ(decode_before(c.input, c.input.size()).len, c.lens.back()) << c.input;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtEitherEnd) {
  struct Case {
    std::string_view in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"  a b \r", "a b", "a b \r", "  a b"},
      {"\u00a0\u3000x\u2028", "x", "x\u2028", "\u00a0\u3000x"},
      // An invalid byte is not white space and stops the trim.
      {" \xff ", "\xff", "\xff ", " \xff"},
      // A cut-off sequence at the end is kept whole.
      {"a \xe3\x80", "a \xe3\x80", "a \xe3\x80", "a \xe3\x80"},
      // A lone continuation byte is no character of a space either.
      {"\xa0 x", "\xa0 x", "\xa0 x", "\xa0 x"},
      {" \u2003 ", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start_white_space(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end_white_space(c.in), c.end) << c.in;
  }
}
