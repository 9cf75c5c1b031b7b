#pragma once
// The embedded TextMate grammars, by scope name.
#include <cstddef>
#include <string_view>

namespace vorn::text::highlight {

struct EmbeddedGrammar {
  std::string_view scope_name;
  const char* begin;
  const char* end;
};

extern const EmbeddedGrammar kEmbeddedGrammars[];
extern const size_t kEmbeddedGrammarCount;

}  // namespace vorn::text::highlight
