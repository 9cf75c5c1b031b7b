/*
 * Checks the minimizer's text helpers against small fixed inputs, then the line pattern matcher
 * against the regex engine. The first tests pin exact results for line ends, counts and markers,
 * details the filter steps build on. The last two compare three answers for a pattern and a line:
 * the engine's search, the direct reading through plain_answer, which may decline, and the set's
 * matches, which must always agree with the engine.
 */
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "vorn-shell/minimizer/pipeline.hpp"
#include "vorn-shell/minimizer/regex.hpp"
#include "vorn-shell/minimizer/text.hpp"

using namespace vorn::shell::minimizer;

namespace {

// The name appears only in the failure message, to find a case whose input is hard to read when
// printed.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

void run_table(const std::vector<TextCase>& cases, std::string (*fn)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(fn(c.input), c.expected) << c.name;
}

}  // namespace

// Sequences that start with ESC and "[" are removed, even when unfinished at the end of the text,
// while a lone ESC and an OSC sequence stay. A byte that cannot belong to a sequence ends it and
// is kept: in "a\x1b[12\nb" the line break survives. "\r\n" becomes one line end and any other
// "\r" becomes its own, so "a\r\r\nb" has an empty line between a and b.
TEST(MinimizerText, StripAnsi) {
  run_table(
      {
          {"sgr", "\x1b[1;31mred\x1b[0m", "red"},
          {"crlf is one line end", "a\r\nb", "a\nb"},
          {"lone cr redraws a line", "10%\r20%\r", "10%\n20%\n"},
          {"esc at end", "x\x1b", "x\x1b"},
          {"unfinished at end", "a\x1b[12", "a"},
          {"sequence ends at a byte outside its range", "a\x1b[12\nb", "a\nb"},
          {"osc kept", "\x1b]0;t\x07", "\x1b]0;t\x07"},
          {"esc before csi", "\x1b\x1b[1m", "\x1b"},
          {"utf-8 untouched", "é\x1b[0m→", "é→"},
          {"cr before crlf", "a\r\r\nb", "a\n\nb"},
          {"esc then cr", "a\x1b\rb\x1b", "a\x1b\nb\x1b"},
          {"cr ends a sequence and stays a line end", "\x1b[1\r\nx\x1b[", "\nx"},
          {"runs between", "plain text\x1b[32m green \x1b[0m\r\nnext\rlast", "plain text green \nnext\nlast"},
      },
      strip_ansi);
}

// A last line without a line break counts as a line. When nothing is cut the text comes back
// exactly as it was, with no line break added; once something is cut, each line ends with one.
TEST(MinimizerText, HeadTailAndLimits) {
  EXPECT_EQ(head_lines("a\nb\nc", 2), "a\nb\n… 1 lines omitted …\n");
  EXPECT_EQ(head_lines("a\nb", 2), "a\nb");
  EXPECT_EQ(head_lines("a\nb\nc\n", 0), "… 3 lines omitted …\n");
  EXPECT_EQ(tail_lines("a\nb\nc", 0), "… 3 lines omitted …\n");
  EXPECT_EQ(tail_lines("a\nb\nc\n", 1), "… 2 lines omitted …\nc\n");
  EXPECT_EQ(head_tail_lines("1\n2\n3\n4\n", 2, 2), "1\n2\n3\n4\n");
  // Five lines against 2 + 2 leave one to omit, while the four lines above fit exactly and get no
  // marker.
  EXPECT_EQ(head_tail_lines("1\n2\n3\n4\n5", 2, 2), "1\n2\n… 1 lines omitted …\n4\n5\n");
  // The sum of these two counts does not fit in 64 bits, yet the whole text must be kept,
  // including its "\r".
  EXPECT_EQ(head_tail_lines("1\n2\r\n3\n", UINT64_MAX, UINT64_MAX), "1\n2\r\n3\n");
  EXPECT_EQ(max_lines("a\nb\nc\n", 1), "a\n… 2 lines truncated …\n");
  EXPECT_EQ(max_lines("a\nb\n", 2), "a\nb\n");
}

// Lengths are counted in characters, not bytes: "ééé" is six bytes but three characters, so a cut
// at 2 leaves one over and reports +1. A cut at 0 gives empty text without the marker.
TEST(MinimizerText, TruncateLine) {
  EXPECT_EQ(truncate_line("abcdef", 3), "abc…[+3]");
  EXPECT_EQ(truncate_line("abc", 3), "abc");
  EXPECT_EQ(truncate_line("abc", 0), "");
  EXPECT_EQ(truncate_line("ééé", 2), "éé…[+1]");
  EXPECT_EQ(truncate_line("éé", 2), "éé");
}

// A line break ends a line and does not start another, so "a\n\n" is two lines. Splitting drops a
// "\r" only right before the line break; one inside a line stays. A no-break space counts as
// blank.
TEST(MinimizerText, LineCounting) {
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("\n"), 1u);
  EXPECT_EQ(count_lines("a\n\n"), 2u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(split_lines("a\r\nb\rc\n"), (std::vector<std::string_view>{"a", "b\rc"}));
  EXPECT_TRUE(is_blank(" \t\n\u00a0"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(MinimizerText, CollapseGroupSummarize) {
  // Only neighbouring lines are merged, so the last "a" stands alone after "b". The "\r" is not
  // part of the comparison, which makes the first two lines equal.
  EXPECT_EQ(collapse_repeated_lines("a\na\r\nb\na"), "a (×2)\nb\na\n");
  EXPECT_EQ(collapse_repeated_lines("x"), "x\n");
  EXPECT_EQ(collapse_repeated_lines(""), "");

  // Files come out in name order and lines without a location follow them. With one entry allowed
  // per file, the second one in src/a.c is only counted.
  EXPECT_EQ(group_lines("src/a.c:10: x\nsrc/a.c:12: y\nnote\nb.c:1: z\n", 1),
            "b.c:\n  1: z\nsrc/a.c:\n  10: x\n  … 1 more\nnote\n");
  // None of these lines has a path at its start followed by a colon and a number, so the text is
  // returned unchanged, without a final line break.
  EXPECT_EQ(group_lines(" a:1\n:1\na:x1\na:", 1), " a:1\n:1\na:x1\na:");
  EXPECT_EQ(group_lines("a:1\na:2\n", 0), "a:\n  … 2 more\n");

  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
  // The limit is split in half between the start and the end: 4 gives two lines each. A limit of 1
  // halves to zero, so the last case shows only the count and the ellipsis.
  EXPECT_EQ(summarize_entries(ten, 4), "10 entries\n1\n2\n…\n9\n10\n");
  EXPECT_EQ(summarize_entries(ten, 10), ten);
  EXPECT_EQ(summarize_entries("a\nb\n", 1), "2 entries\n…\n");
}

// Selecting lines rebuilds the text, so "\r\n" becomes "\n" and the last line gains a line break
// even when no line is dropped. Keep and strip are complements over the same set.
TEST(MinimizerText, LineSelection) {
  auto none = FilterRegexSet::compile({"zzz"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(strip_lines("a\r\nb", *none), "a\nb\n");
  auto set = FilterRegexSet::compile({"^\\s*$", "^Downloading"});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(strip_lines("Downloading x\n\nerror: y\n  \n", *set), "error: y\n");
  EXPECT_EQ(keep_lines("Downloading x\n\nerror: y\n", *set), "Downloading x\n\n");
  // An empty list of conditions drops nothing.
  EXPECT_EQ(drop_lines_where("a\n\nb", {}), "a\n\nb\n");
  EXPECT_EQ(drop_lines_where("keep\ndrop me\n", {[](std::string_view l) { return l.starts_with("drop"); }}), "keep\n");
}

// Each space and each "&" is a separator of its own. Between "build" and "ctest" there are four of
// them, which leaves three empty words.
TEST(MinimizerText, SharedFilterHelpers) {
  EXPECT_EQ(split_command_line("cd build && ctest -j4"),
            (std::vector<std::string_view>{"cd", "build", "", "", "", "ctest", "-j4"}));
  std::map<std::string, uint64_t> counts{{"rs", 12}, {"md", 1}, {"c", 3}};
  // The limit takes the first entries in the map's name order, not the largest: "rs" has the
  // highest count, 12, and is still left out.
  EXPECT_EQ(format_extension_counts(counts, 2), (std::vector<std::string>{"3 .c", "1 .md"}));
  EXPECT_TRUE(format_extension_counts({}, 4).empty());
}

// The direct reading of simple line patterns must answer as the regex engine does wherever it
// answers at all: every line pattern of the embedded filters and some of its own shapes, over the
// lines of the embedded tests and lines made to sit on the edges of those shapes.
TEST(MinimizerText, DirectLinePatternsAnswerAsTheEngine) {
  toml::table root = toml::parse(builtin_filter_text());
  std::vector<std::string> patterns = {
      "^\\s*$", "^\\s+\\|\\s*$", "^make(\\[\\d+\\])?: (Entering|Leaving) directory", "^\\d+ warnings? generated",
      "^\\[INFO\\] -+\\[ \\w+ \\]-+$", "^(ab|c\\d+d)?:", "x\\.y$", "plain text", "^a|b", "^\\S+\\s\\W", "^a*a",
      "^a+b?$", "^(a|b)(a|b)c", "^ab{2}", "^a+?b", "^(?i)ab", "^[ab|c]x", "^ab\\tc", "^\\<a",
      "^> Task \\S+( UP-TO-DATE| NO-SOURCE)?$", "^\\s*(Compiling|Checking|Compiled) \\S+", "^(ab|abc)d",
      "^(ab|ac)d", "^a*b?c$", "^\\w+(ab)?$", "^x\\d*( \\d)?$", "^--- .* ping statistics ---$", "^a+.*ab$",
      "^a.*b$", "^\\s*.*x$", "^.*ab$", "^\\[INFO\\] -+(< .* >)?-*$", "^a+(b|c.*)?", "^a+b{2}", "^a+\\b",
      "^ab(\\<|$)", "^a+(?i)b?", "^a+[b]*$", "^a+\\\\?"};
  std::vector<std::string> lines = {"", " ", "\t \t", "a", "aa", "aab", "ab", "abb", "abbb", "b", "c12d:", "ab:", ":",
                                    "x.y", "xxy", "x.yz", "plain text!", "a plain text", "make: Entering directory 'x'",
                                    "make[12]: Leaving directory", "make[]: Entering directory", "make[1]x",
                                    "3 warnings generated", "1 warning generated.", "12warnings generated",
                                    "[INFO] ---[ jar ]---", "[INFO] --[ jar ]--x", "[INFO] -[  ]-", "A\u00e9 \u00e9",
                                    "\u00e9", "  \u00a0", "\u00a0", "a\u00a0b", "abc", "bac", "aac", "ab\tc", "AB",
                                    "a|bx", "\u0663 warnings generated", "ab\r", "\r", "> Task :a UP-TO-DATE",
                                    "> Task :a", "> Task :a FAILED", "> Task :a  UP-TO-DATE", "> Task ",
                                    "> Task :a UP-TO-DATEx", "> Task :\u00e9 NO-SOURCE", "   Compiling foo v1",
                                    "Checking x", "Compiled", "abd", "abcd", "acd", "c", "bc", "aabc", "x12 3", "x 3",
                                    "x1 ", "wab", "ab", "--- example.com ping statistics ---",
                                    "--- ping statistics ---", "---  ping statistics ---", "--- \u00e9 ping statistics ---",
                                    "--- x ping statistics ---x", "aab", "aaab", "aaxab", "a\u00e9ab", "a\u00e9b",
                                    "  x", "[INFO] ----", "[INFO] --< a:b >--", "[INFO] --< a:b >--x", "[INFO] -- ",
                                    "aac", "aacx", "aabb", "a\\", "aa\\\\"};
  // A filter without the key gives a null node, which adds nothing.
  auto add_strings = [](const toml::node* node, std::vector<std::string>& into) {
    if (const auto* array = node ? node->as_array() : nullptr) {
      for (const auto& item : *array) {
        if (auto text = item.value<std::string>()) into.push_back(*text);
      }
    }
  };
  for (const auto& [name, filter] : *root["filters"].as_table()) {
    add_strings(filter.as_table()->get("strip_lines_matching"), patterns);
    add_strings(filter.as_table()->get("keep_lines_matching"), patterns);
  }
  for (const auto& [name, tests] : *root["tests"].as_table()) {
    for (const auto& test : *tests.as_array()) {
      std::string input = test.as_table()->get("input")->value<std::string>().value_or("");
      // The views point into input, which ends with this iteration, so each line is copied into a
      // string.
      for (std::string_view line : split_lines(input)) lines.emplace_back(line);
    }
  }
  size_t decided = 0;
  for (const auto& pattern : patterns) {
    auto engine = FilterRegex::compile(pattern);
    ASSERT_TRUE(engine.ok()) << pattern;
    auto set = FilterRegexSet::compile({pattern});
    ASSERT_TRUE(set.ok()) << pattern;
    for (const auto& line : lines) {
      bool expected = engine->search(line);
      bool direct = false;
      // The return value says whether the direct reading could decide; direct holds an answer only
      // when it did. Declining is allowed here, a wrong answer is not.
      if (FilterRegexSet::plain_answer(pattern, line, direct)) {
        ++decided;
        EXPECT_EQ(direct, expected) << "pattern " << pattern << " line '" << line << "'";
      }
      EXPECT_EQ(set->matches(line), expected) << "pattern " << pattern << " line '" << line << "'";
    }
  }
  // Most pairs are answered directly.
  EXPECT_GT(decided, patterns.size() * lines.size() / 2);

  // Each filter's patterns as one set, which reads only the patterns a line's first byte allows.
  for (const auto& [name, filter] : *root["filters"].as_table()) {
    for (const char* key : {"strip_lines_matching", "keep_lines_matching"}) {
      std::vector<std::string> list;
      add_strings(filter.as_table()->get(key), list);
      if (list.empty()) continue;
      auto set = FilterRegexSet::compile(list);
      ASSERT_TRUE(set.ok()) << name;
      std::vector<FilterRegex> engines;
      // Dereferenced without a check because the loop over patterns has already asserted that each
      // of these compiles.
      for (const auto& pattern : list) engines.push_back(*FilterRegex::compile(pattern));
      for (const auto& line : lines) {
        bool expected = false;
        // A set matches when at least one of its patterns does, so the expected answer is the "or"
        // of the single engines.
        for (const auto& engine : engines) expected = expected || engine.search(line);
        EXPECT_EQ(set->matches(line), expected) << name << " line '" << line << "'";
      }
    }
  }
}

// The task lines of build tools are answered without the engine: repetition before an optional
// group, and literal alternatives that start alike but never start one another.
TEST(MinimizerText, TaskLinePatternsNeedNoEngine) {
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, bool>> lines;
  };
  const std::vector<Case> cases = {
      {"^> Task \\S+( UP-TO-DATE| NO-SOURCE| FROM-CACHE| SKIPPED)?$",
       {{"> Task :compileJava", true}, {"> Task :compileJava UP-TO-DATE", true}, {"> Task :test SKIPPED", true},
        {"> Task :test FAILED", false}, {"> Task :a NO-SOURCEx", false}, {"> Task ", false}}},
      {"^\\s+(Compiling|Checking|Downloaded|Fresh) ",
       {{"   Compiling serde v1.0.0", true}, {"    Checking app v0.1.0", true}, {"  Fresh x", true},
        {"Compiling x", false}, {"   Finished dev", false}}},
      {"^\\s+(Docs|Tasks|Memory|CPU|CGroup): ", {{"     CPU: 1s", true}, {"  CGroup: /x", true}, {"  CPUs: 2", false}}},
      {"^npm (WARN|warn|notice) ", {{"npm WARN deprecated x", true}, {"npm notice x", true}, {"npm ERR! x", false}}},
  };
  for (const Case& c : cases) {
    auto engine = FilterRegex::compile(c.pattern);
    ASSERT_TRUE(engine.ok()) << c.pattern;
    for (const auto& [line, expected] : c.lines) {
      // Starts as the wrong answer, so a call that claims to decide but never writes the result is
      // caught.
      bool direct = !expected;
      EXPECT_TRUE(FilterRegexSet::plain_answer(c.pattern, line, direct)) << c.pattern << " '" << line << "'";
      EXPECT_EQ(direct, expected) << c.pattern << " '" << line << "'";
      // Checks the table itself, so an expectation that the engine does not share cannot go
      // unnoticed.
      EXPECT_EQ(engine->search(line), expected) << c.pattern << " '" << line << "'";
    }
  }
}
