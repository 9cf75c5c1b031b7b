#pragma once
// A scope engine for TextMate grammars (JSON) on Oniguruma: match,
// begin/end and begin/while rules, captures (with nested patterns),
// includes ($self, $base, #repository, other grammars), back-references in
// end patterns, \A and \G anchors, and a rule stack carried from line to line.
// Each line comes out as tokens: a start offset and the scope list in force.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text::textmate {

// Finds a grammar's JSON text by its scope name ("source.js"); empty when unknown.
using GrammarLookup = std::string_view (*)(std::string_view scope_name);

struct Token {
  uint32_t start;  // byte offset in the line
  uint32_t scopes;  // a scope list of the grammar (see Grammar::scope_at)
};

// Tests: the CPU time a line may take (a base and so much a byte) before the rest of it is left
// as one token; a negative value restores the default.
void set_line_budget_for_tests(int64_t base_ns, int64_t ns_per_byte);

class Grammar {
 public:
  // Compiles lazily: rules are built as the text first needs them.
  // Nothing when the grammar is unknown or its root is not valid JSON.
  static std::unique_ptr<Grammar> load(std::string_view scope_name, GrammarLookup lookup);
  ~Grammar();

  // Starts a new text.
  void reset();
  // Tokenizes one line (with its newline, if any), continuing the state of
  // the previous line. Tokens cover the line from offset 0 in order.
  void tokenize_line(std::string_view line, std::vector<Token>& out);

  // A scope list: its innermost scope and the list around it (kNoList at the root).
  static constexpr uint32_t kNoList = UINT32_MAX;
  struct ScopeNode {
    uint32_t parent;
    uint32_t scope;  // index into scope names
  };
  const ScopeNode& scope_list(uint32_t list) const;
  const std::string& scope_name(uint32_t scope) const;
  size_t scope_list_count() const;

  struct Impl;

 private:
  explicit Grammar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::text::textmate
