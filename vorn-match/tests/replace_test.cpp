/*
 * Checks how a replacement template is split into literal text and variables, filled from a
 * structural match and shifted to the match's indentation. Rendering cases go through one helper,
 * which builds the pattern, takes the first match in the parsed source and renders it twice, as
 * one string and as pieces, demanding equal text. The last two tests call the template parser and
 * the indentation functions directly.
 */
#include <gtest/gtest.h>

#include "grammars.hpp"
#include "vorn-match/replace.hpp"

using namespace vorn::match;
using namespace testing_grammars;

namespace {

// The replacement of the first match of `pattern` in `source`.
std::string render_first(const LanguageDescriptor& lang, std::string_view pattern, std::string_view source,
                         std::string_view tpl) {
  auto built = StructuralPattern::build(pattern, std::nullopt, lang);
  EXPECT_TRUE(built.ok());
  // EXPECT_TRUE does not leave the function, so this return keeps a failed build from being
  // dereferenced below.
  if (!built.ok()) return "<no pattern>";
  auto tree = parse_with_grammar(source, lang);
  FindAllIter it(tree->root(), *built);
  auto m = it.next();
  EXPECT_TRUE(m.has_value()) << pattern;
  if (!m) return "<no match>";
  std::string text = render_replacement(tpl, *m);
  // The same text as pieces of the template and the source.
  auto tpl_text = std::make_shared<const std::string>(tpl);
  auto src_text = std::make_shared<const std::string>(tree->source());
  EXPECT_EQ(render_replacement_pieces(ReplacementTemplate::parse(*tpl_text), tpl_text, *m, src_text).str(), text)
      << pattern << " / " << tpl;
  return text;
}

// The wanted texts depend on these indentations: 8 for the `if` and its closing brace, 12 for
// `g()`.
const char* kNested =
    "class A {\n"
    "    m() {\n"
    "        if (a) {\n"
    "            g();\n"
    "        }\n"
    "    }\n"
    "}\n";

}  // namespace

TEST(Replace, RendersTemplates) {
  struct Case {
    const char* what;
    const char* pattern;
    const char* source;
    const char* tpl;
    // The first line has no indentation, because the text before the match stays in the source. In
    // the last case the block moves from 8 to the template's 12, then by the matched line's 8, so
    // its braces land at 20 and `g()` at 24.
    const char* want;
  } cases[] = {
      {"single reference", "foo($A)", "foo(x + y)", "bar($A)", "bar(x + y)"},
      {"list keeps the text between the nodes", "bar($$$ARGS)", "bar(a,  /* c */ b)", "baz($$$ARGS)",
       "baz(a,  /* c */ b)"},
      {"unbound names render nothing", "foo($A)", "foo(x)", "$B-$1-$_-$$$A-x", "----x"},
      {"single capture is no list", "foo($$$X)", "foo(x)", "[$X]", "[]"},
      {"empty list renders nothing", "foo($$$X)", "foo()", "[$$$X]", "[]"},
      {"literal dollars stay", "foo($A)", "foo(x)", "$a $ $$ $$$$A", "$a $ $$ $"},
      {"textual template follows the matched line", "g()", kNested, "a();\nb();", "a();\n            b();"},
      // The block is captured at indentation 8; placed on a line of indentation 4 it loses 4
      // spaces, then the whole body moves to the indentation of the matched line.
      {"captured block moves left", "if ($C) $B", kNested, "unless ($C) {\n    run($B);\n}",
       "unless (a) {\n"
       "            run({\n"
       "                g();\n"
       "            });\n"
       "        }"},
      {"captured block moves right", "if ($C) $B", kNested, "x {\n            $B\n}",
       "x {\n"
       "                    {\n"
       "                        g();\n"
       "                    }\n"
       "        }"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_first(js(), c.pattern, c.source, c.tpl), c.want) << c.what;
}

TEST(Replace, RendersAcrossLanguages) {
  // Patterns carry the grammar's own variable character (µ here, U+10000 for C), while templates
  // use `$` for every language.
  EXPECT_EQ(render_first(py(), "print(\u00B5A)", "if x:\n    print(a)\n", "log($A)"), "log(a)");
  EXPECT_EQ(render_first(rs(), "\u00B5X.unwrap()", "fn f() { a.b().unwrap(); }", "$X?"), "a.b()?");
  EXPECT_EQ(render_first(go(), "fmt.Println(\u00B5A, \u00B5\u00B5\u00B5R)", "package p\nfunc f() {\n\tfmt.Println(a, b, c)\n}\n",
                         "log.Print($A, $$$R)"),
            "log.Print(a, b, c)");
  // The second template line gains the two spaces that lead the matched line.
  EXPECT_EQ(render_first(c(), "free(\U00010000P);", "void f(char *p) {\n  free(p);\n}\n", "free($P);\n$P = NULL;"),
            "free(p);\n  p = NULL;");
  EXPECT_EQ(render_first(ts(), "$X as any", "const a = (b as any);", "($X as unknown)"), "(b as unknown)");
}

TEST(Replace, ParsesTemplates) {
  // Of four dollars the first is literal and three mark a list; both dollars of `$$B` belong to
  // the variable. Four variables leave five fragments, empty ones included.
  auto t = ReplacementTemplate::parse("$$$$X and $A$$B$1");
  ASSERT_EQ(t.vars.size(), 4u);
  EXPECT_EQ(t.fragments, (std::vector<std::string>{"$", " and ", "", "", ""}));
  EXPECT_EQ(t.vars[0].kind, TemplateVar::Kind::List);
  EXPECT_EQ(t.vars[0].name, "X");
  EXPECT_EQ(t.vars[2].name, "B");
  EXPECT_EQ(t.vars[2].kind, TemplateVar::Kind::Single);
  EXPECT_EQ(t.vars[3].name, "1");
  EXPECT_TRUE(ReplacementTemplate::parse("$a $- $ $$").is_textual());
  auto indented = ReplacementTemplate::parse("x\n   \tf($A)\n\t  $B\n  y $C");
  EXPECT_EQ(indented.vars[0].indent, 3u);  // the spaces before the tab lead the line
  EXPECT_EQ(indented.vars[1].indent, 0u);  // a line that starts with a tab
  EXPECT_EQ(indented.vars[2].indent, 2u);
}

TEST(Replace, IndentationRules) {
  std::string far(600, ' ');
  far += "x";
  struct Case {
    std::string text;
    size_t offset;
    uint32_t want;
  } cases[] = {
      {"    x", 0, 0},       {"    x", 4, 4},          {"\tx", 1, 0},      {"  a\n      b", 10, 6},
      {"  a  b", 5, 2},      {far, 600, 0},           {"\n" + far, 601, 0}, {std::string(500, ' ') + "x", 500, 500},
  };
  // Only spaces leading the line before the offset count. A run of 500 is measured, but 600 gives
  // 0 even right after a line feed.
  for (const auto& c : cases) EXPECT_EQ(indent_at_offset(c.text, c.offset), c.want) << c.text.substr(0, 20);

  // Going from 4 to 2 removes two spaces from each line after the first: 6 becomes 4, and 2
  // becomes 0.
  EXPECT_EQ(reindent_replacement(2, CodePiece{"a\n      b\n  c\n", true, 4}), "a\n    b\nc\n");
  // A line with fewer spaces than the shift removes keeps what it has.
  EXPECT_EQ(reindent_replacement(2, CodePiece{"a\n b", true, 4}), "a\n b");
  // Moving right pads empty lines too.
  EXPECT_EQ(reindent_replacement(6, CodePiece{"a\n\nb", true, 4}), "a\n  \n  b");
  EXPECT_EQ(reindent_replacement(6, CodePiece{"a b", false, 0}), "a b");
}
