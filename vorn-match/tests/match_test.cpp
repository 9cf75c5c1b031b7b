#include <gtest/gtest.h>

#include <map>

#include "grammars.hpp"
#include "vorn-match/matcher.hpp"

using namespace vorn::match;
using namespace testing_grammars;
using S = AstMatchStrictness;

namespace {

// Every match of `pattern` in `source`, in find-all order, each as its text followed by its
// captures sorted by name: "foo(x) A=x".
std::vector<std::string> find_all(const LanguageDescriptor& lang, S strictness, std::string_view pattern,
                                  std::string_view source, std::optional<std::string_view> selector = std::nullopt) {
  auto built = StructuralPattern::build(with_sign(pattern, lang.meta_char), selector, lang);
  EXPECT_TRUE(built.ok()) << pattern << ": " << (built.ok() ? "" : built.error().message());
  if (!built.ok()) return {};
  built->strictness = strictness;
  auto tree = parse_with_grammar(source, lang);
  EXPECT_TRUE(tree.ok());
  std::vector<std::string> out;
  FindAllIter it(tree->root(), *built);
  while (auto m = it.next()) {
    std::string entry(m->node.text());
    auto vars = m->env.into_text_map();
    std::map<std::string, std::string> sorted(vars.begin(), vars.end());
    for (const auto& [k, v] : sorted) entry += " " + k + "=" + v;
    out.push_back(entry);
  }
  return out;
}

using Matches = std::vector<std::string>;

struct Case {
  const char* what;
  LanguageDescriptor lang;
  S strictness;
  const char* pattern;
  const char* source;
  Matches want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(find_all(c.lang, c.strictness, c.pattern, c.source), c.want) << c.what << ": " << c.pattern;
  }
}

}  // namespace

TEST(Match, MetaVariablesAndEllipses) {
  run_cases({
      {"single", js(), S::Smart, "foo($A)", "foo(x); foo( y ); foo(x, y);", {"foo(x) A=x", "foo( y ) A=y"}},
      {"ellipsis takes any run", js(), S::Smart, "foo($$$)", "foo(); foo(x); foo(x, y);",
       {"foo()", "foo(x)", "foo(x, y)"}},
      {"empty capture", js(), S::Smart, "foo($$$ARGS)", "foo()", {"foo() ARGS=[]"}},
      {"capture keeps the commas", js(), S::Smart, "foo($$$ARGS)", "foo(a, b)", {"foo(a, b) ARGS=[a, ,, b]"}},
      {"ellipsis then literal", js(), S::Smart, "foo($$$, y)", "foo(x, y)", {"foo(x, y)"}},
      // $A already matches x: the ellipsis stops there and the rest is not consumed.
      {"ellipsis stops at the first fit", js(), S::Smart, "foo($$$, $A)", "foo(x, y)", {}},
      {"skipped separator is dropped", js(), S::Smart, "foo($$$A, b)", "foo(x, y, b)", {"foo(x, y, b) A=[x, ,, y]"}},
      {"ellipsis before ellipsis takes one node", js(), S::Smart, "foo($$$A, $$$B)", "foo(x, y)",
       {"foo(x, y) A=[] B=[,, y]"}},
      {"repeated variable must agree", js(), S::Smart, "$A + $A", "x + x; x + y; f( 1 ) + f(1);",
       {"x + x A=x", "f( 1 ) + f(1) A=f(1)"}},
      {"ignored binds nothing", js(), S::Smart, "foo($_, $_)", "foo(a, b)", {"foo(a, b)"}},
      {"nested matches in pre-order", js(), S::Smart, "f($A)", "f(f(x))", {"f(f(x)) A=f(x)", "f(x) A=x"}},
      {"single and list of one name", js(), S::Smart, "f($X, $$$X)", "f(a, b)", {"f(a, b) X=[b]"}},
      {"typescript annotation", ts(), S::Smart, "let $A: string = $B", "let s: string = 'x'; let n: number = 1;",
       {"let s: string = 'x'; A=s B='x'"}},
      {"typescript assertion", ts(), S::Smart, "$X as number", "const a = b as number; const c = d as string;",
       {"b as number X=b"}},
      {"python call", py(), S::Smart, "print($A)", "print(1)\nprint(1, 2)\n", {"print(1) A=1"}},
      {"python body capture", py(), S::Smart, "def $F($$$ARGS):\n    return $R",
       "def add(a, b):\n    return a + b\n", {"def add(a, b):\n    return a + b ARGS=[a, ,, b] F=add R=a + b"}},
      {"rust method", rs(), S::Smart, "$X.unwrap()", "fn f() { a.unwrap(); b.expect(\"e\"); }", {"a.unwrap() X=a"}},
      // $V takes `mut`, and there is no backtracking to try again.
      {"rust let without backtracking", rs(), S::Smart, "let $V = $E;", "fn f() { let a = 1; let mut b = 2; }",
       {"let a = 1; E=1 V=a"}},
      // With one argument the call would parse as a type conversion.
      {"go variadic call", go(), S::Smart, "fmt.Println($A, $$$REST)",
       "package p\nfunc f() { fmt.Println(\"a\", b, c) }\n", {"fmt.Println(\"a\", b, c) A=\"a\" REST=[b, ,, c]"}},
      {"go error check", go(), S::Smart, "if err != nil { return $E }",
       "package p\nfunc f() error {\n\tif err != nil { return err }\n\treturn nil\n}\n",
       {"if err != nil { return err } E=err"}},
      {"c declaration", c(), S::Smart, "int $N = $V;", "int a = 1; long b = 2;", {"int a = 1; N=a V=1"}},
      // Without the ";" the pattern would parse as a type.
      {"c variadic call", c(), S::Smart, "printf($$$);", "void f(void) { printf(\"%d\", 1); puts(\"x\"); }",
       {"printf(\"%d\", 1);"}},
  });
}

TEST(Match, StrictnessLevels) {
  const char* commented = "foo(x /* note */)";
  run_cases({
      {"comment, cst", js(), S::Cst, "foo(x)", commented, {}},
      {"comment, smart", js(), S::Smart, "foo(x)", commented, {commented}},
      {"comment, ast", js(), S::Ast, "foo(x)", commented, {}},
      {"comment, relaxed", js(), S::Relaxed, "foo(x)", commented, {commented}},
      {"comment, signature", js(), S::Signature, "foo(x)", commented, {commented}},
      {"comment, template", js(), S::Template, "foo(x)", commented, {commented}},
      {"literal text, smart", js(), S::Smart, "foo(1)", "foo(2)", {}},
      {"literal text, signature", js(), S::Signature, "foo(1)", "foo(2)", {"foo(2)"}},
      {"python comment, relaxed", py(), S::Relaxed, "foo(x)", "foo(x  # c\n)\n", {"foo(x  # c\n)"}},
      // Smart skips anonymous candidates only: a leading named modifier fails.
      {"named candidate, smart", rs(), S::Smart, "fn $F() {}", "fn a() {} pub fn b() {}", {"fn a() {} F=a"}},
      // Trailing candidates: Smart skips them, Cst does not.
      {"trailing anonymous, cst", js(), S::Cst, "let a = 1", "let a = 1;", {}},
      {"trailing anonymous, smart", js(), S::Smart, "let a = 1", "let a = 1;", {"let a = 1;"}},
      // A pattern token the candidate lacks: only the levels that skip pattern tokens match.
      {"missing token, smart", go(), S::Smart, "f($A,)", "package p\nvar v = f(x)\n", {}},
      {"missing token, ast", go(), S::Ast, "f($A,)", "package p\nvar v = f(x)\n", {"f(x) A=x"}},
      // Template compares leaves by text alone, and skips no named node.
      {"template ignores kinds", js(), S::Template, "foo($A)", "foo(x)", {"foo(x) A=x"}},
      // A leaf pattern under Template matches any node of the same text; other levels filter by kind.
      {"leaf, template", js(), S::Template, "foo", "foo; a.foo", {"foo", "foo"}},
      {"leaf, smart", js(), S::Smart, "foo", "foo; a.foo", {"foo"}},
      {"cst, every token present", c(), S::Cst, "f($A);", "void g(void) { f(x); f(x, y); }", {"f(x); A=x"}},
  });
}

// Comments around operands: a meta-variable or a token of the pattern passes over a comment the
// pattern does not hold and meets the code after it, so a rewrite never drops that code. The
// expected matches are those an independent structural search tool gives for the same input.
TEST(Match, CommentsBesideOperands) {
  run_cases({
      {"binary, before right", js(), S::Smart, "$X ?? $Y", "const m = a ?? /* @__PURE__ */ new Map();",
       {"a ?? /* @__PURE__ */ new Map() X=a Y=new Map()"}},
      {"binary, before operator", js(), S::Smart, "$X ?? $Y", "const m = a /* c */ ?? b;", {"a /* c */ ?? b X=a Y=b"}},
      {"binary, outside", js(), S::Smart, "$X ?? $Y", "const m = /* c */ a ?? b /* d */;", {"a ?? b X=a Y=b"}},
      {"call, before", js(), S::Smart, "foo($A)", "foo(/* c */ x);", {"foo(/* c */ x) A=x"}},
      {"call, after", js(), S::Smart, "foo($A)", "foo(x /* c */);", {"foo(x /* c */) A=x"}},
      {"call, two before", js(), S::Smart, "foo($A)", "foo(/* c */ /* d */ x);", {"foo(/* c */ /* d */ x) A=x"}},
      {"call, line comment", js(), S::Smart, "foo($A)", "foo(// c\n  x);", {"foo(// c\n  x) A=x"}},
      {"call, between", js(), S::Smart, "foo($A, $B)", "foo(x /* c */, /* d */ y);",
       {"foo(x /* c */, /* d */ y) A=x B=y"}},
      // A comment alone is no operand.
      {"call, comment alone", js(), S::Smart, "foo($A)", "foo(/* c */);", {}},
      // A comment written in the pattern is compared by its text.
      {"pattern comment, same", js(), S::Smart, "foo(/* c */ $A)", "foo(/* c */ x);", {"foo(/* c */ x) A=x"}},
      {"pattern comment, other", js(), S::Smart, "foo(/* c */ $A)", "foo(/* d */ x);", {}},
      // Only leaves pass over comments: a nested pattern node meets the comment and fails.
      {"before a nested node", js(), S::Smart, "foo(bar($A))", "foo(/* c */ bar(x));", {}},
      {"ellipsis keeps comments", js(), S::Smart, "foo($$$A)", "foo(/* c */ x, y);",
       {"foo(/* c */ x, y) A=[/* c */, x, ,, y]"}},
      {"ternary", js(), S::Smart, "$C ? $A : $B", "const v = c /* q */ ? /* a */ a /* b */ : /* d */ b;",
       {"c /* q */ ? /* a */ a /* b */ : /* d */ b A=a B=b C=c"}},
      {"ts binary", ts(), S::Smart, "$X ?? $Y", "const m: Map<string, number> = a ?? /* p */ new Map();",
       {"a ?? /* p */ new Map() X=a Y=new Map()"}},
      {"ts type arguments", ts(), S::Smart, "foo<$T>($A)", "foo</* c */ T>(/* c */ x as number);",
       {"foo</* c */ T>(/* c */ x as number) A=x as number T=T"}},
      {"python call", py(), S::Smart, "foo($A, $B)", "foo(  # c\n    x,  # d\n    y)\n",
       {"foo(  # c\n    x,  # d\n    y) A=x B=y"}},
      {"python binary", py(), S::Smart, "$X + $Y", "v = (a  # c\n     +  # d\n     b)\n",
       {"a  # c\n     +  # d\n     b X=a Y=b"}},
      {"python conditional", py(), S::Smart, "$A if $C else $B", "v = (a  # c\n     if c  # d\n     else b)\n",
       {"a  # c\n     if c  # d\n     else b A=a B=b C=c"}},
      {"python comment alone", py(), S::Smart, "foo($A)", "foo(  # c\n)\n", {}},
      {"rust call", rs(), S::Smart, "foo($A, $B)", "fn f() { foo(/* c */ x, // d\n  y); }",
       {"foo(/* c */ x, // d\n  y) A=x B=y"}},
      {"rust binary", rs(), S::Smart, "$A + $B", "fn f() { let v = a /* c */ + /* d */ b; }",
       {"a /* c */ + /* d */ b A=a B=b"}},
      {"rust if", rs(), S::Smart, "if $C { $A } else { $B }", "fn f() { let v = if c { /* x */ a } else { b }; }",
       {"if c { /* x */ a } else { b } A=a B=b C=c"}},
      {"go call", go(), S::Smart, "foo($A, $B)", "package p\nfunc f() { foo(/* c */ x, // d\n\ty) }\n",
       {"foo(/* c */ x, // d\n\ty) A=x B=y"}},
      {"go binary", go(), S::Smart, "$A + $B", "package p\nfunc f() { v := a /* c */ + /* d */ b }\n",
       {"a /* c */ + /* d */ b A=a B=b"}},
      // Levels that compare every node keep the comment and so fail rather than bind it alone.
      {"cst", js(), S::Cst, "$X ?? $Y", "a ?? /* c */ b;", {}},
      {"ast", js(), S::Ast, "$X ?? $Y", "a ?? /* c */ b;", {}},
      {"relaxed", js(), S::Relaxed, "$X ?? $Y", "a ?? /* c */ b;", {"a ?? /* c */ b X=a Y=b"}},
  });
}

TEST(Match, RootKindRestrictsContextualPatterns) {
  // Selected as a field, $V only matches fields; as a plain pattern it would match any node.
  EXPECT_EQ(find_all(js(), S::Smart, "class A { $F = $V }", "class B { x = 1; m() {} }", "field_definition"),
            (Matches{"x = 1 F=x V=1"}));
  auto any = find_all(js(), S::Smart, "$A", "a + b");
  // program, statement, binary expression, then the operands; the anonymous "+" is no match.
  EXPECT_EQ(any, (Matches{"a + b A=a + b", "a + b A=a + b", "a + b A=a + b", "a A=a", "b A=b"}));
  EXPECT_EQ(find_all(js(), S::Smart, "$$A", "a + b").size(), 6u);
}

TEST(Match, ExactEquality) {
  auto tree = parse_with_grammar("x; x; (x); f(a); f( a );", js());
  ASSERT_TRUE(tree.ok());
  std::vector<SyntaxNode> stmts;
  ChildWalk walk(tree->root());
  while (auto n = walk.next()) stmts.push_back(SyntaxNode(&*tree, ts_node_child(n->raw(), 0)));
  ASSERT_EQ(stmts.size(), 5u);
  EXPECT_TRUE(nodes_equal_exactly(stmts[0], stmts[1]));
  EXPECT_FALSE(nodes_equal_exactly(stmts[0], stmts[2]));
  EXPECT_TRUE(nodes_equal_exactly(stmts[3], stmts[4]));
}

TEST(Match, CapturesOfAnEnvironment) {
  auto tree = parse_with_grammar("f(a, b)", js());
  ASSERT_TRUE(tree.ok());
  SyntaxNode root = tree->root();
  CaptureEnv env;
  EXPECT_TRUE(env.insert_single("X", root));
  EXPECT_TRUE(env.insert_multi("X", {}));
  EXPECT_TRUE(bind_ellipsis_capture(env, nullptr, {root}, 0));
  const std::string y = "Y";
  EXPECT_TRUE(bind_ellipsis_capture(env, &y, {root, root}, 5));
  auto map = env.into_text_map();
  EXPECT_EQ(map.at("X"), "[]");
  EXPECT_EQ(map.at("Y"), "[]");
  EXPECT_EQ(collect_node_texts({root}), (std::vector<std::string>{"f(a, b)"}));
}

// A pattern's required texts only ever rule out sources it finds nothing in, at every strictness.
TEST(Match, RequiredTextsRuleOutOnlySourcesWithoutMatches) {
  const std::vector<const char*> patterns = {"require($A)", "console.log($$$)", "$A.length", "foo(a, $B)",
                                             "if ($C) { return $$$R }", "x = 1", "f(/* note */ 1)"};
  const std::vector<const char*> sources = {
      "const a = require('fs'); console.log(a.length);",
      "const a = requir('fs'); console.info(a.len);",
      "foo(a, 1); foo(b, 2); x = 1; x = 2;",
      "if (c) { return 1 } /* note */ f();",
      "if (c) { return } f(1); f(/* note */ 1);",
      "console . log ( 1 ) ; x=1",
  };
  for (S strictness : {S::Cst, S::Smart, S::Ast, S::Relaxed, S::Signature, S::Template}) {
    for (const char* pattern : patterns) {
      auto built = StructuralPattern::build(with_sign(pattern, js().meta_char), std::nullopt, js());
      ASSERT_TRUE(built.ok()) << pattern;
      built->strictness = strictness;
      const std::vector<std::string> texts = required_texts(*built);
      for (const char* source : sources) {
        if (may_match_in(texts, source)) continue;
        EXPECT_TRUE(find_all(js(), strictness, pattern, source).empty())
            << pattern << " in " << source << " at strictness " << static_cast<int>(strictness);
      }
    }
  }
  auto built = StructuralPattern::build(with_sign("console.log($$$)", js().meta_char), std::nullopt, js());
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(required_texts(*built), (std::vector<std::string>{"console", "log"}));
  EXPECT_FALSE(may_match_in(required_texts(*built), "console.info(x)"));
  built->strictness = S::Signature;
  EXPECT_TRUE(required_texts(*built).empty());
}

namespace {

// Every match as its range and captures, found over the whole tree or only around one anchor.
std::vector<std::string> find_all_anchored(const StructuralPattern& pattern, const SourceTree& tree,
                                           std::string_view anchor) {
  std::vector<std::string> out;
  FindAllIter it(tree.root(), pattern, anchor);
  while (auto m = it.next()) {
    std::string entry = std::to_string(m->node.start_byte()) + "-" + std::to_string(m->node.end_byte()) + " " +
                        std::string(m->node.kind_name());
    auto vars = m->env.into_text_map();
    std::map<std::string, std::string> sorted(vars.begin(), vars.end());
    for (const auto& [k, v] : sorted) entry += " " + k + "=" + v;
    out.push_back(entry);
  }
  return out;
}

}  // namespace

// Walking only around the places of one required text finds the same matches, in the same order,
// as the walk over every node: for each of the pattern's texts, at every strictness, with
// anchors in strings and comments, overlapping ones, nested matches and broken code.
TEST(Match, AnchoredWalkFindsWhatTheFullWalkFinds) {
  const std::vector<const char*> patterns = {"require($A)", "console.log($$$)", "$A.length", "foo(a, $B)",
                                             "require('fs')", "aa", "aa.aa", "x = 1", "f(/* note */ 1)",
                                             "$F(aa($X))", "`a${b}c`"};
  const std::vector<const char*> sources = {
      "const a = require('fs'); console.log(a.length);",
      "const a = require(require('fs').x); // require('fs')\nconst s = \"require('fs')\";",
      "foo(a, 1); foo(b, 2); x = 1; x = 2; foo(a, foo(a, 3));",
      "aaa; aa; aa.aa; aa.aaa; aaaa.aa; f(aa(aa(1))); aa.aa.aa",
      "console . log ( 1 ) ; x=1; f(/* note */ 1); f(1)",
      "let = = ; require('fs') aa.aa; console.log(",
      "const t = `a${b}c`; `a${b}c`.length",
      "",
  };
  for (S strictness : {S::Cst, S::Smart, S::Ast, S::Relaxed, S::Signature, S::Template}) {
    for (const char* pattern : patterns) {
      auto built = StructuralPattern::build(with_sign(pattern, js().meta_char), std::nullopt, js());
      ASSERT_TRUE(built.ok()) << pattern;
      built->strictness = strictness;
      for (const char* source : sources) {
        auto tree = parse_with_grammar(source, js());
        ASSERT_TRUE(tree.ok());
        const auto all = find_all_anchored(*built, *tree, {});
        const auto texts = required_texts(*built);
        for (const std::string& anchor : texts) {
          EXPECT_EQ(find_all_anchored(*built, *tree, anchor), all)
              << pattern << " in " << source << " around " << anchor << " at strictness " << static_cast<int>(strictness);
        }
        auto rarest = rarest_text(texts, source);
        if (!rarest) {
          EXPECT_TRUE(all.empty()) << pattern << " in " << source;
        } else if (!rarest->empty()) {
          EXPECT_NE(std::find(texts.begin(), texts.end(), *rarest), texts.end());
        }
      }
    }
  }
}

// Only the nodes around the anchor's places are visited, and each of them once.
TEST(Match, AnchoredWalkVisitsOnlyNodesAroundItsPlaces) {
  auto tree = parse_with_grammar("a(1); b(2); c(3, [4, 5]); needle(6); d(7); x.needle", js());
  ASSERT_TRUE(tree.ok());
  std::vector<std::string> seen;
  AnchoredWalk walk(tree->root(), "needle");
  while (auto n = walk.next()) seen.push_back(std::string(n->kind_name()) + " " + std::string(n->text()));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "program a(1); b(2); c(3, [4, 5]); needle(6); d(7); x.needle",
                      "expression_statement needle(6);",
                      "call_expression needle(6)",
                      "identifier needle",
                      "expression_statement x.needle",
                      "member_expression x.needle",
                      "property_identifier needle",
                  }));
  EXPECT_EQ(rarest_text({"needle", "x", "q"}, "needle x x needle q"), std::optional<std::string_view>("q"));
  EXPECT_EQ(rarest_text({"needle", "y"}, "needle x"), std::nullopt);
}
