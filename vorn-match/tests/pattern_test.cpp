/*
 * Checks how pattern text becomes a pattern tree, without matching it against a source. The tests
 * go from reading one meta-variable, through the shape of the built tree, to the errors,
 * selectors, depth limit and copying of `StructuralPattern`. Tree tests mostly build through
 * `build_ok` and compare the string that `shape` draws, while tests that expect a failure call
 * `build` themselves to read its error.
 */
#include <gtest/gtest.h>

#include "grammars.hpp"
#include "vorn-match/matcher.hpp"

using namespace vorn::match;
using namespace testing_grammars;

namespace {

// `named_only` is true for a variable written with one sign and false for one written with two,
// which may also take anonymous tokens such as `+`.
MetaVar single(const char* name, bool named_only) { return MetaVar{MetaVar::Single{name, named_only}}; }
MetaVar ignored(bool named_only) { return MetaVar{MetaVar::Ignored{named_only}}; }
MetaVar ellipsis() { return MetaVar{MetaVar::Ellipsis{}}; }
MetaVar capture(const char* name) { return MetaVar{MetaVar::EllipsisCapture{name}}; }

StructuralPattern build_ok(std::string_view text, const LanguageDescriptor& lang,
                           std::optional<std::string_view> selector = std::nullopt) {
  auto built = StructuralPattern::build(with_sign(text, lang.meta_char), selector, lang);
  // A function that returns a value cannot use the ASSERT macros, so a failed build is recorded
  // here and the caller goes on with a default pattern.
  EXPECT_TRUE(built.ok()) << text << ": " << (built.ok() ? "" : built.error().message());
  return built.ok() ? std::move(*built) : StructuralPattern{};
}

// A compact picture of a pattern tree: metavariables as written, terminals by text,
// internal nodes as [child child ...], error kinds marked with !.
std::string shape(const PatternTreeNode& node) {
  // Variables are drawn with `$` whatever sign the language has, so expected shapes read alike for
  // all grammars. An ignored variable or a bare ellipsis loses its name: `$_X` is drawn as `$_`,
  // and `$$$_REST` as `$$$`.
  if (auto* m = node.meta_var()) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, MetaVar::Single>) return (v.named_only ? "$" : "$$") + v.name;
          if constexpr (std::is_same_v<V, MetaVar::Ignored>) return v.named_only ? "$_" : "$$_";
          if constexpr (std::is_same_v<V, MetaVar::Ellipsis>) return "$$$";
          if constexpr (std::is_same_v<V, MetaVar::EllipsisCapture>) return "$$$" + v.name;
        },
        m->value);
  }
  if (auto* t = node.terminal()) return t->kind_id == kErrorKind ? "!" + t->text : t->text;
  // A node that is neither a variable nor a terminal has to be internal, so the pointer is used
  // unchecked.
  const auto& in = *node.internal();
  std::string out = in.kind_id == kErrorKind ? "![" : "[";
  for (size_t i = 0; i < in.children.size(); ++i) out += (i ? " " : "") + shape(in.children[i]);
  return out + "]";
}

}  // namespace

// The whole text must be one variable: a trailing space or `-B` refuses it. A digit may come first
// only after three signs, so `$$$1` is a capture but `$1` is nothing.
TEST(MetaVarParse, RecognisesEachForm) {
  struct Case {
    const char* text;
    std::optional<MetaVar> want;
  } cases[] = {
      {"$A", single("A", true)},      {"$FOO_1", single("FOO_1", true)}, {"$$A", single("A", false)},
      {"$_", ignored(true)},          {"$_X", ignored(true)},            {"$$_", ignored(false)},
      {"$$$", ellipsis()},            {"$$$_REST", ellipsis()},          {"$$$ARGS", capture("ARGS")},
      {"$$$1", capture("1")},         {"$a", std::nullopt},              {"$1", std::nullopt},
      {"$", std::nullopt},            {"$$", std::nullopt},              {"$$$$A", std::nullopt},
      {"$A-B", std::nullopt},         {"", std::nullopt},                {"A", std::nullopt},
      {"$$$a", std::nullopt},         {"$A ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meta_var(c.text, U'$'), c.want) << c.text;
  EXPECT_EQ(parse_meta_var("\U00010000A", U'\U00010000'), single("A", true));
  // `µ` takes two bytes in UTF-8 and U+10000 takes four, so these rows hold only if signs are
  // counted as characters rather than bytes.
  EXPECT_EQ(parse_meta_var("\u00B5\u00B5\u00B5XS", U'\u00B5'), capture("XS"));
  EXPECT_EQ(parse_meta_var("zA", U'z'), single("A", true));
  // The sign may be an ordinary letter, so a word that starts with it must stay plain text when a
  // lowercase letter follows.
  EXPECT_EQ(parse_meta_var("zoo", U'z'), std::nullopt);
}

TEST(PatternTree, ConvertsNodes) {
  struct Case {
    LanguageDescriptor lang;
    const char* pattern;
    const char* shape;
  } cases[] = {
      // A statement made only of a meta-variable is the meta-variable itself.
      {js(), "$A", "$A"},
      {js(), "$A.b", "[$A . b]"},
      {js(), "foo($$$ARGS, $_)", "[foo [( $$$ARGS , $_ )]]"},
      // A comment stays a child like any other node.
      {js(), "foo(/* c */ $A)", "[foo [( /* c */ $A )]]"},
      // The missing closing brace is left out.
      {js(), "if ($A) { b()", "[if [( $A )] [{ [[b [( )]]]]]"},
      {py(), "$A + $$B", "[$A + $$B]"},
      // A user may type the sign itself.
      {py(), "\u00B5A + 1", "[$A + 1]"},
      {rs(), "$X.unwrap()", "[[$X . unwrap] [( )]]"},
      // Parsed as a type with a missing ";" after it: the top level still counts as one root.
      {c(), "$F($A)", "[$F ( $A )]"},
      {css(), "a { color: _C; }", "[[a] [{ [color : $C ;] }]]"},
      {html(), "<p>zA</p>", "[[< p >] $A [</ p >]]"},
  };
  for (const auto& c : cases) {
    // `build_ok` puts in the language's sign and `shape` draws it back as `$`: the Python `$$B` is
    // parsed as `µµB` and compared as `$$B`.
    StructuralPattern p = build_ok(c.pattern, c.lang);
    EXPECT_EQ(shape(p.root), c.shape) << c.pattern;
    EXPECT_FALSE(p.root_kind);
    EXPECT_EQ(p.strictness, AstMatchStrictness::Smart);
  }
}

TEST(PatternTree, ErrorNodesAreKeptAsWildcardKinds) {
  StructuralPattern p = build_ok("f(1 +, $A)", py());
  // Only the error mark and the surviving variable are looked for, so the test does not depend on
  // the exact tree the parser recovers.
  std::string got = shape(p.root);
  EXPECT_NE(got.find('!'), std::string::npos) << got;
  EXPECT_NE(got.find("$A"), std::string::npos) << got;
}

TEST(PatternBuild, PlainPatternErrors) {
  struct Case {
    LanguageDescriptor lang;
    const char* pattern;
    PatternError::Kind kind;
    const char* message;
  } cases[] = {
      {js(), "", PatternError::Kind::NoRoot, "No AST root is detected. Please check the pattern source ``."},
      {js(), "  \n", PatternError::Kind::NoRoot, "No AST root is detected. Please check the pattern source `  \n`."},
      {js(), "a(); b()", PatternError::Kind::MultipleRoots,
       "Multiple AST nodes are detected. Please check the pattern source `a(); b()`."},
      {py(), "f()  # note", PatternError::Kind::MultipleRoots,
       "Multiple AST nodes are detected. Please check the pattern source `f()  # note`."},
      {py(), "f($A)\ng()", PatternError::Kind::MultipleRoots,
       "Multiple AST nodes are detected. Please check the pattern source `f(\u00B5A)\ng()`."},
  };
  for (const auto& c : cases) {
    auto built = StructuralPattern::build(with_sign(c.pattern, c.lang.meta_char), std::nullopt, c.lang);
    ASSERT_FALSE(built.ok()) << c.pattern;
    EXPECT_EQ(built.error().kind, c.kind);
    // The message quotes the text given to `build`, after `with_sign`, which is why the Python row
    // expects `µA` where its pattern has `$A`. A comment beside the code counts as a second root.
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST(PatternBuild, DescentStopsAtTheFirstNodeWithSeveralChildren) {
  // program > expression_statement(call, ";") stops at the statement; without the ";" it goes on
  // to the call.
  auto with_semi = build_ok("foo($A);", js());
  // The `;` is a second child of the statement, so the statement stays as the outer bracket around
  // the call.
  EXPECT_EQ(shape(with_semi.root), "[[foo [( $A )]] ;]");
  auto without = build_ok("foo($A)", js());
  EXPECT_EQ(shape(without.root), "[foo [( $A )]]");
}

// A selector parses the whole context but keeps only the first node of the wanted kind as the
// pattern, and records that kind in `root_kind`.
TEST(PatternBuild, Selectors) {
  struct Case {
    LanguageDescriptor lang;
    const char* context;
    const char* selector;
    const char* shape;  // empty: fails with `error`
    const char* error;
  } cases[] = {
      {js(), "class A { x = $V }", "field_definition", "[x = $V]", ""},
      // The outer of two nested nodes of the kind is taken.
      {js(), "f(g($A))", "call_expression", "[f [( [g [( $A )]] )]]", ""},
      {js(), "a; b; c($X)", "call_expression", "[c [( $X )]]", ""},
      {js(), "$A", "identifier", "$A", ""},
      // The root itself may be the selected node.
      {js(), "a; b", "program", "[[a ;] [b]]", ""},
      {py(), "f(1 +, x)", "ERROR", "", ""},
      {py(), "f(1 +, x)", "E", "", ""},
      {js(), "a = 1", "ERROR", "", "Fails to create Contextual pattern: selector `ERROR` matches no node in the context `a = 1`."},
      {js(), "a = 1", "nope", "", "Kind `nope` is invalid."},
      {js(), "f(a)", "(", "", "Kind `(` is invalid."},
      // A supertype names no node.
      {js(), "f(a)", "expression", "", "Fails to create Contextual pattern: selector `expression` matches no node in the context `f(a)`."},
      {py(), "def f(): return \u00B5R", "return_statement", "[return $R]", ""},
  };
  for (const auto& c : cases) {
    // The context skips `with_sign`, so a row must spell variables with its language's own sign,
    // as the last Python row does with `µR`.
    auto built = StructuralPattern::build(c.context, std::string_view(c.selector), c.lang);
    // The error text alone decides how a row is checked: the two `f(1 +, x)` rows leave both shape
    // and error empty and must still build.
    if (*c.error) {
      ASSERT_FALSE(built.ok()) << c.context;
      EXPECT_EQ(built.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(built.ok()) << c.context << ": " << built.error().message();
    ASSERT_TRUE(built->root_kind) << c.context;
    // A selector that is a prefix of `ERROR`, such as `E`, also selects error nodes. Their shape
    // is not compared.
    if (std::string_view("ERROR").starts_with(c.selector)) {
      EXPECT_EQ(*built->root_kind, kErrorKind);
    } else {
      // The final `true` asks for the named symbol of that name; a selector naming only an
      // anonymous token, like `(`, is refused above.
      EXPECT_EQ(*built->root_kind, ts_language_symbol_for_name(c.lang.grammar, c.selector,
                                                               static_cast<uint32_t>(strlen(c.selector)), true));
      EXPECT_EQ(shape(built->root), c.shape) << c.context;
    }
  }
}

TEST(PatternBuild, RefusesPatternsTooDeepToWalk) {
  // Each bracket pair nests one more array, so 3000 levels must be refused with an error, while
  // the 200 below must still build.
  std::string deep = std::string(3000, '[') + std::string(3000, ']');
  auto built = StructuralPattern::build(deep, std::nullopt, js());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, PatternError::Kind::TooDeep);
  std::string fine = std::string(200, '[') + "$A" + std::string(200, ']');
  EXPECT_TRUE(StructuralPattern::build(fine, std::nullopt, js()).ok());
}

TEST(PatternBuild, CopiesAreDeep) {
  StructuralPattern p = build_ok("foo($A, 1)", js());
  StructuralPattern copy = p;
  // Replacing the whole root of the first pattern must leave the copy's tree complete, down to its
  // last token.
  p.root = PatternTreeNode{MetaVar{MetaVar::Ellipsis{}}};
  EXPECT_EQ(shape(copy.root), "[foo [( $A , 1 )]]");
}
