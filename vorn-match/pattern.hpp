#pragma once
// Compiled code patterns: the pattern tree and its construction from pattern text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "vorn-match/meta_var.hpp"
#include "vorn-match/syntax.hpp"

namespace vorn::match {

enum class AstMatchStrictness : uint8_t { Cst = 0, Smart = 1, Ast = 2, Relaxed = 3, Signature = 4, Template = 5 };

// One node of a compiled pattern. It owns all its texts and children and keeps no reference to
// the parsed pattern.
struct PatternTreeNode {
  struct Terminal {
    std::string text;
    bool is_named;
    uint16_t kind_id;
  };
  struct Internal {
    uint16_t kind_id;
    std::vector<PatternTreeNode> children;
  };
  std::variant<MetaVar, Terminal, Internal> value;

  const MetaVar* meta_var() const { return std::get_if<MetaVar>(&value); }
  const Terminal* terminal() const { return std::get_if<Terminal>(&value); }
  const Internal* internal() const { return std::get_if<Internal>(&value); }
};

using PatternCompileError = PatternError;

// Conversion and matching recurse once per level of a pattern; deeper patterns are refused so
// that no pattern can exhaust a thread's stack.
inline constexpr uint32_t kMaxPatternDepth = 1024;

struct StructuralPattern {
  PatternTreeNode root;
  std::optional<uint16_t> root_kind;
  AstMatchStrictness strictness = AstMatchStrictness::Smart;

  // `text` already carries the language's meta-variable character; `selector`, when given, is a
  // trimmed, non-empty kind name whose first node in the parsed text becomes the pattern.
  static base::Result<StructuralPattern, PatternError> build(std::string_view text,
                                                             std::optional<std::string_view> selector,
                                                             const LanguageDescriptor& language);
};

PatternTreeNode convert_to_pattern_node(const SyntaxNode& node, char32_t meta_char);
std::vector<PatternTreeNode> collect_pattern_children(const SourceTree& tree, TSTreeCursor cursor,
                                                      uint32_t count, char32_t meta_char);
bool has_single_root(const SyntaxNode& node);

struct SelectorMatch {
  SyntaxNode node;
  CaptureEnv env;
};
// First node, in pre-order from `start`, whose kind id is `kind`.
std::optional<SelectorMatch> find_selector_node(uint16_t kind, const SyntaxNode& start);

}  // namespace vorn::match
