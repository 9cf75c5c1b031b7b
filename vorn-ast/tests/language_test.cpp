/*
 * Pins down how languages are recognised by name and by path, and how patterns are prepared and
 * compiled for them. The tests are tables of inputs with exact expected results, error texts
 * included, so a change of wording in the library has to be repeated here. Pattern tests build on
 * each other: the meta variable character of a language decides what preprocessing produces, and
 * that text is what compiling parses and quotes in its errors.
 */
#include <gtest/gtest.h>

#include "vorn-ast/compile.hpp"
#include "vorn-ast/language.hpp"

using vorn::ast::SourceLanguage;
using L = SourceLanguage;

// Case is folded for ASCII letters only, and surrounding space is trimmed by Unicode rules: U+3000
// and U+00A0 around "ts" are dropped. File extensions are not automatically names: "scss" is
// unknown here, though a path ending in .scss gives Css.
TEST(Language, FromName) {
  struct Case {
    const char* name;
    std::optional<L::Value> want;
  } cases[] = {
      {" \tPython\n", L::Python}, {"PYTHON", L::Python}, {"c#", L::Csharp},   {"tla+", L::Tlaplus},
      {"C++", L::Cpp},            {"bzl", L::Starlark},  {"golang", L::Go},   {"\u3000ts\u00a0", L::Typescript},
      {"\uff30ython", std::nullopt},  // full-width P is no ASCII letter
      {"", std::nullopt},         {"  ", std::nullopt},  {"cobol", std::nullopt}, {"scss", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SourceLanguage::from_name(c.name);
    // Fatal on a mismatch, so that once `got` holds a value, `c.want` can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->value(), *c.want) << c.name;
    }
  }
}

// Covers whole file names as well as extensions, where the last dot counts: x.test.tsx is Tsx.
// Extensions are case-sensitive, so A.PY is unknown. "Dockerfile.prod" matches but
// "Dockerfile-dev" does not, and a path that is not valid UTF-8 gives no language. The extension
// .bzl means Python, although the name "bzl" means Starlark.
TEST(Language, FromPath) {
  struct Case {
    const char* path;
    std::optional<L::Value> want;
  } cases[] = {
      {"pkg/BUILD.bzl", L::Python},   {"Dockerfile.prod", L::Dockerfile}, {"x/containerfile", L::Dockerfile},
      {"dockerfile", L::Dockerfile},  {"GNUmakefile", L::Make},          {"Justfile", L::Just},
      {"CMakeLists.txt", L::Cmake},   {"a.h", L::C},                     {"a.m", L::Objc},
      {"a.v", L::Verilog},            {"a.scss", L::Css},                {"deploy.env", L::Bash},
      {"src/x.test.tsx", L::Tsx},     {"DOCKERFILE", std::nullopt},      {"Dockerfile-dev", std::nullopt},
      {"cmakelists.txt", std::nullopt}, {"x.just", std::nullopt},        {".bashrc", std::nullopt},
      {"archive.tar.gz", std::nullopt}, {"notes.", std::nullopt},        {"A.PY", std::nullopt},
      {"dir/..", std::nullopt},       {"", std::nullopt},                {"bad\xff.py", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SourceLanguage::from_path(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->value(), *c.want) << c.path;
    }
  }
}

// Every canonical name must lead back to its own language, which would fail if another language
// claimed it as an alias.
TEST(Language, NamesRoundTripAndMetaCharacters) {
  for (size_t i = 0; i < L::kCount; ++i) {
    SourceLanguage lang(static_cast<L::Value>(i));
    auto back = SourceLanguage::from_name(lang.name());
    ASSERT_TRUE(back) << lang.name();
    EXPECT_EQ(back->value(), lang.value());
  }
  EXPECT_EQ(vorn::ast::meta_var_char(L::Python), U'\u00B5');
  EXPECT_EQ(vorn::ast::meta_var_char(L::Objc), U'\U00010000');
  EXPECT_EQ(vorn::ast::meta_var_char(L::Nix), U'_');
  EXPECT_EQ(vorn::ast::meta_var_char(L::Html), U'z');
  EXPECT_EQ(vorn::ast::meta_var_char(L::Vue), U'$');
}

// A run of `$` is rewritten before an uppercase letter or an underscore, or when it is exactly
// three long; `$a`, `$1`, a lone `$` and `$$$$` stay as they are. Javascript's text is unchanged
// because its character is `$` itself.
TEST(Language, PreprocessPattern) {
  struct Case {
    L::Value lang;
    const char* in;
    const char* out;
  } cases[] = {
      {L::Python, "foo($A, $$$REST)", "foo(\u00B5A, \u00B5\u00B5\u00B5REST)"},
      {L::Python, "$$B $_ $$$", "\u00B5\u00B5B \u00B5_ \u00B5\u00B5\u00B5"},
      {L::Python, "$a $1 ${x} $ $$$$", "$a $1 ${x} $ $$$$"},
      {L::Python, "$$$)", "\u00B5\u00B5\u00B5)"},
      {L::Javascript, "foo($A, $$$REST)", "foo($A, $$$REST)"},
      {L::C, "$X", "\U00010000X"},
      {L::Css, "$$$", "___"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::ast::preprocess_pattern(c.lang, c.in), c.out) << c.in;
}

TEST(Language, UnsupportedLanguageListsAllNamesInByteOrder) {
  const auto& names = vorn::ast::supported_language_names();
  // The count includes aliases such as "cc" and "yml", so adding one changes this number. Byte
  // order puts "c#" before "c++" and both before "cc".
  EXPECT_EQ(names.size(), 151u);
  std::string msg = vorn::ast::unsupported_language_error("cobol").message;
  EXPECT_TRUE(msg.starts_with("Unsupported language 'cobol'. Supported: astro, bash, bats, bazel, bzl, c, c#, c++, cc,"))
      << msg;
  EXPECT_TRUE(msg.ends_with(", yml, zig, zsh")) << msg;
  EXPECT_EQ(vorn::ast::grammar_load_error(16).message,
            "Failed to load tree-sitter language: Incompatible language version 16. Expected minimum 13, maximum 15");
}

TEST(CompilePattern, ErrorsAndStrictness) {
  using vorn::match::AstMatchStrictness;
  struct Case {
    L::Value lang;
    const char* pattern;
    std::optional<const char*> selector;
    const char* error;  // empty: compiles
  } cases[] = {
      {L::Javascript, "", std::nullopt, "Invalid pattern: No AST root is detected. Please check the pattern source ``."},
      {L::Javascript, "foo()\nbar()", std::nullopt,
       "Invalid pattern: Multiple AST nodes are detected. Please check the pattern source `foo()\nbar()`."},
      {L::Python, "f($A)\ng($B)", std::nullopt,
       "Invalid pattern: Multiple AST nodes are detected. Please check the pattern source "
       "`f(\u00B5A)\ng(\u00B5B)`."},
      {L::Javascript, "a = 1", " no_such_kind ", "Invalid pattern: Kind `no_such_kind` is invalid."},
      {L::Javascript, "a = 1", "(", "Invalid pattern: Kind `(` is invalid."},
      {L::Javascript, "a = 1", "call_expression",
       "Invalid pattern: Fails to create Contextual pattern: selector `call_expression` matches no node in the "
       "context `a = 1`."},
      {L::Javascript, "class A { x = $V }", "field_definition", ""},
      {L::Javascript, "foo($A)", "  \t", ""},
      {L::Astro, "x", std::nullopt,
       "Invalid pattern: Fails to parse the pattern query: `Unsupported language 'astro': no tree-sitter grammar for "
       "it is built into this engine`"},
  };
  for (const auto& c : cases) {
    auto compiled = vorn::ast::compile_pattern(c.pattern, c.selector, AstMatchStrictness::Relaxed, SourceLanguage(c.lang));
    // An empty expected error means the pattern has to compile.
    if (*c.error) {
      ASSERT_FALSE(compiled.ok()) << c.pattern;
      EXPECT_EQ(compiled.error().message, c.error);
    } else {
      ASSERT_TRUE(compiled.ok()) << compiled.error().message;
      EXPECT_EQ(compiled->strictness, AstMatchStrictness::Relaxed);
      // root_kind must be set exactly when the selector has a character other than blanks:
      // "field_definition" sets it, while "  \t" counts as no selector.
      EXPECT_EQ(compiled->root_kind.has_value(), c.selector && std::string_view(*c.selector).find_first_not_of(" \t") != std::string_view::npos);
    }
  }
}

TEST(CompilePattern, MetaVariablesUseTheLanguageCharacter) {
  using vorn::match::MetaVar;
  auto compiled = vorn::ast::compile_pattern("$A + $B", std::nullopt, vorn::match::AstMatchStrictness::Smart, L::Python);
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  const auto* bin = compiled->root.internal();
  ASSERT_NE(bin, nullptr);
  // Operand, operator, operand: the `+` is child 1, so the variables are read from 0 and 2.
  // Checking the size first keeps those indices valid.
  ASSERT_EQ(bin->children.size(), 3u);
  EXPECT_EQ(*bin->children[0].meta_var(), (MetaVar{MetaVar::Single{"A", true}}));
  EXPECT_EQ(*bin->children[2].meta_var(), (MetaVar{MetaVar::Single{"B", true}}));
}
