#include "vorn-match/syntax.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"
#include "vorn-match/tree_arena.hpp"

namespace vorn::match {

std::string GrammarParseError::message() const {
  switch (kind) {
    case Kind::IncompatibleLanguage:
      return "incompatible `Language` is assigned to a `Parser`.";
    case Kind::TreeUnavailable:
      return "general error when tree-sitter fails to parse.";
    case Kind::Cancelled:
      return "parsing was cancelled";
    case Kind::OutOfMemory:
      return "out of memory while parsing";
    case Kind::GrammarUnavailable:
      break;
  }
  return "Unsupported language '" + language + "': no tree-sitter grammar for it is built into this engine";
}

std::string_view SyntaxNode::kind_name() const {
  const char* type = ts_node_type(node_);
  return type ? std::string_view(type) : std::string_view();
}

bool SyntaxNode::is_comment() const { return kind_name().find("comment") != std::string_view::npos; }

std::string_view SyntaxNode::text() const {
  // tree-sitter puts node boundaries on character boundaries of the UTF-8 text it parsed, and
  // clamps them to it, so the slice is always valid text.
  std::string_view src = tree_->source();
  uint32_t start = start_byte(), end = end_byte();
  if (start > src.size()) start = static_cast<uint32_t>(src.size());
  if (end < start) end = start;
  if (end > src.size()) end = static_cast<uint32_t>(src.size());
  return src.substr(start, end - start);
}

SourceTree& SourceTree::operator=(SourceTree&& other) noexcept {
  if (this != &other) {
    if (tree_ && !in_arena_) ts_tree_delete(tree_);
    source_ = std::move(other.source_);
    tree_ = other.tree_;
    language_ = other.language_;
    in_arena_ = other.in_arena_;
    other.tree_ = nullptr;
  }
  return *this;
}

SourceTree::~SourceTree() {
  if (tree_ && !in_arena_) ts_tree_delete(tree_);
}

base::Result<SourceTree, GrammarParseError> parse_with_grammar(std::string_view text,
                                                              const LanguageDescriptor& language) {
  return parse_owned_with_grammar(std::string(text), language);
}

namespace {

struct ParseInput {
  std::string_view text;
  static const char* read(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
    auto* in = static_cast<ParseInput*>(payload);
    if (byte_index >= in->text.size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = static_cast<uint32_t>(in->text.size() - byte_index);
    return in->text.data() + byte_index;
  }
};

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct ParseLimits {
  const base::AbortToken* cancel;
  std::optional<std::chrono::nanoseconds> cpu_deadline;
  size_t arena_budget = SIZE_MAX;
};

// Asked by the parser every hundred steps or so: true stops the parse.
bool parse_should_stop(TSParseState* state) {
  const auto* limits = static_cast<const ParseLimits*>(state->payload);
  if (tree_memory_failed()) return true;
  if (limits->cancel && limits->cancel->fired() != base::AbortReason::None) return true;
  if (limits->arena_budget != SIZE_MAX && tree_arena_bytes_in_use() > limits->arena_budget) return true;
  return limits->cpu_deadline && thread_cpu_time() > *limits->cpu_deadline;
}

}  // namespace

namespace {

struct ParseRun {
  TSParser* parser;
  std::string_view text;
  const base::AbortToken* cancel;
  std::optional<std::chrono::nanoseconds> cpu_budget;
  size_t arena_budget;
  TSTree* tree = nullptr;

  static void run(void* context) {
    auto* self = static_cast<ParseRun*>(context);
    ParseInput in{self->text};
    TSInput input{&in, &ParseInput::read, TSInputEncodingUTF8, nullptr};
    ParseLimits limits{self->cancel, std::nullopt, self->arena_budget};
    if (self->cpu_budget) limits.cpu_deadline = thread_cpu_time() + *self->cpu_budget;
    TSParseOptions options{&limits, &parse_should_stop};
    self->tree = ts_parser_parse_with_options(self->parser, nullptr, input, options);
  }
};

}  // namespace

TSTree* parse_text(TSParser*& parser, std::string_view text, const base::AbortToken* cancel,
                   std::optional<std::chrono::nanoseconds> cpu_budget, size_t arena_budget) {
  if (!tree_memory_arm()) {
    ts_parser_delete(parser);
    parser = nullptr;
    return nullptr;
  }
  // The parser stops at its next check once memory has run out (parse_should_stop()).
  ParseRun run{parser, text, cancel, cpu_budget, tree_arena_active() ? arena_budget : SIZE_MAX};
  if (!tree_memory_escapable(&ParseRun::run, &run, text.size())) {
    // Given up in the middle of a step: the parser is left as it is, and what it holds with it.
    parser = nullptr;
    return nullptr;
  }
  if (tree_memory_failed()) {
    // Even a parse that got to its end is dropped, and its parser, whose pools may hold blocks
    // of the reserve.
    if (run.tree && !tree_arena_active()) ts_tree_delete(run.tree);
    ts_parser_delete(parser);
    parser = nullptr;
    return nullptr;
  }
  // A stopped parse would otherwise be resumed by the next one with this parser.
  if (!run.tree) ts_parser_reset(parser);
  return run.tree;
}

namespace {

// One parser per thread, kept between parses: it keeps its stacks and its pool of released
// subtrees, so a search over many files does not allocate them again for every file.
class ThreadParser {
 public:
  ~ThreadParser() { release(); }
  TSParser*& get() {
    if (!parser_) parser_ = ts_parser_new();
    return parser_;
  }
  void release() {
    if (parser_) ts_parser_delete(parser_);
    parser_ = nullptr;
  }

 private:
  TSParser* parser_ = nullptr;
};

thread_local ThreadParser thread_parser;

}  // namespace

base::Result<SourceTree, GrammarParseError> parse_owned_with_grammar(std::string copy,
                                                                    const LanguageDescriptor& language,
                                                                    const base::AbortToken* cancel) {
  using Kind = GrammarParseError::Kind;
  if (!language.grammar) {
    return base::err(GrammarParseError{Kind::GrammarUnavailable, std::string(language.name)});
  }
  uint32_t abi = ts_language_abi_version(language.grammar);
  if (abi < kMinAbiVersion || abi > kMaxAbiVersion) {
    return base::err(GrammarParseError{Kind::IncompatibleLanguage, {}});
  }
  // Inside an arena scope the scope's own parser is used: the thread's parser keeps pools of
  // released blocks between parses, which must not come from an arena.
  const bool in_arena = tree_arena_active();
  TSParser*& parser = in_arena ? tree_arena_parser() : thread_parser.get();
  ts_parser_reset(parser);
  if (!ts_parser_set_language(parser, language.grammar)) {
    return base::err(GrammarParseError{Kind::IncompatibleLanguage, {}});
  }
  TSTree* tree = parse_text(parser, copy, cancel);
  if (!tree && tree_memory_failed()) return base::err(GrammarParseError{Kind::OutOfMemory, {}});
  if (!tree && cancel && cancel->fired() != base::AbortReason::None) {
    return base::err(GrammarParseError{Kind::Cancelled, {}});
  }
  if (!tree) return base::err(GrammarParseError{Kind::TreeUnavailable, {}});
  return SourceTree(std::move(copy), tree, language.id, in_arena);
}

uint32_t char_column_of_offset(uint32_t offset, const SourceTree& tree) {
  std::string_view src = tree.source();
  if (offset > src.size()) offset = static_cast<uint32_t>(src.size());
  size_t newline = offset == 0 ? std::string_view::npos : src.rfind('\n', offset - 1);
  size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  // Each character whose first byte lies before `offset` (an offset inside a
  // character counts that character).
  uint32_t column = 0;
  for (size_t i = line_start; i < offset; i += base::utf8::char_len(src, i)) ++column;
  return column;
}

uint32_t ColumnCounter::column(uint32_t offset) {
  if (offset > text_.size()) offset = static_cast<uint32_t>(text_.size());
  if (!valid_ || offset < line_start_ || offset > line_end_) {
    uint32_t start = offset;
    while (start > 0 && text_[start - 1] != '\n') --start;
    const void* nl = std::memchr(text_.data() + start, '\n', text_.size() - start);
    line_start_ = start;
    line_end_ = nl ? static_cast<uint32_t>(static_cast<const char*>(nl) - text_.data())
                   : static_cast<uint32_t>(text_.size());
    marks_.assign(1, {start, 0});
    valid_ = true;
  }
  // The last mark at or before the offset (the first is the line's start).
  auto it = std::upper_bound(marks_.begin(), marks_.end(), offset,
                             [](uint32_t o, const std::pair<uint32_t, uint32_t>& m) { return o < m.first; });
  --it;
  const bool frontier = it + 1 == marks_.end();
  auto [i, column] = *it;
  // Each character once, whose first byte lies before `offset`.
  for (; i < offset; i += base::utf8::char_len(text_, i)) {
    if (frontier && i - marks_.back().first >= kMarkGap) marks_.emplace_back(i, column);
    ++column;
  }
  if (frontier && i > marks_.back().first) marks_.emplace_back(i, column);
  return column;
}

namespace {

// Creating a tree cursor allocates its stack; the matcher walks the children of every node it
// compares, so each thread keeps its released cursors for reuse.
class CursorPool {
 public:
  ~CursorPool() { clear(); }
  // Cursors made inside an arena scope live in the arena and are not kept.
  TSTreeCursor acquire(TSNode node) {
    if (free_.empty() || tree_arena_active()) return ts_tree_cursor_new(node);
    TSTreeCursor cursor = free_.back();
    free_.pop_back();
    ts_tree_cursor_reset(&cursor, node);
    return cursor;
  }
  void release(TSTreeCursor& cursor) {
    if (free_.size() < 64 && !tree_arena_active()) {
      free_.push_back(cursor);
    } else {
      ts_tree_cursor_delete(&cursor);
    }
  }
  void clear() {
    for (auto& cursor : free_) ts_tree_cursor_delete(&cursor);
    free_.clear();
    free_.shrink_to_fit();
  }

 private:
  std::vector<TSTreeCursor> free_;
};

thread_local CursorPool cursor_pool;

}  // namespace

void release_thread_parse_state() {
  thread_parser.release();
  cursor_pool.clear();
}

ChildWalk::ChildWalk(const SyntaxNode& parent)
    : tree_(&parent.tree()), cursor_(cursor_pool.acquire(parent.raw())), remaining_(parent.child_count()) {
  if (remaining_ > 0) ts_tree_cursor_goto_first_child(&cursor_);
}

ChildWalk::~ChildWalk() { cursor_pool.release(cursor_); }

std::optional<SyntaxNode> ChildWalk::next() {
  if (remaining_ == 0) return std::nullopt;
  SyntaxNode node(tree_, ts_tree_cursor_current_node(&cursor_));
  --remaining_;
  if (remaining_ > 0) ts_tree_cursor_goto_next_sibling(&cursor_);
  return node;
}

}  // namespace vorn::match
