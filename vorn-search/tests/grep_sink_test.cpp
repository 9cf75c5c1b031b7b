/*
 * Checks what a search of one text reports: which matches are kept, their context, line numbers
 * and cleaned-up text, and how binary and UTF-16 input is treated. Most tests build a small text
 * in memory, set a few options on a pattern and compare the result of search_content. The last
 * test goes below that, to the list that stores the lines, and checks that copies taken from it
 * survive its reuse. Context that does not exist is expected to be unset, not an empty list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-search/grep_text.hpp"

using namespace vorn::search;

namespace {

SearchResult run(std::string_view text, SearchOptions o) { return search_content(text, o); }

SearchOptions opts(const char* pattern) {
  SearchOptions o;
  o.pattern = pattern;
  return o;
}

std::string five_matches() { return "m1\nx\nm2\nx\nm3\nx\nm4\nx\nm5\nx\n"; }

std::vector<std::string> texts(const SearchResult& r) {
  std::vector<std::string> out;
  for (auto& m : r.matches) out.push_back(m.line);
  return out;
}

TEST(GrepSink, OffsetAndMaxCount) {
  {
    auto o = opts("m");
    // The first two matches are passed over but still counted, so three are listed and match_count
    // is 5.
    o.offset = 2;
    o.context_before = 1;
    auto r = run(five_matches(), o);
    EXPECT_EQ(texts(r), (std::vector<std::string>{"m3", "m4", "m5"}));
    EXPECT_EQ(r.match_count, 5u);
    EXPECT_FALSE(r.limit_reached);
    // The before-context of a passed-over match is discarded; the third
    // match's own before-context stays.
    ASSERT_TRUE(r.matches[0].context_before);
    ASSERT_EQ(r.matches[0].context_before->size(), 1u);
    EXPECT_EQ((*r.matches[0].context_before)[0].line_number, 4u);
  }
  {
    auto o = opts("m");
    o.max_count = 2;
    o.context_after = 1;
    auto r = run(five_matches(), o);
    EXPECT_EQ(texts(r), (std::vector<std::string>{"m1", "m2"}));
    // The search has to meet a third match to know that the maximum of 2 was exceeded. It counts
    // that one and stops, so m4 and m5 are not in the count.
    EXPECT_EQ(r.match_count, 3u);
    EXPECT_TRUE(r.limit_reached);
    // The last listed match still gets its after-context.
    ASSERT_EQ(r.matches[1].context_after->size(), 1u);
    EXPECT_EQ((*r.matches[1].context_after)[0].line, "x");
  }
  {
    auto o = opts("m");
    // Even a maximum of 0 leaves one match in the result of a single text, with the limit flag
    // set.
    o.max_count = 0;
    auto r = run(five_matches(), o);
    EXPECT_EQ(r.matches.size(), 1u);
    EXPECT_TRUE(r.limit_reached);
  }
  // These modes list no lines and count to the end: neither the offset of 1 nor the maximum of 3
  // changes the count of 5. The maximum only sets the flag.
  for (auto mode : {GrepOutputMode::Count, GrepOutputMode::FilesWithMatches}) {
    auto o = opts("m");
    o.mode = mode;
    o.offset = 1;
    o.max_count = 3;
    o.context = 2;
    auto r = run(five_matches(), o);
    EXPECT_TRUE(r.matches.empty());
    EXPECT_EQ(r.match_count, 5u);
    EXPECT_TRUE(r.limit_reached);
  }
}

TEST(GrepSink, ContextIsNeverRepeated) {
  std::string text;
  for (int i = 1; i <= 9; ++i) text += (i == 5 || i == 7 ? "hit " : "line ") + std::to_string(i) + "\n";
  auto o = opts("hit");
  o.context = 1;
  auto r = run(text, o);
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].line_number, 5u);
  ASSERT_EQ(r.matches[0].context_before->size(), 1u);
  EXPECT_EQ((*r.matches[0].context_before)[0].line, "line 4");
  ASSERT_EQ(r.matches[0].context_after->size(), 1u);
  EXPECT_EQ((*r.matches[0].context_after)[0].line_number, 6u);
  EXPECT_FALSE(r.matches[1].context_before);
  ASSERT_EQ(r.matches[1].context_after->size(), 1u);
  EXPECT_EQ((*r.matches[1].context_after)[0].line_number, 8u);

  // contextBefore/contextAfter win over context.
  o.context = 2;
  o.context_after = 1;
  r = run(text, o);
  // Setting the after side alone makes the before side 0, in place of the common 2.
  EXPECT_FALSE(r.matches[0].context_before);
  EXPECT_EQ(r.matches[0].context_after->size(), 1u);

  // Context lines at the edges of the buffer.
  auto edge = opts("a");
  // Three lines of context are asked of a two-line text: nothing comes before the match, and the
  // unterminated last line counts as a line after it.
  edge.context = 3;
  r = run("a\nb", edge);
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_FALSE(r.matches[0].context_before);
  ASSERT_EQ(r.matches[0].context_after->size(), 1u);
  EXPECT_EQ((*r.matches[0].context_after)[0].line, "b");
}

TEST(GrepSink, LineText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Whitespace is stripped at the end only, Unicode spaces included, and leading blanks stay.
  // Bytes that are not valid UTF-8 become U+FFFD.
  const Case cases[] = {
      {"  code \t \r\n", "  code"},
      {"a\xE2\x80\x83\n", "a"},           // trailing em space
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},
      {"\xE2\x82", "\xEF\xBF\xBD"},        // cut-off sequence: one replacement
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_text(c.bytes), c.text);
}

TEST(GrepSink, MaxColumns) {
  struct Case {
    uint32_t max;
    std::string line;
    std::string expected;
    bool cut;
  };
  // The maximum is in bytes and includes the three dots: 10 leaves 7 bytes of text, and below 3
  // only the dots remain. With 7, four bytes would end inside the character at bytes 4 and 5, so
  // three are kept. A line of exactly the maximum is not cut.
  const Case cases[] = {
      {10, "abcdefghijklmnopqrst", "abcdefg...", true},
      {3, "abcdef", "...", true},
      {0, "abcdef", "...", true},
      {20, "abcdefghijklmnopqrst", "abcdefghijklmnopqrst", false},
      // The cut backs off to the start of the two-byte character.
      {7, "abc\xC3\xA9xyz", "abc...", true},
  };
  for (const auto& c : cases) {
    auto o = opts("a");
    o.max_columns = c.max;
    auto r = run(c.line, o);
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].line, c.expected) << c.max;
    // The flag may be unset for a line that was not cut.
    EXPECT_EQ(r.matches[0].truncated.value_or(false), c.cut);
  }
}

TEST(GrepSink, BinaryBuffers) {
  std::string early = "foo\n";
  // Added as a single char, because a string literal would end at the null byte.
  early += '\0';
  early += "\nfoo\n";
  auto r = run(early, opts("foo"));
  // A null byte this early makes the whole text binary, so even the match on the line before it is
  // not reported. has_match below does not apply that rule.
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.match_count, 0u);
  EXPECT_TRUE(*has_match(early, "foo", false, false));

  // Here the first null byte comes after more than 70000 bytes. The text is searched as usual up
  // to the line that holds it; that line and "foo 4" after it are left out.
  std::string late = "foo 1\n" + std::string(70000, 'x') + "\nfoo 2\nfoo";
  late += '\0';
  late += " 3\nfoo 4\n";
  r = run(late, opts("foo"));
  EXPECT_EQ(texts(r), (std::vector<std::string>{"foo 1", "foo 2"}));
}

TEST(GrepSink, Utf16Buffers) {
  // Writes the byte order mark, then each 16-bit unit in the chosen byte order. The emoji takes
  // two units, a surrogate pair, and must come out as one four-byte UTF-8 character.
  auto utf16 = [](std::u16string s, bool le) {
    std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : s) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += le ? lo : hi;
      out += le ? hi : lo;
    }
    return out;
  };
  for (bool le : {true, false}) {
    auto r = run(utf16(u"first\r\nzw\u00F6lf \U0001F600\r\n", le), opts("zw\u00F6lf"));
    ASSERT_EQ(r.matches.size(), 1u) << le;
    EXPECT_EQ(r.matches[0].line, "zw\xC3\xB6lf \xF0\x9F\x98\x80");
    EXPECT_EQ(r.matches[0].line_number, 2u);
  }
}

// Line numbers count the newlines between matches in blocks: gaps of empty
// lines (a newline in every byte) shorter and longer than one block, and
// longer than the span after which the counters are summed.
TEST(GrepSink, LineNumbersAcrossLongGaps) {
  for (size_t gap : {0u, 1u, 15u, 16u, 17u, 4079u, 4080u, 4081u, 70000u}) {
    std::string text = "hit\n" + std::string(gap, '\n') + "x hit\n" + std::string(gap, '\n') + "last hit";
    auto r = run(text, opts("hit"));
    ASSERT_EQ(r.matches.size(), 3u) << gap;
    EXPECT_EQ(r.matches[0].line_number, 1u);
    EXPECT_EQ(r.matches[1].line_number, 2u + gap) << gap;
    EXPECT_EQ(r.matches[2].line_number, 3u + 2 * gap) << gap;
  }
}

TEST(GrepSink, EmptyContent) {
  auto r = run("", opts("a"));
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.match_count, 0u);
  EXPECT_FALSE(r.limit_reached);
  EXPECT_FALSE(r.error);
}

}  // namespace

// A list reused from file to file hands out copies that share its block; each
// copy must keep its own texts while the list goes on writing, moves to new
// blocks (small ones, then huge-page ones) and is cleared, and a compacted copy
// must hold exactly its own texts.
TEST(LineList, ReusedListKeepsEveryHandedOutText) {
  struct Want {
    std::string text;
    bool ascii;
    bool truncated;
  };
  // Makes the bytes to add and what the list should keep of them, in four kinds: ASCII with
  // trailing blanks, non-ASCII text ending in a Unicode line separator that is stripped, an
  // invalid byte that is replaced, and a line too long for 40 columns, kept as 37 bytes and three
  // dots.
  auto line = [](size_t file, size_t k) -> std::pair<std::string, Want> {
    std::string n = std::to_string(file) + "." + std::to_string(k);
    switch (k % 4) {
      case 0: return {"line " + n + " \t", {"line " + n, true, false}};
      case 1: return {"caf\xC3\xA9 " + n + "\xE2\x80\xA8", {"caf\xC3\xA9 " + n, false, false}};
      case 2: return {"bad \xFF" + n, {"bad \xEF\xBF\xBD" + n, false, false}};
      default: return {std::string(60, 'x') + n, {std::string(37, 'x') + "...", true, true}};
    }
  };
  LineList reused;
  // Nothing is compared until all files are written, so damage done to an early copy by later
  // writing shows up.
  std::vector<std::pair<LineList, std::vector<Want>>> handed;
  // Files of growing size: the last ones outgrow a 2 MiB block on their own.
  for (size_t file = 0; file < 12; ++file) {
    std::vector<Want> wants;
    const size_t count = file < 10 ? 50 * (file + 1) : 120000;
    for (size_t k = 0; k < count; ++k) {
      auto [bytes, want] = line(file, k);
      reused.add(bytes, k + 1, 40);
      wants.push_back(want);
    }
    // The copy has to be taken before clear(), which empties the list for the next file.
    handed.emplace_back(reused.fitted(), std::move(wants));
    reused.clear();
  }
  // Gives up the list's own hold on its last block, so from here the copies alone must keep their
  // texts alive.
  reused = LineList();
  for (auto& [lines, wants] : handed) {
    ASSERT_EQ(lines.size(), wants.size());
    for (size_t k = 0; k < wants.size(); ++k) {
      ASSERT_EQ(lines.text(k), wants[k].text) << k;
      EXPECT_EQ(lines.ascii(k), wants[k].ascii) << k;
      EXPECT_EQ(lines.truncated(k), wants[k].truncated) << k;
      EXPECT_EQ(lines.line_number(k), k + 1);
      // Offsets count from the start of block_text(), which for a shared block may hold more than
      // this copy's lines.
      EXPECT_EQ(lines.block_text().substr(lines.offset(k), wants[k].text.size()), wants[k].text);
    }
  }
  // Cuts the 300 lines of file 5 down to 7. compacted() is called on an rvalue, so the shortened
  // list is given up and only the new one is used afterwards.
  LineList& middle = handed[5].first;
  middle.truncate(7);
  LineList own = std::move(middle).compacted();
  ASSERT_EQ(own.size(), 7u);
  size_t bytes = 0;
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(own.text(k), handed[5].second[k].text);
    bytes += own.text(k).size();
  }
  // The new block holds the seven texts and nothing else: 8 + 9 + 10 + 40 + 8 + 9 + 10 = 94 bytes.
  EXPECT_EQ(own.block_text().size(), bytes);
}
