#pragma once
// Parsed sources and node handles: the thin layer over the tree-sitter runtime that the
// matcher, the pattern builder and the replacement renderer see trees through.
#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace vorn::match {

// What the engine needs to know of a language: its grammar and the character that stands for
// `$` in its code patterns. The language table fills one per language; `grammar` is null for a
// language whose grammar is not built into the engine.
struct LanguageDescriptor {
  uint8_t id = 255;
  std::string_view name;
  const TSLanguage* grammar = nullptr;
  char32_t meta_char = U'$';
};

inline constexpr uint16_t kErrorKind = 65535;
inline constexpr uint32_t kMinAbiVersion = 13;
inline constexpr uint32_t kMaxAbiVersion = 15;

struct GrammarParseError {
  enum class Kind : uint8_t { IncompatibleLanguage, TreeUnavailable, GrammarUnavailable, Cancelled, OutOfMemory };
  Kind kind;
  std::string language;  // only for GrammarUnavailable
  std::string message() const;
};

class SourceTree;

// A node and the tree that owns it; valid while that SourceTree lives.
class SyntaxNode {
 public:
  SyntaxNode() = default;
  SyntaxNode(const SourceTree* tree, TSNode node) : tree_(tree), node_(node) {}

  const SourceTree& tree() const { return *tree_; }
  TSNode raw() const { return node_; }

  uint16_t kind_id() const { return ts_node_symbol(node_); }
  std::string_view kind_name() const;
  bool is_named() const { return ts_node_is_named(node_); }
  bool is_missing() const { return ts_node_is_missing(node_); }
  bool is_error() const { return kind_id() == kErrorKind; }
  // Kind names holding "comment" anywhere: comment, line_comment, block_comment, ...
  bool is_comment() const;
  uint32_t start_byte() const { return ts_node_start_byte(node_); }
  uint32_t end_byte() const { return ts_node_end_byte(node_); }
  uint32_t start_row() const { return ts_node_start_point(node_).row; }
  uint32_t child_count() const { return ts_node_child_count(node_); }
  uint32_t named_child_count() const { return ts_node_named_child_count(node_); }
  const void* id() const { return node_.id; }
  std::string_view text() const;

  friend bool operator==(const SyntaxNode& a, const SyntaxNode& b) {
    return a.tree_ == b.tree_ && ts_node_eq(a.node_, b.node_);
  }

 private:
  const SourceTree* tree_ = nullptr;
  TSNode node_{};
};

// A parsed text: an owned copy of the text, its tree and the language it was parsed with.
class SourceTree {
 public:
  // A tree made inside a TreeArenaScope is not deleted: the scope's end frees it whole.
  SourceTree(std::string source, TSTree* tree, uint8_t language, bool in_arena = false)
      : source_(std::move(source)), tree_(tree), language_(language), in_arena_(in_arena) {}
  SourceTree(SourceTree&& other) noexcept
      : source_(std::move(other.source_)), tree_(other.tree_), language_(other.language_),
        in_arena_(other.in_arena_) {
    other.tree_ = nullptr;
  }
  SourceTree& operator=(SourceTree&& other) noexcept;
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;
  ~SourceTree();

  SyntaxNode root() const { return SyntaxNode(this, ts_tree_root_node(tree_)); }
  std::string_view source() const { return source_; }
  uint8_t language() const { return language_; }
  const TSTree* tree() const { return tree_; }

 private:
  std::string source_;
  TSTree* tree_ = nullptr;
  uint8_t language_ = 255;
  bool in_arena_ = false;
};

base::Result<SourceTree, GrammarParseError> parse_with_grammar(std::string_view text,
                                                              const LanguageDescriptor& language);
// The same, taking the text over instead of copying it. With a token, the parser gives up
// (Cancelled) as soon as the token fires, even in the middle of one long parse.
base::Result<SourceTree, GrammarParseError> parse_owned_with_grammar(std::string text,
                                                                    const LanguageDescriptor& language,
                                                                    const base::AbortToken* cancel = nullptr);
// Gives back the parser and the tree cursors the calling thread keeps between parses (they are
// made again on its next parse).
void release_thread_parse_state();

// One parse of a whole text with a parser that has its language set. With a token, the parse
// stops (null, and the parser reset) as soon as the token fires; with a budget, once the calling
// thread has spent that much processor time on it (a measure that a busy machine does not
// stretch, unlike the time on the clock). When memory runs out the parse stops as failed: null,
// tree_memory_failed() true, and the parser gone (deleted, or left as it was if it had to be
// given up in the middle of a step) with `parser` set to null. Inside a tree arena scope, the
// parse also stops (null, as when cancelled) once the scope's arena holds more than
// `arena_budget` bytes.
TSTree* parse_text(TSParser*& parser, std::string_view text, const base::AbortToken* cancel,
                   std::optional<std::chrono::nanoseconds> cpu_budget = std::nullopt,
                   size_t arena_budget = SIZE_MAX);

// Zero-based column, in characters, of a byte offset of the source.
uint32_t char_column_of_offset(uint32_t offset, const SourceTree& tree);

// Columns of many offsets of one text: the walk over a line is kept as marks every few hundred
// bytes, and each lookup on that line counts on from the nearest mark at or before it, so offsets
// asked in any order on a minified line of megabytes (the starts and the ends of nested matches)
// cost little more than one pass over it.
class ColumnCounter {
 public:
  explicit ColumnCounter(std::string_view text) : text_(text) {}
  uint32_t column(uint32_t offset);

 private:
  static constexpr uint32_t kMarkGap = 256;
  std::string_view text_;
  // The line of the last lookup: from its start to its line break (or the end of the text).
  uint32_t line_start_ = 0;
  uint32_t line_end_ = 0;
  bool valid_ = false;
  // Points of the walk over that line from its start, as (offset, column), in order; the last
  // is where the walk got to.
  std::vector<std::pair<uint32_t, uint32_t>> marks_;
};

// The children of a node in source order, anonymous tokens and missing nodes included,
// walked with one cursor.
class ChildWalk {
 public:
  explicit ChildWalk(const SyntaxNode& parent);
  ~ChildWalk();
  ChildWalk(const ChildWalk&) = delete;
  ChildWalk& operator=(const ChildWalk&) = delete;
  std::optional<SyntaxNode> next();

 private:
  const SourceTree* tree_;
  TSTreeCursor cursor_;
  uint32_t remaining_;
};

}  // namespace vorn::match
