/*
 * Turns pattern text into a tree of meta-variables, leaves and inner nodes that owns its strings,
 * so the parsed tree can go once the build returns. A build parses the text, picks a start node by
 * selector or by stepping down through single-child wrappers, measures the depth below it and only
 * then converts. Conversion is a mutual recursion between a node and its child list, which is why
 * the depth check has to come first.
 */
#include "vorn-match/pattern.hpp"

namespace vorn::match {

PatternTreeNode convert_to_pattern_node(const SyntaxNode& node, char32_t meta_char) {
  std::string_view text = node.text();
  // The whole text is tried before the children are looked at, so a node that wraps nothing but a
  // meta-variable becomes that meta-variable and its inner structure is dropped.
  if (auto var = parse_meta_var(text, meta_char)) return PatternTreeNode{std::move(*var)};
  uint32_t count = node.child_count();
  if (count > 0) {
    TSTreeCursor cursor = ts_tree_cursor_new(node.raw());
    ts_tree_cursor_goto_first_child(&cursor);
    // The cursor is passed by value but both copies share one heap stack. collect_pattern_children
    // deletes it, so it must not be deleted here as well.
    return PatternTreeNode{PatternTreeNode::Internal{
        node.kind_id(), collect_pattern_children(node.tree(), cursor, count, meta_char)}};
  }
  return PatternTreeNode{PatternTreeNode::Terminal{std::string(text), node.is_named(), node.kind_id()}};
}

std::vector<PatternTreeNode> collect_pattern_children(const SourceTree& tree, TSTreeCursor cursor,
                                                      uint32_t count, char32_t meta_char) {
  std::vector<PatternTreeNode> children;
  for (; count > 0; --count) {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    ts_tree_cursor_goto_next_sibling(&cursor);
    // Missing nodes are zero-width tokens that tree-sitter inserts to recover from an error, so
    // they stand for nothing written in the pattern. The cursor has already moved on.
    if (ts_node_is_missing(child)) continue;
    children.push_back(convert_to_pattern_node(SyntaxNode(&tree, child), meta_char));
  }
  ts_tree_cursor_delete(&cursor);
  return children;
}

// A second child is disregarded when it is missing or its type name is empty. Counts of 0 and 3
// fail.
bool has_single_root(const SyntaxNode& node) {
  uint32_t count = node.child_count();
  if (count == 1) return true;
  if (count != 2) return false;
  TSNode second = ts_node_child(node.raw(), 1);
  if (ts_node_is_missing(second)) return true;
  const char* type = ts_node_type(second);
  return type == nullptr || *type == '\0';
}

std::optional<SelectorMatch> find_selector_node(uint16_t kind, const SyntaxNode& start) {
  TSTreeCursor cursor = ts_tree_cursor_new(start.raw());
  const void* start_id = start.raw().id;
  bool running = true;
  std::optional<SelectorMatch> found;
  while (true) {
    TSNode candidate = ts_tree_cursor_current_node(&cursor);
    // Step to the next node in pre-order before testing, never leaving the start's subtree.
    if (!ts_tree_cursor_goto_first_child(&cursor)) {
      while (true) {
        if (ts_tree_cursor_current_node(&cursor).id == start_id) {
          // Back at the start, so the candidate was the last node of the subtree; it is still
          // tested below before the loop ends.
          running = false;
          break;
        }
        if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
        if (!ts_tree_cursor_goto_parent(&cursor)) {
          running = false;
          break;
        }
      }
    }
    if (ts_node_symbol(candidate) == kind) {
      found = SelectorMatch{SyntaxNode(&start.tree(), candidate), CaptureEnv()};
      break;
    }
    if (!running) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

namespace {

// Walks with a cursor instead of recursing, so the check itself cannot run out of stack. With
// limit 1 a child passes, while a grandchild makes depth 2 and returns true.
bool deeper_than(const SyntaxNode& node, uint32_t limit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node.raw());
  uint32_t depth = 0;
  bool deep = false;
  while (true) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      if (++depth > limit) {
        deep = true;
        break;
      }
      continue;
    }
    while (depth > 0 && !ts_tree_cursor_goto_next_sibling(&cursor)) {
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (depth == 0) break;
  }
  ts_tree_cursor_delete(&cursor);
  return deep;
}

}  // namespace

base::Result<StructuralPattern, PatternError> StructuralPattern::build(std::string_view text,
                                                                       std::optional<std::string_view> selector,
                                                                       const LanguageDescriptor& language) {
  using Kind = PatternError::Kind;
  auto parsed = parse_with_grammar(text, language);
  // Syntax errors in the pattern do not end up here, as tree-sitter still returns a tree for them.
  if (!parsed) return base::err(PatternError{Kind::ParseFailed, parsed.error().message(), {}});
  const SourceTree& tree = *parsed;
  SyntaxNode root = tree.root();

  if (selector) {
    TSSymbol kind = ts_language_symbol_for_name(language.grammar, selector->data(),
                                                static_cast<uint32_t>(selector->size()), true);
    if (kind == 0) return base::err(PatternError{Kind::InvalidKind, std::string(*selector), {}});
    auto found = find_selector_node(kind, root);
    if (!found) {
      return base::err(PatternError{Kind::SelectorNotFound, std::string(text), std::string(*selector)});
    }
    if (deeper_than(found->node, kMaxPatternDepth)) {
      return base::err(PatternError{Kind::TooDeep, std::string(text), {}});
    }
    return StructuralPattern{convert_to_pattern_node(found->node, language.meta_char), found->node.kind_id(),
                             AstMatchStrictness::Smart};
  }

  // Tested before has_single_root, which also fails on zero children and would report an empty
  // pattern as MultipleRoots.
  if (root.child_count() == 0) return base::err(PatternError{Kind::NoRoot, std::string(text), {}});
  if (!has_single_root(root)) return base::err(PatternError{Kind::MultipleRoots, std::string(text), {}});
  SyntaxNode node = root;
  while (has_single_root(node)) node = SyntaxNode(&tree, ts_node_child(node.raw(), 0));
  if (deeper_than(node, kMaxPatternDepth)) return base::err(PatternError{Kind::TooDeep, std::string(text), {}});
  return StructuralPattern{convert_to_pattern_node(node, language.meta_char), std::nullopt,
                           AstMatchStrictness::Smart};
}

}  // namespace vorn::match
