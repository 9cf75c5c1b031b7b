/*
 * Supplies the language descriptors and the pattern rewriting that the tests share. Each
 * descriptor function pairs a linked grammar with the sign that language uses for meta-variables,
 * and a test hands that sign to `with_sign` before building a pattern. Test patterns can so be
 * written with `$` whatever the language.
 */
#pragma once
// The grammars the matcher is tested with, linked straight from the grammar library.
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "vorn-match/meta_var.hpp"
#include "vorn-match/syntax.hpp"

extern "C" {
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_html(void);
}

namespace testing_grammars {

using vorn::match::LanguageDescriptor;

inline LanguageDescriptor js() { return {20, "javascript", tree_sitter_javascript(), U'$'}; }
inline LanguageDescriptor ts() { return {50, "typescript", tree_sitter_typescript(), U'$'}; }
inline LanguageDescriptor py() { return {36, "python", tree_sitter_python(), U'\u00B5'}; }
inline LanguageDescriptor rs() { return {40, "rust", tree_sitter_rust(), U'\u00B5'}; }
inline LanguageDescriptor go() { return {13, "go", tree_sitter_go(), U'\u00B5'}; }
inline LanguageDescriptor c() { return {2, "c", tree_sitter_c(), U'\U00010000'}; }
inline LanguageDescriptor css() { return {8, "css", tree_sitter_css(), U'_'}; }
inline LanguageDescriptor html() { return {17, "html", tree_sitter_html(), U'z'}; }

// Writes the `$` of meta-variables with the language's own sign, as the code search does
// before it compiles a pattern.
inline std::string with_sign(std::string_view pattern, char32_t sign) {
  if (sign == U'$') return std::string(pattern);
  std::string out, s;
  vorn::base::utf8::append_utf8(s, sign);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '$') {
      size_t run = 0;
      while (i + run < pattern.size() && pattern[i + run] == '$') ++run;
      char next = i + run < pattern.size() ? pattern[i + run] : '\0';
      // A run is rewritten as a whole or not at all. With the sign `µ`, `f($A, $b)` becomes `f(µA,
      // $b)`, since a lowercase letter starts no variable; a run of exactly three is rewritten
      // whatever follows, so `$$$)` and `$$$1` both change.
      bool meta = next == '_' || (next >= 'A' && next <= 'Z') || run == 3;
      for (size_t k = 0; k < run; ++k) out += meta ? s : std::string("$");
      // The loop's own `++i` then steps past the last `$` of the run.
      i += run - 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace testing_grammars
