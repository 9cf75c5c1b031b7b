#pragma once
// Matching a compiled pattern at a node, and finding every match in a tree.
#include <optional>

#include "vorn-match/pattern.hpp"

namespace vorn::match {

enum class StepOutcome : uint8_t { Matched = 0, SkipBoth = 1, SkipPattern = 2, SkipCandidate = 3, NoMatch = 4 };

struct StructuralMatch {
  SyntaxNode node;
  CaptureEnv env;
};

std::optional<StructuralMatch> match_at(const StructuralPattern& pattern, const SyntaxNode& node);
StepOutcome match_pattern_node(const PatternTreeNode& pattern, const SyntaxNode& candidate, CaptureEnv& env,
                               AstMatchStrictness strictness);
bool is_skippable_trailing(AstMatchStrictness strictness, const SyntaxNode& candidate);

// Every node of a subtree, the start first, then its descendants in pre-order (anonymous tokens
// included), over one tree cursor.
class PreorderWalk {
 public:
  explicit PreorderWalk(const SyntaxNode& start);
  ~PreorderWalk();
  PreorderWalk(const PreorderWalk&) = delete;
  PreorderWalk& operator=(const PreorderWalk&) = delete;
  std::optional<SyntaxNode> next();

 private:
  const SourceTree* tree_;
  TSTreeCursor cursor_;
  size_t depth_ = 0;  // below the start
  bool done_ = false;
};

// The matches of a pattern in a subtree, in pre-order; matches inside matches are found too.
class FindAllIter {
 public:
  FindAllIter(const SyntaxNode& start, const StructuralPattern& pattern);
  std::optional<StructuralMatch> next();

 private:
  PreorderWalk walk_;
  const StructuralPattern& pattern_;
  // The one kind id a match can have; absent when any node may match.
  std::optional<uint16_t> root_kind_;
};

bool has_error_node(const SyntaxNode& start);

// Texts that the source must contain somewhere for the pattern to match at any node of it; an
// absent one spares walking the tree. Empty when no such text is known.
std::vector<std::string> required_texts(const StructuralPattern& pattern);
bool may_match_in(const std::vector<std::string>& texts, std::string_view source);

}  // namespace vorn::match
