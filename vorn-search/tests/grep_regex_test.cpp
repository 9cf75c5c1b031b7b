#include <gtest/gtest.h>

#include <re2/re2.h>

#include <random>

#include <string>
#include <vector>

#include "vorn-search/grep_regex.hpp"
#include "vorn-search/grep_text.hpp"

using namespace vorn::search;

namespace {

// Line numbers of the lines `search` reports.
std::vector<uint32_t> lines_of(const std::string& pattern, std::string_view text, bool ci = false, bool ml = false) {
  SearchOptions o;
  o.pattern = pattern;
  o.ignore_case = ci;
  o.multiline = ml;
  SearchResult r = search_content(text, o);
  EXPECT_FALSE(r.error) << pattern << ": " << r.error.value_or("");
  std::vector<uint32_t> out;
  for (auto& m : r.matches) out.push_back(m.line_number);
  return out;
}

bool whole_match(const std::string& pattern, std::string_view text, bool ci = false) {
  auto r = has_match(text, pattern, ci, false);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() && *r;
}

struct DialectCase {
  const char* pattern;
  bool ci;
  const char* text;
  bool expected;
};

TEST(GrepRegex, AcceptsTheDialect) {
  const DialectCase cases[] = {
      // Braces that are no counted repetition stand for themselves.
      {"foo{bar}", false, "foo{bar}", true},
      {"a{2}", false, "a", false},
      {"a{2}", false, "aa", true},
      {"a{2,}b", false, "aab", true},
      {"^a{2,5}$", false, "aaaaaa", false},
      {"x{,3}", false, "x{,3}", true},
      {"x{,3}", false, "xxx", false},
      {"\\p{Lu}", false, "\xC3\x89", true},
      {"{", false, "{", true},
      {"}", false, "a}", true},
      {"a{2", false, "a{2", true},
      // Unbalanced parentheses become literal.
      {"foo(", false, "foo(", true},
      {"a)b", false, "a)b", true},
      {"(a{", false, "(a{", true},
      {"f(o)o)", false, "f(o)o)", true},
      // Perl classes follow Unicode.
      {"^\\w+$", false, "caf\xC3\xA9", true},
      {"(?-u:\\w)", false, "\xC3\xA9", false},
      {"\\d", false, "\xD9\xA3", true},
      {"\\s", false, "\xE3\x80\x80", true},
      {"^\\W$", false, "\xC3\xA9", false},
      {"\\p{Greek}", false, "\xCE\xB1", true},
      {"\\pL", false, "1", false},
      {"\\P{L}", false, "a", false},
      {"\\p{^L}", false, "1", true},
      // Nested classes and set operations.
      {"^[a-z&&[^aeiou]]$", false, "b", true},
      {"^[a-z&&[^aeiou]]$", false, "a", false},
      {"[\\w--\\d]", false, "5", false},
      {"[[:digit:]x]", false, "x", true},
      {"[]a]", false, "]", true},
      {"[^]a]", false, "]", false},
      {"[a-]", false, "-", true},
      // Case-insensitive classes, negated ones included.
      {"(?i)[^a]", false, "A", false},
      {"[^a]", true, "A", false},
      {"[A-C]", true, "b", true},
      {"\\p{Lu}", true, "a", true},
      // Inline flags and their scope.
      {"(?i:a)b", false, "Ab", true},
      {"(?i:a)b", false, "AB", false},
      {"a(?i)b", false, "aB", true},
      {"(?x) f o o # comment", false, "foo", true},
      {"(?x)[a b]", false, " ", false},
      {"(?s)a.b", false, "a\nb", true},
      {"a.b", false, "a\nb", false},
      {"(?U)a+", false, "aa", true},
      {"(?P<word>x)(?<other>y)", false, "xy", true},
      // Escapes.
      {"\\x41\\x{42}\\u0043\\u{44}", false, "ABCD", true},
      {"a\\.b", false, "axb", false},
      {"\\t", false, "\t", true},
      // Case-insensitive literals also match the Kelvin sign and the long s.
      {"task", true, "TAS\xE2\x84\xAA", true},
      {"ss", true, "\xC5\xBFS", true},
      {"hello", true, "say HeLLo", true},
      // Repeated neighbours stay what they were written as.
      {"^a?a?a?aaa$", false, "aaaa", true},
      {"^a?a?a?aaa$", false, "aa", false},
      {"^a{0,2}a{1,2}$", false, "aaaa", true},
      {"^a{0,2}a{1,2}$", false, "aaaaa", false},
      {"^(?:ab)?(?:ab)?$", false, "abab", true},
      {"^x*?x+?x$", false, "xx", true},
      {"^[ab]?[ab]?[ab]$", false, "aba", true},
      {"^a+|b?$", false, "b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_match(c.pattern, c.text, c.ci), c.expected) << c.pattern << " on " << c.text;
    // The line searcher agrees on single-line texts.
    if (std::string(c.text).find('\n') == std::string::npos) {
      EXPECT_EQ(!lines_of(c.pattern, c.text, c.ci).empty(), c.expected) << "line search: " << c.pattern;
    }
  }
}

TEST(GrepRegex, RejectsWhatItCannotCompile) {
  struct Case {
    const char* pattern;
    const char* fragment;
  };
  const Case cases[] = {
      {"(\\q", "unrecognized escape"},  // not treated as a group error
      {"a(?=b)", "look-around"},
      {"(a)\\1", "backreferences"},
      {"[a", "unclosed character class"},
      {"[z-a]", "range"},
      {"\\p{NoSuchProperty}", "property"},
      {"(?y)", "flag"},
      {"a**", "Regex error: "},
  };
  for (const auto& c : cases) {
    auto r = build_grep_regex(c.pattern, false, false);
    ASSERT_FALSE(r.ok()) << c.pattern;
    EXPECT_EQ(r.error().message.rfind("Regex error: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << r.error().message;
  }
  SearchOptions o;
  o.pattern = "[a";
  auto r = search_content("a", o);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("GenericFailure, Regex error: ", 0), 0u);
}

// What the compiler is handed is weighed with every counted repetition
// written out, and a dot as the instructions it becomes: a short pattern may
// not stand for a program of millions of instructions.
TEST(GrepRegex, SizeLimitWeighsTheWrittenOutProgram) {
  auto times = [](std::string unit, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += unit;
    return out;
  };
  const struct {
    std::string pattern;
    bool fits;
  } cases[] = {
      {"a{1000}", true},
      {"\\w{1,100}", true},
      {"\\w{0,1000}", false},
      {"\\p{L}{1,1000}", false},
      {"(?:\\w{100}){100}", false},
      {times("a{1000}", 4000), false},
      {times("a?", 1000), true},
      {times(".", 1000), true},
      {times(".", 600000), false},
      {times("[ab]", 260000), false},
  };
  for (const auto& c : cases) {
    auto r = build_grep_regex(c.pattern, false, false);
    EXPECT_EQ(r.ok(), c.fits) << c.pattern.substr(0, 40) << (r.ok() ? "" : ": " + r.error().message);
    if (!c.fits && !r.ok()) {
      EXPECT_NE(r.error().message.find("size limit"), std::string::npos) << r.error().message;
    }
  }
}

TEST(GrepRegex, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_TRUE(build_grep_regex(nested(100), false, false).ok());
  auto deep = build_grep_regex(nested(300), false, false);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message.find("nesting"), std::string::npos);
}

TEST(GrepRegex, Repairs) {
  EXPECT_EQ(escape_stray_braces("foo"), std::nullopt);
  EXPECT_EQ(escape_stray_braces("a{2,5}\\p{L}"), std::nullopt);
  EXPECT_EQ(escape_stray_braces("foo{bar}"), "foo\\{bar\\}");
  EXPECT_EQ(escape_stray_braces("\\x{41"), std::nullopt);
  EXPECT_EQ(escape_parentheses("a\\(b)[(]"), "a\\(b\\)[\\(]");
}

TEST(GrepRegex, NewlineKnowledge) {
  struct Case {
    const char* pattern;
    bool can;
  };
  const Case cases[] = {{"foo", false}, {"^foo$", false}, {"a\\sb", true}, {"[^a]", true}, {"\\D", true},
                        {"(?s).", true}, {".", false},    {"a\\nb", true}, {"\\p{L}", false}};
  for (const auto& c : cases) {
    auto r = build_grep_regex(c.pattern, false, false);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ((*r)->can_match_newline(), c.can) << c.pattern;
  }
}

TEST(LiteralFinder, FindsWithAndWithoutCase) {
  std::string hay(100, 'x');
  hay += "NeedLe";
  hay += std::string(50, 'y');
  LiteralFinder exact("NeedLe", std::string(6, '\0'));
  EXPECT_EQ(exact.find(hay.data(), hay.size()), 100u);
  LiteralFinder miss("needle", std::string(6, '\0'));
  EXPECT_EQ(miss.find(hay.data(), hay.size()), LiteralFinder::npos);
  LiteralFinder folded("needle", std::string(6, '\1'));
  EXPECT_EQ(folded.find(hay.data(), hay.size()), 100u);
  // Near the end of the buffer the scalar tail takes over.
  EXPECT_EQ(folded.find(hay.data() + 95, 11), 5u);
  EXPECT_EQ(folded.find(hay.data() + 95, 10), LiteralFinder::npos);
}

// Searching line by line must give the same lines whatever the search path
// (literal prefilter, plain scan, line program).
TEST(LineSearch, PathsAgree) {
  const std::string text =
      "fn main() {\n    let x = foo_bar(1);\n}\n\nstruct Foo;\n  foo  \nbarfoo\nfoo\tbar\nFOO\n";
  struct Case {
    const char* pattern;
    bool ci;
    std::vector<uint32_t> lines;
  };
  const std::vector<Case> cases = {
      {"foo", false, {2, 6, 7, 8}},
      {"foo", true, {2, 5, 6, 7, 8, 9}},
      {"foo\\w+\\(", false, {2}},
      {"\\bfoo\\b", false, {6, 8}},
      {"foo\\s+bar", false, {8}},
      {"^\\s*foo", false, {6, 8}},
      {"(?m)^foo", false, {8}},
      {"o$", false, {}},
      {"(?m)o$", false, {7}},
      {"^$", true, {}},
      {"(?m)^$", false, {4}},
      {"[^a-z ]", false, {1, 2, 3, 5, 8, 9}},
      {"", false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"x|Foo", false, {2, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.pattern, text, c.ci), c.lines) << c.pattern;
}

// A literal on nearly every line makes the searcher give up the literal scan
// part way through a buffer; the lines found must not change.
TEST(LineSearch, DenseLiteralHits) {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += (i == 150 || i == 399 ? "foo 12 " : "foo x ") + std::to_string(i) + "\n";
  EXPECT_EQ(lines_of("foo \\d+", text), (std::vector<uint32_t>{150, 399}));
  EXPECT_EQ(lines_of("(?m)^foo \\d+", text), (std::vector<uint32_t>{150, 399}));
  EXPECT_TRUE(whole_match("foo \\d+ 399", text));
  EXPECT_FALSE(whole_match("foo \\d{5}", text));
  EXPECT_FALSE(whole_match("foo 12 400", text));
}

TEST(LineSearch, AnchorsWithoutMultiline) {
  // Without the multi-line flag a pattern that cannot match "\n" is run over
  // the rest of the buffer: ^ holds at the search position, $ at the end.
  EXPECT_EQ(lines_of("^foo", "bar\nfoo\n"), std::vector<uint32_t>{});
  EXPECT_EQ(lines_of("^foo", "bar\nfoo\n", false, true), std::vector<uint32_t>{2});
  EXPECT_EQ(lines_of("^foo", "foo\nfoo\nx\nfoo"), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(lines_of("foo$", "foo\nfoo"), std::vector<uint32_t>{2});
  EXPECT_EQ(lines_of("foo$", "foo\nfoo\n"), std::vector<uint32_t>{});
  EXPECT_EQ(lines_of("foo$", "foo\nfoo\n", false, true), (std::vector<uint32_t>{1, 2}));
  // A pattern that could match "\n" is tested per line.
  EXPECT_EQ(lines_of("^\\s*foo", "x\n  foo\nfoo\n"), (std::vector<uint32_t>{2, 3}));
  // A match never spans lines, while the whole-text test does.
  EXPECT_EQ(lines_of("a\\nb", "a\nb\n"), std::vector<uint32_t>{});
  EXPECT_TRUE(whole_match("a\\nb", "a\nb\n"));
  EXPECT_TRUE(whole_match("a\\sb", "a\nb\n"));
  EXPECT_EQ(lines_of("a\\sb", "a\nb\na b\n"), std::vector<uint32_t>{3});
}


// The literal set scan returns the earliest start of any of its literals,
// wherever it falls against the scan's blocks and the end of the buffer,
// with and without letters matched in either case, for a few literals and
// for many, for literals that all begin alike, and for longer literals whose
// tested bytes lie at different offsets (a literal that starts first may be
// seen later).
TEST(LiteralScan, FindsTheEarliestOfSeveral) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1800; ++round) {
    const bool longer = round % 3 == 2;
    const std::string alphabet = longer ? "abcdefAB_.\n" : "abcAB.\n";
    std::vector<LiteralFinder> finders;
    std::vector<std::pair<std::string, std::string>> plain;
    size_t count = round % 3 != 1 ? 9 + rng() % 60 : 2 + rng() % 6;
    // Every fourth round the literals share their first three bytes.
    std::string shared = round % 4 == 1 ? "bA." : "";
    for (size_t k = 0; k < count; ++k) {
      std::string needle = shared, folded(shared.size(), '\0');
      size_t len = longer ? 3 + rng() % 10 : 1 + rng() % 5;
      for (size_t i = 0; i < len; ++i) {
        char c = alphabet[rng() % (alphabet.size() - 1)];
        // Odd rounds fold no letter, which the scan runs without its masks.
        bool fold = (c | 0x20) >= 'a' && (c | 0x20) <= 'z' && round % 2 == 0 && rng() % 2;
        needle += fold ? static_cast<char>(c | 0x20) : c;
        folded += fold ? '\1' : '\0';
      }
      finders.emplace_back(needle, folded);
      plain.emplace_back(needle, folded);
    }
    LiteralScan scan(finders);
    std::string hay;
    size_t len = rng() % (longer ? 400 : 200);
    for (size_t i = 0; i < len; ++i) hay += alphabet[rng() % alphabet.size()];
    size_t expected = LiteralScan::npos;
    for (size_t pos = 0; pos < hay.size() && expected == LiteralScan::npos; ++pos) {
      for (auto& [needle, folded] : plain) {
        bool equal = pos + needle.size() <= hay.size();
        for (size_t i = 0; equal && i < needle.size(); ++i) {
          char c = hay[pos + i];
          equal = (folded[i] ? static_cast<char>(c | 0x20) : c) == needle[i];
        }
        if (equal) {
          expected = pos;
          break;
        }
      }
    }
    ASSERT_EQ(scan.find(hay.data(), hay.size()), expected) << "round " << round << " in " << hay;
  }
  // Among many literals, one that starts first but whose rarest bytes come
  // after those of a literal starting later.
  std::vector<LiteralFinder> many{{"abcdeQ", std::string(6, '\0')}, {"cde", std::string(3, '\0')}};
  for (int k = 0; k < 9; ++k) many.emplace_back("zz" + std::to_string(k), std::string(3, '\0'));
  EXPECT_EQ(LiteralScan(many).find("xxabcdeQ", 8), 2u);
}

// An alternation searched through its literals must report exactly the lines
// that the expression matches when every line is tested on its own; the
// literals are used only where each branch has one and none is too common.
TEST(LineSearch, AlternationLiteralsNeverDropALine) {
  struct Case {
    std::string pattern;
    bool ci;
    size_t literals;  // 0: no literal scan
    bool decides;
  };
  // Many literals: words that share buckets, each a prefix of the next
  // (w0, w01, w012, ...), and one literal more than the scan takes.
  auto words = [](size_t n, const char* stem) {
    std::string p;
    for (size_t k = 0; k < n; ++k) p += (k ? "|" : "") + std::string(stem) + std::to_string(k * 7919 % 1000);
    return p;
  };
  std::string nested = "w0";
  for (char d = '1'; d <= '9'; ++d) nested += "|" + nested.substr(nested.rfind('|') + 1) + d;
  const std::vector<Case> cases = {
      {"foo|bar|baz|qux|quux", false, 5, true},
      {"foo|bar|baz|qux|quux", true, 5, true},
      {"foo|foobar|oba", false, 3, true},           // overlapping and nested literals
      {"abc|bcd|abc", false, 2, true},              // a repeated branch counts once
      {"Foo|BAR", true, 2, true},
      {"kelvin|SUN", true, 2, false},               // k and s fold to the Kelvin sign and the long s
      {"a\\.b|c\\+d|\\(x\\)|\\x41\\x42", false, 4, true},  // escaped metacharacters are literals
      {"h\u00e9llo|w\u00f6rld", false, 2, true},
      {"h\u00e9llo|w\u00f6rld", true, 2, false},    // non-ASCII letters fold beyond the scan
      {"foo|ba[rz]", false, 2, false},              // a branch with a class keeps its literal part
      {"foo\\d+|bar", false, 2, false},
      {"foo|\\d+", false, 0, false},                // a branch without a literal
      {"foo|", false, 0, false},
      {"|foo", false, 0, false},
      {"foo|x*", false, 0, false},
      {"foo|(bar)", false, 0, false},
      {"(foo|bar)", false, 0, false},
      {"foo|b", false, 2, true},
      {"foo|b\\d", false, 0, false},                 // a one-byte literal that does not decide
      {"fo|b|c", false, 3, true},                   // short literals that decide
      {"a1|a2|a3|a4|a5|a6|a7|a8", false, 8, true},
      {"a1|a2|a3|a4|a5|a6|a7|a8|a9", false, 9, true},
      {words(60, "id"), false, 60, true},
      {words(60, "Id"), true, 60, true},
      {words(65, "id"), false, 0, false},
      {nested, false, 10, true},
      {"foo_read|foo_write|foo_open", false, 3, true},  // a shared beginning
      {"FOO_read|foo_WRITE|Foo_open", true, 3, true},
      {"foo|foob|fooba", false, 3, true},
      {"\u00e9l|h\u00e9|\u00f6r", false, 3, true},   // literals that begin inside a character
      {"foo||bar", false, 0, false},                  // an empty branch matches every line
      {"foo|bar\\s+baz", false, 2, false},          // a branch that could match a line break
      {"(?i)foo|BAR", false, 2, true},              // inline flags reach later branches
      {"foo(?i)|bar", false, 2, true},
      {"(?m)foo|bar$", false, 2, false},
  };
  std::string text;
  const char* samples[] = {"foo", "FOO", "fOo bar", "baz", "xqux", "quux!", "oobar", "foobar", "abcd", "bcd",
                           "fOO", "Bar", "\u212Aelvin", "kelvin", "\u017Fun", "sun", "a.b", "axb", "c+d", "ccd",
                           "(x)", "x", "AB", "ab", "h\u00e9llo", "H\u00c9LLO", "w\u00f6rld", "W\u00d6RLD", "baq",
                           "bar", "bar  baz", "foo1", "123", "b", "c", "fo", "a8", "a9", "bar baz",
                           "id0", "id7919", "id919", "ID838", "iD757", "id75", "id64", "w012", "w01234567",
                           "W0123", "foo_read", "FOO_WRITE", "foo_opeN", "foo_", "foob", "fooba", "foobA"};
  std::mt19937 rng(5);
  for (int i = 0; i < 600; ++i) {
    // Lines of every length, so that hits land on every block offset and at the very end.
    std::string line(rng() % 70, '-');
    line.insert(rng() % (line.size() + 1), samples[rng() % std::size(samples)]);
    text += line + "\n";
  }
  text += "quux";  // a hit in the last bytes, without a final line break
  for (const auto& c : cases) {
    auto built = build_grep_regex(c.pattern, c.ci, false);
    ASSERT_TRUE(built.ok()) << c.pattern;
    const GrepRegex& regex = **built;
    size_t literals = regex.prefilter() ? regex.prefilter()->literals().size() : 0;
    EXPECT_EQ(literals, c.literals) << c.pattern;
    if (literals) {
      EXPECT_EQ(regex.literal_decides(), c.decides) << c.pattern;
    }
    // Reference: the translated expression run over each line alone.
    auto translated = translate_regex(c.pattern);
    ASSERT_TRUE(translated.ok()) << c.pattern;
    re2::RE2 line_re((c.ci ? "(?i)" : "") + *translated);
    ASSERT_TRUE(line_re.ok()) << c.pattern;
    std::vector<uint32_t> expected;
    size_t start = 0;
    for (uint32_t number = 1; start < text.size(); ++number) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (re2::RE2::PartialMatch(std::string_view(text).substr(start, end - start), line_re))
        expected.push_back(number);
      start = end + 1;
    }
    EXPECT_EQ(lines_of(c.pattern, text, c.ci), expected) << c.pattern;
    EXPECT_EQ(whole_match(c.pattern, text, c.ci), !expected.empty()) << c.pattern;
  }
  // Anchors at the text's ends hold only where the scan starts: no literal jump.
  for (const char* anchored : {"foo|bar$", "^foo|bar", "foo|\\Abar"}) {
    auto built = build_grep_regex(anchored, false, false);
    ASSERT_TRUE(built.ok()) << anchored;
    EXPECT_EQ((*built)->prefilter(), nullptr) << anchored;
  }
  // Of required runs as long as each other, the one of rarer bytes is scanned
  // for: spaces and "=" are everywhere in code.
  for (const char* pattern : {"[a-z]+ = \\d+\\)x;", "\\d+\\)x;[a-z]+ = "}) {
    auto built = build_grep_regex(pattern, false, false);
    ASSERT_TRUE(built.ok()) << pattern;
    ASSERT_NE((*built)->prefilter(), nullptr) << pattern;
    EXPECT_EQ((*built)->prefilter()->literals().front().needle(), ")x;") << pattern;
  }
}

}  // namespace
