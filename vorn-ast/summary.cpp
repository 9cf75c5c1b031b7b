/*
 * Turns source text into kept and elided line ranges, and finds the lines of the construct that
 * starts on a given line. Both entry points resolve a language, refuse oversized text and parse
 * through ParsedCode, whose tree lives only as long as that object. For a summary, FoldCollector
 * walks the tree once and records nested foldable ranges in a SummaryFoldTree. Outer folds are
 * then opened level by level until enough lines show, and the ranges still closed are merged and
 * cut out of the text in one forward pass.
 */
#include "vorn-ast/summary.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "vorn-ast/kinds.hpp"
#include "vorn-match/tree_arena.hpp"

namespace vorn::ast {
namespace {

// Line numbers are 1-based and both ends are hidden. `children` holds indices into
// SummaryFoldTree::folds, since pointers would dangle when that vector grows.
struct SummaryFold {
  uint32_t start_line;
  uint32_t end_line;
  std::vector<uint32_t> children;
};

struct SummaryFoldTree {
  std::vector<SummaryFold> folds;
  std::vector<uint32_t> roots;

  // A parent must already have been pushed, so a fold's index is greater than its parent's. A fold
  // without a parent becomes a root, and the roots are what a summary hides at first.
  uint32_t push(std::optional<uint32_t> parent, int64_t start, int64_t end) {
    auto index = static_cast<uint32_t>(folds.size());
    folds.push_back(SummaryFold{static_cast<uint32_t>(start), static_cast<uint32_t>(end), {}});
    if (parent) folds[*parent].children.push_back(index);
    else roots.push_back(index);
    return index;
  }
};

// Time spent waiting or preempted is not counted, so a busy machine does not use up a parse budget
// measured with this.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A parsed code text; the parser and the tree go with it on every path. Both live in the
// thread's tree arena (unless the caller is inside a scope of its own already): a tree of a
// few megabytes is made of millions of small blocks, which the C library would serve far more
// slowly, and the scope's end takes all of them back at once.
class ParsedCode {
 public:
  // The body runs before the members are destroyed, so arena_ is still in force here. With an
  // arena active the tree's blocks go back when the scope ends; only without one is the tree
  // deleted by itself.
  ~ParsedCode() {
    if (tree_ && !match::tree_arena_active()) ts_tree_delete(tree_);
  }
  ParsedCode() = default;
  // A copy would leave two owners of the same tree_.
  ParsedCode(const ParsedCode&) = delete;
  ParsedCode& operator=(const ParsedCode&) = delete;

  // Fails for a grammar outside the loadable ABI versions, and for a parse that outlives its
  // time budget; no tree means none to work on (a parse past its memory bound leaves none).
  base::Status parse(SourceLanguage lang, std::string_view code) {
    // No grammar is a success without a tree, so callers must test tree() even after an ok status.
    const TSLanguage* grammar = grammar_for(lang);
    if (!grammar) return {};
    uint32_t abi = ts_language_abi_version(grammar);
    if (abi < match::kMinAbiVersion || abi > match::kMaxAbiVersion) return base::err(grammar_load_error(abi));
    // These calls run on the caller's thread: a text that some grammar's scanner handles slowly
    // (thousands of nested tags, say) must not hold it for long.
    const auto budget_ms =
        static_cast<uint32_t>(kSummaryParseBaseMs + uint64_t{kSummaryParseMsPerMiB} * code.size() / (1u << 20));
    // In bytes: 1 MiB of code may use 32 + 128 = 160 MiB. Under the ordinary build constants its
    // time budget is 2000 + 2000 = 4000 ms.
    const size_t memory_budget = kSummaryParseBaseBytes + kSummaryParseBytesPerByte * code.size();
    TSParser* parser = ts_parser_new();
    bool set = ts_parser_set_language(parser, grammar);
    const auto cpu_before = thread_cpu_time();
    // When the language could not be set, tree_ stays null, the three checks below are skipped and
    // the result is again success without a tree.
    if (set)
      tree_ = match::parse_text(parser, code, nullptr, std::chrono::milliseconds(budget_ms), memory_budget);
    if (parser) ts_parser_delete(parser);
    // Tested before the elapsed time, because an allocation failure also stops early and would
    // otherwise pass for a parse over its memory bound, which is reported as success.
    if (set && !tree_ && match::tree_memory_failed()) return base::fail("Out of memory while parsing the code");
    // Stopped before its time was up: past its memory bound.
    if (set && !tree_ && thread_cpu_time() - cpu_before < std::chrono::milliseconds(budget_ms)) return {};
    if (set && !tree_) {
      return base::fail("Parsing the code took longer than " + std::to_string(budget_ms) +
                        " ms (too large or too deeply nested for a summary)");
    }
    return {};
  }
  TSTree* tree() const { return tree_; }

 private:
  match::TreeArenaScope arena_;  // made first, so that it ends last
  TSTree* tree_ = nullptr;
};

// Lines end at "\n"; a last piece without one is a line; a final "\n" starts no line.
uint32_t count_lines(std::string_view code) {
  // "a\nb" has one newline and an open last piece, so 2; "a\n" gives 1. An empty text counts 0 and
  // is raised to 1.
  uint64_t n = static_cast<uint64_t>(std::count(code.begin(), code.end(), '\n'));
  if (!code.empty() && code.back() != '\n') ++n;
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, UINT32_MAX));
}

// The text goes back verbatim, including "\r" and a final newline, which the segments built by
// summarize_source drop. Fields not set here keep their defaults.
engine::SummaryResult passthrough(const std::string& code, uint32_t lines) {
  engine::SummaryResult r;
  r.total_lines = lines;
  if (!code.empty()) r.segments.push_back(engine::SummarySegment{"kept", 1, lines, code});
  return r;
}

// Compares spelling only, so a named node and an anonymous token with the same text both match.
bool kind_is(TSNode node, std::string_view kind) {
  const char* type = ts_node_type(node);
  return type && kind == type;
}

// Writes into the caller's fold tree through a reference, so that tree must outlive the collector.
// `comment_`, `imports_` and `blocks_` are looked up once, not per node.
class FoldCollector {
 public:
  FoldCollector(SourceLanguage lang, uint32_t min_body, uint32_t min_comment, SummaryFoldTree& tree)
      : lang_(lang),
        comment_(comment_kind(lang)),
        imports_(import_kinds(lang)),
        blocks_(foldable_block_kinds(lang)),
        min_body_(min_body),
        min_comment_(min_comment),
        tree_(tree) {}

  // One pre-order walk over every node, named and anonymous, on a cursor: a tree of any depth
  // costs no stack.
  void collect(TSNode root) {
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    // A second cursor for scanning a node's children, reused for every node, so that looking for
    // imports never moves the main walk.
    TSTreeCursor children = ts_tree_cursor_new(root);
    std::vector<std::optional<uint32_t>> parents;  // the fold for the children at each level below
    while (true) {
      TSNode node = ts_tree_cursor_current_node(&cursor);
      std::optional<uint32_t> parent = parents.empty() ? std::nullopt : parents.back();
      // visit may replace `parent` with a fold it has just made. Pushing that value on the way
      // down nests inner folds under it; a node without a fold of its own passes on the enclosing
      // one.
      bool descend = visit(node, parent, children);
      if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
        parents.push_back(parent);
        continue;
      }
      bool more = false;
      // Climbs until some ancestor has a next sibling. Each step up pops the one entry pushed on
      // the way down, and failing to climb means the walk is back at the root.
      while (true) {
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          more = true;
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cursor)) break;
        parents.pop_back();
      }
      if (!more) break;
    }
    ts_tree_cursor_delete(&children);
    ts_tree_cursor_delete(&cursor);
  }

 private:
  // Folds of one node; false for a comment, whose inside is not visited. `parent` becomes the
  // fold of the node's children.
  bool visit(TSNode node, std::optional<uint32_t>& parent, TSTreeCursor& children) {
    const int64_t s = int64_t{ts_node_start_point(node).row} + 1;
    const int64_t e = int64_t{ts_node_end_point(node).row} + 1;
    const int64_t span = e < s ? 1 : e - s + 1;
    const char* type = ts_node_type(node);
    std::string_view kind = type ? type : "";
    if (comment_ && kind == *comment_) {
      if (span >= min_comment_ && s + 2 <= e - 1) tree_.push(parent, s + 2, e - 1);
      return false;
    }
    if (span >= min_body_ && s + 1 <= e - 1 && std::find(blocks_.begin(), blocks_.end(), kind) != blocks_.end()) {
      parent = tree_.push(parent, s + 1, e - 1);
    }
    // Runs after the block test, so imports inside a folded block become children of that block's
    // fold.
    if (!imports_.empty() && ts_node_child_count(node) > 0) fold_import_runs(node, parent, children);
    return true;
  }

  bool is_import(TSNode node) const {
    for (std::string_view k : imports_) {
      if (kind_is(node, k)) return true;
    }
    return false;
  }

  // A run is a series of neighbouring children of import kinds; any other child between them, a
  // comment included, ends it.
  void fold_import_runs(TSNode node, std::optional<uint32_t> parent, TSTreeCursor& cursor) {
    ts_tree_cursor_reset(&cursor, node);
    if (!ts_tree_cursor_goto_first_child(&cursor)) return;
    TSNode first{}, last{};
    uint32_t run = 0;
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (is_import(child)) {
        if (run == 0) first = child;
        last = child;
        ++run;
      } else {
        // Also called with an empty run, where first and last are still null nodes; the count test
        // in fold_import_run returns before touching them.
        fold_import_run(first, last, run, parent);
        run = 0;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
    // Closes a run that reaches the last child, which no following sibling would end.
    fold_import_run(first, last, run, parent);
  }

  void fold_import_run(TSNode first, TSNode last, uint32_t run, std::optional<uint32_t> parent) {
    if (run < 2) return;
    int64_t span = (int64_t{ts_node_end_point(last).row} + 1) - (int64_t{ts_node_start_point(first).row} + 1) + 1;
    if (span < 1) span = 1;
    if (span < min_body_) return;
    TSPoint first_end = ts_node_end_point(first);
    // A node that includes its newline ends at column 0 of the next row. With an end at row 1,
    // column 0, the last line is 1, not 2.
    int64_t f = first_end.column == 0 && first_end.row != 0 ? int64_t{first_end.row} : int64_t{first_end.row} + 1;
    int64_t l = int64_t{ts_node_start_point(last).row} + 1;
    if (f + 1 <= l - 1) tree_.push(parent, f + 1, l - 1);
  }

  SourceLanguage lang_;
  std::optional<std::string_view> comment_;
  const std::vector<std::string_view>& imports_;
  const std::vector<std::string_view>& blocks_;
  // Signed and wide like the spans they are compared with, which avoids mixing signed and unsigned
  // values.
  int64_t min_body_;
  int64_t min_comment_;
  SummaryFoldTree& tree_;
};

uint64_t fold_size(const SummaryFold& f) { return f.end_line < f.start_line ? 1 : uint64_t{f.end_line} - f.start_line + 1; }

}  // namespace

std::optional<SourceLanguage> language_of_code(const std::optional<std::string>& lang,
                                               const std::optional<std::string>& path) {
  // A name that is given but unknown yields no language, even when the path has a known extension.
  if (lang && !base::utf8::trim_white_space(*lang).empty()) return SourceLanguage::from_name(*lang);
  if (path) {
    std::string_view p = base::utf8::trim_white_space(*path);
    if (!p.empty()) return SourceLanguage::from_path(p);
  }
  return std::nullopt;
}

base::Status check_code_size(std::string_view code) {
  if (code.size() <= kMaxSummaryCodeBytes) return {};
  return base::fail("Code is too large: " + std::to_string(code.size()) + " bytes, more than the " +
                    std::to_string(kMaxSummaryCodeBytes) + " bytes a summary or block lookup accepts");
}

base::Result<engine::SummaryResult> summarize_source(const engine::SummaryOptions& options) {
  const std::string& code = options.code;
  if (code.empty()) return engine::SummaryResult{};
  if (auto st = check_code_size(code); !st) return base::err(std::move(st).error());
  const uint32_t total = count_lines(code);
  auto lang = language_of_code(options.lang, options.path);
  if (!lang) return passthrough(code, total);

  ParsedCode parsed;
  if (auto st = parsed.parse(*lang, code); !st) return base::err(std::move(st).error());
  if (!parsed.tree()) return passthrough(code, total);
  TSNode root = ts_tree_root_node(parsed.tree());
  if (ts_node_has_error(root)) return passthrough(code, total);

  // The comment floor of 4 is the shortest span with a line left to hide after keeping three. For
  // bodies, a span of 2 passes the threshold but makes no fold, as the range test in visit finds
  // nothing inside.
  const uint32_t min_body = options.min_body_lines ? std::max<uint32_t>(*options.min_body_lines, 2) : 4;
  const uint32_t min_comment = options.min_comment_lines ? std::max<uint32_t>(*options.min_comment_lines, 4) : 6;
  const uint64_t until = options.unfold_until_lines.value_or(0);
  // Without an explicit limit, unfolding may overshoot to twice the target: 50 allows 100. From
  // 2^31 on, doubling would leave the 32-bit range, so the limit stops at its maximum.
  const uint64_t limit = options.unfold_limit_lines ? uint64_t{*options.unfold_limit_lines}
                         : until >= 2147483648u         ? uint64_t{UINT32_MAX}
                                                        : 2 * until;

  SummaryFoldTree folds;
  FoldCollector(*lang, min_body, min_comment, folds).collect(root);

  std::vector<bool> elided(folds.folds.size(), false);
  for (uint32_t r : folds.roots) elided[r] = true;
  if (until > 0 && !folds.roots.empty()) {
    uint64_t hidden = 0;
    for (uint32_t r : folds.roots) hidden += fold_size(folds.folds[r]);
    // The ranges of sibling folds can overlap and be counted twice; the test keeps the unsigned
    // subtraction from wrapping.
    uint64_t visible = hidden > total ? 0 : total - hidden;
    std::deque<uint32_t> queue(folds.roots.begin(), folds.roots.end());
    // Breadth first, so outer folds open before inner ones. With 100 lines, one root of 80 and
    // children of 30 and 20, 20 lines show at first; opening the root adds 80 - 50 = 30, making
    // 50.
    while (visible < until && !queue.empty()) {
      uint32_t f = queue.front();
      queue.pop_front();
      if (!elided[f]) continue;
      uint64_t inner = 0;
      for (uint32_t c : folds.folds[f].children) inner += fold_size(folds.folds[c]);
      uint64_t size = fold_size(folds.folds[f]);
      visible += size > inner ? size - inner : 0;
      // The fold that would pass the limit stays closed, and so does everything still queued.
      if (visible > limit) break;
      // The opened fold is replaced by its children, so a fold is marked only once all its
      // ancestors are open.
      elided[f] = false;
      for (uint32_t c : folds.folds[f].children) {
        elided[c] = true;
        queue.push_back(c);
      }
    }
  }

  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (size_t i = 0; i < folds.folds.size(); ++i) {
    if (!elided[i]) continue;
    const SummaryFold& f = folds.folds[i];
    if (f.start_line > f.end_line || f.start_line > total) continue;
    ranges.emplace_back(f.start_line, std::min(f.end_line, total));
  }
  // Folds are stored in the order of the walk; merging needs them by start line.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : ranges) {
    // Touching ranges join too: 2-4 and 5-7 become 2-7. The sum is widened so that the + 1 cannot
    // wrap.
    if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().second} + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }

  engine::SummaryResult result;
  result.parsed = true;
  result.elided = !merged.empty();
  result.total_lines = total;
  result.language = std::string(lang->name());
  std::string_view rest = code;
  size_t next_range = 0;
  bool running_elided = false;
  uint32_t running_start = 1;
  std::string kept_text;
  bool kept_any = false;
  // Must run before running_elided and running_start change, since it describes the run that is
  // ending. The clear gives the moved-from string a known state again.
  auto close = [&](uint32_t end_line) {
    engine::SummarySegment seg{running_elided ? "elided" : "kept", running_start, end_line, std::nullopt};
    if (!running_elided) seg.text = std::move(kept_text);
    result.segments.push_back(std::move(seg));
    kept_text.clear();
    kept_any = false;
  };
  for (uint32_t line = 1; line <= total; ++line) {
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    // Only a "\r" directly before a newline is dropped; one at the very end of the text stays.
    if (nl != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (next_range < merged.size() && merged[next_range].second < line) ++next_range;
    bool is_elided = next_range < merged.size() && merged[next_range].first <= line;
    if (line == 1) {
      running_elided = is_elided;
    } else if (is_elided != running_elided) {
      close(line - 1);
      running_elided = is_elided;
      running_start = line;
    }
    if (!is_elided) {
      // A flag instead of testing for empty text, because the first kept line may be blank: "" and
      // then "x" must give "\nx".
      if (kept_any) kept_text += '\n';
      kept_text += text;
      kept_any = true;
    }
  }
  close(total);
  return result;
}

base::Result<std::optional<engine::BlockRange>> find_block_range(const engine::BlockRangeOptions& options) {
  using None = std::optional<engine::BlockRange>;
  const std::string& code = options.code;
  if (options.line == 0 || code.empty()) return None();
  auto lang = language_of_code(options.lang, options.path);
  if (!lang) return None();

  // The line-th piece of the text split at "\n".
  size_t start = 0;
  for (uint32_t i = 1; i < options.line; ++i) {
    size_t nl = code.find('\n', start);
    // The text has fewer lines than asked for. The empty piece after a final newline gets through
    // here and is turned away as blank below.
    if (nl == std::string::npos) return None();
    start = nl + 1;
  }
  size_t end = code.find('\n', start);
  std::string_view piece = std::string_view(code).substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A byte offset, which is the unit of tree-sitter's columns.
  size_t column = piece.find_first_not_of(" \t");
  if (column == std::string_view::npos) return None();

  if (auto st = check_code_size(code); !st) return base::err(std::move(st).error());
  ParsedCode parsed;
  if (auto st = parsed.parse(*lang, code); !st) return base::err(std::move(st).error());
  if (!parsed.tree()) return None();
  const uint32_t row = options.line - 1;
  TSNode root = ts_tree_root_node(parsed.tree());
  TSPoint p{row, static_cast<uint32_t>(column)};
  TSNode node = ts_node_descendant_for_point_range(root, p, p);
  // A node that began on an earlier row means the line only continues something.
  if (ts_node_is_null(node) || ts_node_start_point(node).row != row) return None();
  // The outermost node below the root that starts on the line and holds the point. Starts only
  // grow going down, so it is the first such node on the way from the root: found by descending,
  // which costs the depth once, where climbing parent by parent costs it at every step.
  if (!ts_node_eq(node, root)) {
    TSNode at = root;
    while (!ts_node_eq(at, node)) {
      TSNode child = ts_node_child_with_descendant(at, node);
      if (ts_node_is_null(child)) break;
      if (ts_node_start_point(child).row == row) {
        node = child;
        break;
      }
      at = child;
    }
  }
  // Only the chosen node has to be free of errors; unlike in summarize_source, broken code
  // elsewhere does not matter.
  if (ts_node_has_error(node)) return None();
  TSPoint s = ts_node_start_point(node), e = ts_node_end_point(node);
  uint32_t end_line = e.column == 0 && e.row != 0 ? e.row : e.row + 1;
  return None(engine::BlockRange{s.row + 1, end_line});
}

}  // namespace vorn::ast
