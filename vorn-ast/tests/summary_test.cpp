#include "vorn-ast/summary.hpp"

#include <gtest/gtest.h>

#include <sstream>

using vorn::ast::find_block_range;
using vorn::ast::summarize_source;
namespace engine = vorn::engine;

namespace {

engine::SummaryOptions opts(std::string code, std::string lang) {
  engine::SummaryOptions o;
  o.code = std::move(code);
  o.lang = std::move(lang);
  return o;
}

// "kept 1-2 | elided 3-5 | kept 6-6" (the texts are checked separately).
std::string shape(const engine::SummaryResult& r) {
  std::ostringstream out;
  for (const auto& s : r.segments) {
    if (out.tellp() > 0) out << " | ";
    out << s.kind << ' ' << s.start_line << '-' << s.end_line;
  }
  return out.str();
}

std::string numbered(int n, const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

}  // namespace

TEST(Summary, PassesThroughWhatItCannotFold) {
  auto empty = summarize_source(opts("", "python"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->parsed);
  EXPECT_EQ(empty->total_lines, 0u);
  EXPECT_TRUE(empty->segments.empty());

  // A syntax error: the code comes back byte for byte, line endings and all.
  std::string broken = "def f(:\r\n  pass\n";
  auto bad = summarize_source(opts(broken, "python"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->parsed);
  EXPECT_FALSE(bad->language);
  ASSERT_EQ(bad->segments.size(), 1u);
  EXPECT_EQ(*bad->segments[0].text, broken);
  EXPECT_EQ(bad->segments[0].end_line, 2u);

  // An unknown `lang` decides alone; a blank one leaves the choice to `path`.
  engine::SummaryOptions o = opts("x = 1\n", "cobol");
  o.path = "a.py";
  EXPECT_FALSE(summarize_source(o)->parsed);
  o.lang = "  ";
  EXPECT_EQ(summarize_source(o)->language, "python");

  // Clean code without folds: one kept segment, "\r\n" read as "\n", no trailing newline repeated.
  auto clean = summarize_source(opts("x = 1\r\ny = 2\n", "python"));
  EXPECT_TRUE(clean->parsed);
  EXPECT_FALSE(clean->elided);
  EXPECT_EQ(shape(*clean), "kept 1-2");
  EXPECT_EQ(*clean->segments[0].text, "x = 1\ny = 2");
}

TEST(Summary, FoldsBlocksCommentsAndImportRuns) {
  const std::string block3 = "int f() {\n  return 1;\n}\n";
  const std::string block5 = "int f() {\n  a();\n  b();\n  c();\n}\n";
  auto comment = [](int lines) {
    std::string out = "/*\n";
    for (int i = 0; i < lines - 2; ++i) out += " * x\n";
    return out + " */\nint x;\n";
  };
  struct Case {
    const char* name;
    std::string code, lang;
    std::optional<uint32_t> min_body;
    std::string want;
  } cases[] = {
      {"a 3-line block stays", block3, "c", std::nullopt, "kept 1-3"},
      {"a 3-line block with minBodyLines 1 (counts as 2)", block3, "c", 1, "kept 1-1 | elided 2-2 | kept 3-3"},
      {"a 2-line block never folds", "int f() {\n}\n", "c", 1, "kept 1-2"},
      {"a 5-line block", block5, "c", std::nullopt, "kept 1-1 | elided 2-4 | kept 5-5"},
      {"a 6-line comment", comment(6), "c", std::nullopt, "kept 1-2 | elided 3-5 | kept 6-7"},
      {"a 5-line comment", comment(5), "c", std::nullopt, "kept 1-6"},
      {"four imports", numbered(4, "import m"), "python", std::nullopt, "kept 1-1 | elided 2-3 | kept 4-4"},
      {"three imports", numbered(3, "import m"), "python", std::nullopt, "kept 1-3"},
  };
  for (const auto& c : cases) {
    auto o = opts(c.code, c.lang);
    o.min_body_lines = c.min_body;
    auto r = summarize_source(o);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(shape(*r), c.want) << c.name;
    EXPECT_EQ(r->elided, c.want.find("elided") != std::string::npos) << c.name;
  }
}

TEST(Summary, UnfoldsBreadthFirstWithinTheLimit) {
  // A class of two 6-line methods: the class body folds, and inside it each method body.
  std::string code = "class A {\n";
  for (const char* m : {"f", "g"}) {
    code += std::string("  ") + m + "() {\n";
    for (int i = 0; i < 4; ++i) code += "    x();\n";
    code += "  }\n";
  }
  code += "}\n";  // 14 lines
  auto o = opts(code, "typescript");
  EXPECT_EQ(shape(*summarize_source(o)), "kept 1-1 | elided 2-13 | kept 14-14");
  // Opening the class shows its methods' heads; their bodies stay folded.
  o.unfold_until_lines = 6;
  EXPECT_EQ(shape(*summarize_source(o)), "kept 1-2 | elided 3-6 | kept 7-8 | elided 9-12 | kept 13-14");
  // A limit the first opening would pass keeps everything folded.
  o.unfold_limit_lines = 5;
  EXPECT_EQ(shape(*summarize_source(o)), "kept 1-1 | elided 2-13 | kept 14-14");
}

TEST(BlockRange, AnswersForTheConstructThatStartsOnTheLine) {
  const std::string js =
      "function f(a) {\n"      // 1
      "  if (a) {\n"           // 2
      "    return `x\n"        // 3
      "y`;\n"                  // 4
      "  }\n"                  // 5
      "\t\n"                   // 6
      "}\n";                   // 7
  struct Case {
    std::string code;
    uint32_t line;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {js, 1, std::pair{1u, 7u}},   // the whole function, not the program
      {js, 2, std::pair{2u, 5u}},   // the statement, not the body
      {js, 3, std::pair{3u, 4u}},
      {js, 4, std::nullopt},        // inside a string begun earlier
      {js, 5, std::pair{5u, 5u}},   // a closing brace alone
      {js, 6, std::nullopt},        // blank
      {js, 8, std::nullopt},        // the empty piece after the last newline
      {js, 9, std::nullopt},
      {js, 0, std::nullopt},
      {"", 1, std::nullopt},
      {"function f() {\n  x(;\n}\nconst ok = 1;\n", 1, std::nullopt},  // an error inside
      {"function f() {\n  x(;\n}\nconst ok = 1;\n", 4, std::pair{4u, 4u}},
      {"\tfoo();\n", 1, std::pair{1u, 1u}},
  };
  for (const auto& c : cases) {
    engine::BlockRangeOptions o;
    o.code = c.code;
    o.lang = "javascript";
    o.line = c.line;
    auto got = find_block_range(o);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.line << " of " << c.code;
    if (c.want) {
      EXPECT_EQ((*got)->start_line, c.want->first) << c.line;
      EXPECT_EQ((*got)->end_line, c.want->second) << c.line;
    }
  }
  engine::BlockRangeOptions unknown;
  unknown.code = "x";
  unknown.lang = "cobol";
  unknown.path = "a.js";
  unknown.line = 1;
  EXPECT_FALSE(*find_block_range(unknown));
}

TEST(Summary, DeepNestingCostsNoStack) {
  constexpr int kDepth = 100000;
  std::string json(kDepth, '[');
  json += "1";
  json += std::string(kDepth, ']');
  json += "\n";
  auto r = summarize_source(opts(json, "json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_lines, 1u);
  engine::BlockRangeOptions o;
  o.code = json;
  o.lang = "json";
  o.line = 1;
  auto range = find_block_range(o);
  ASSERT_TRUE(range);
  ASSERT_TRUE(range->has_value());
  EXPECT_EQ((*range)->end_line, 1u);

  // One bracket per line: every level folds, and the folds nest 100,000 deep.
  std::string tall;
  for (int i = 0; i < kDepth; ++i) tall += "[\n";
  tall += "1\n";
  for (int i = 0; i < kDepth; ++i) tall += "]\n";
  auto folded = summarize_source(opts(tall, "json"));
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->parsed);
  EXPECT_EQ(shape(*folded), "kept 1-1 | elided 2-200000 | kept 200001-200001");
  auto o2 = o;
  o2.code = tall;
  o2.line = kDepth + 1;
  EXPECT_EQ((*find_block_range(o2))->start_line, static_cast<uint32_t>(kDepth + 1));
}

// Code whose parse takes far more memory than its size (brackets held open by the thousand, a
// flood of one-token statements) stops at the parse's memory bound and comes back whole, as
// code that does not parse cleanly does; a block lookup in it has no answer.
TEST(Summary, CodePastTheParsesMemoryBoundComesBackUnparsed) {
  const size_t n = size_t{1} << 20;
  struct Case {
    const char* lang;
    std::string code;
  } cases[] = {
      {"javascript", std::string(n, '{')},
      {"rust", std::string(n, '(')},
      {"python", [&] {
         std::string s;
         while (s.size() < n) s += "a;\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto r = summarize_source(opts(c.code, c.lang));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->parsed);
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_TRUE(*r->segments[0].text == c.code || *r->segments[0].text + "\n" == c.code);
    engine::BlockRangeOptions o;
    o.code = c.code;
    o.lang = c.lang;
    o.line = 1;
    auto range = find_block_range(o);
    ASSERT_TRUE(range) << range.error().message;
    EXPECT_FALSE(range->has_value());
  }
  // Ordinary code of the same size parses.
  std::string code;
  for (int i = 0; code.size() < n; ++i) code += "def f" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + "\n";
  auto r = summarize_source(opts(code, "python"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->parsed);
}
