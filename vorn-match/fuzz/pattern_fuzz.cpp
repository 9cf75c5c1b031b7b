// libFuzzer target over pattern compilation, find-all matching and replacement rendering.
// Input: byte 0 picks the language, byte 1 the strictness, then the pattern text, a NUL byte and
// the source text (the pattern doubles as the source when there is no NUL). A selector is tried
// too: the first word of the source.
// Built and run by scripts/fuzz (CTest entry vorn_match_pattern_fuzz).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-match/replace.hpp"

extern "C" {
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c(void);
}

using namespace vorn::match;

namespace {

LanguageDescriptor pick_language(uint8_t b) {
  switch (b % 6) {
    case 0: return {20, "javascript", tree_sitter_javascript(), U'$'};
    case 1: return {50, "typescript", tree_sitter_typescript(), U'$'};
    case 2: return {36, "python", tree_sitter_python(), U'\u00B5'};
    case 3: return {40, "rust", tree_sitter_rust(), U'\u00B5'};
    case 4: return {13, "go", tree_sitter_go(), U'\u00B5'};
    default: return {2, "c", tree_sitter_c(), U'\U00010000'};
  }
}

void run(const StructuralPattern& pattern, const SourceTree& tree, std::string_view tpl) {
  FindAllIter it(tree.root(), pattern);
  int budget = 200;
  while (auto m = it.next()) {
    (void)m->env.into_text_map();
    (void)render_replacement(tpl, *m);
    if (--budget == 0) break;
  }
}

void test_one(const uint8_t* data, size_t size) {
  LanguageDescriptor lang = pick_language(data[0]);
  auto strictness = static_cast<AstMatchStrictness>(data[1] % 6);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t nul = rest.find('\0');
  std::string_view pattern = rest.substr(0, nul);
  std::string_view source = nul == std::string_view::npos ? rest : rest.substr(nul + 1);

  auto tree = parse_with_grammar(source, lang);
  if (!tree.ok()) return;
  (void)has_error_node(tree->root());

  if (auto built = StructuralPattern::build(pattern, std::nullopt, lang); built.ok()) {
    built->strictness = strictness;
    run(*built, *tree, pattern);
  }
  std::string_view selector = source.substr(0, source.find_first_of(" \n\t("));
  if (!selector.empty()) {
    if (auto built = StructuralPattern::build(pattern, selector, lang); built.ok()) {
      built->strictness = strictness;
      run(*built, *tree, pattern);
    }
  }
}

}  // namespace

// The parser and the cursors a thread keeps between parses grow with the inputs; libFuzzer reads
// an input that ends with more allocations than releases as a possible leak and scans the whole
// heap for it, which made every run about twenty times slower. Giving them back after each input
// keeps that check for real leaks alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  test_one(data, size);
  release_thread_parse_state();
  return 0;
}
