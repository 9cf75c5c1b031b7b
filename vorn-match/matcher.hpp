#pragma once
// Matching a compiled pattern at a node, and finding every match in a tree.
#include <optional>
#include <string_view>
#include <vector>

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

// The nodes of a subtree that span some place where `anchor` (not empty) occurs in the source,
// the start first, then in pre-order: every node that can hold a leaf whose text is the anchor.
// Only the children of such nodes are looked at; no other subtree is entered.
class AnchoredWalk {
 public:
  AnchoredWalk(const SyntaxNode& start, std::string_view anchor);
  ~AnchoredWalk();
  AnchoredWalk(const AnchoredWalk&) = delete;
  AnchoredWalk& operator=(const AnchoredWalk&) = delete;
  std::optional<SyntaxNode> next();

 private:
  const SourceTree* tree_;
  TSTreeCursor cursor_;
  std::vector<uint32_t> places_;  // starts of the anchor, in order
  uint32_t length_;
  size_t next_place_ = 0;
  // For the node the cursor is in and each node above it: the end of its share of `places_`.
  std::vector<size_t> bounds_;
  enum class Step : uint8_t { Start, Enter, Scan, Leave, Done } step_ = Step::Start;
};

// The matches of a pattern in a subtree, in pre-order; matches inside matches are found too.
// With an anchor, one of the pattern's required texts (see required_texts), only the nodes
// around the places it occurs are tried: the matches are the same.
class FindAllIter {
 public:
  FindAllIter(const SyntaxNode& start, const StructuralPattern& pattern, std::string_view anchor = {});
  std::optional<StructuralMatch> next();

 private:
  std::optional<PreorderWalk> walk_;
  std::optional<AnchoredWalk> anchored_;
  const StructuralPattern& pattern_;
  // The one kind id a match can have; absent when any node may match.
  std::optional<uint16_t> root_kind_;
};

bool has_error_node(const SyntaxNode& start);

// Texts that the source must contain somewhere for the pattern to match at any node of it; an
// absent one spares walking the tree. Empty when no such text is known.
std::vector<std::string> required_texts(const StructuralPattern& pattern);
bool may_match_in(const std::vector<std::string>& texts, std::string_view source);
// Of the required texts, the one with the fewest places in `source`: the best anchor. Absent when
// one of them does not occur at all (nothing can match) or there are none (empty view).
std::optional<std::string_view> rarest_text(const std::vector<std::string>& texts, std::string_view source);

}  // namespace vorn::match
