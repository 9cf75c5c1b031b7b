#pragma once
// Option and result records of code search, code summaries and block lookup.
#include "base/records.hpp"

namespace vorn::engine {

enum class AstMatchStrictness : uint8_t { Cst = 0, Smart = 1, Ast = 2, Relaxed = 3, Signature = 4, Template = 5 };

struct AstFindOptions {
  std::optional<StringList> patterns;
  std::optional<std::string> lang;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::optional<std::string> selector;
  std::optional<AstMatchStrictness> strictness;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;
  std::optional<bool> include_meta;
  std::optional<uint32_t> context;
  std::optional<JsSignal> signal;
  std::optional<uint32_t> timeout_ms;
};

struct AstReplaceOptions {
  std::optional<StringMap> rewrites;
  std::optional<std::string> lang;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::optional<std::string> selector;
  std::optional<AstMatchStrictness> strictness;
  std::optional<bool> dry_run;
  std::optional<uint32_t> max_replacements;
  std::optional<uint32_t> max_files;
  std::optional<bool> fail_on_parse_error;
  std::optional<JsSignal> signal;
  std::optional<uint32_t> timeout_ms;
};

struct SummaryOptions {
  std::string code;
  std::optional<std::string> lang;
  std::optional<std::string> path;
  std::optional<uint32_t> min_body_lines;
  std::optional<uint32_t> min_comment_lines;
  std::optional<uint32_t> unfold_until_lines;
  std::optional<uint32_t> unfold_limit_lines;
};

struct BlockRangeOptions {
  std::string code;
  std::optional<std::string> lang;
  std::optional<std::string> path;
  uint32_t line = 0;
};

struct AstMatch {
  std::string path;
  std::string text;
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
  // Written one property at a time in map order.
  std::optional<std::map<std::string, std::string>> meta_variables;
};

// The matches of a search as runs, one per file, in result order: each file's matches stay
// where its search put them, so that a result of many matches is never copied into one block
// (which would hold a second copy of all of them at once).
struct AstMatchList {
  using value_type = AstMatch;
  std::vector<std::vector<AstMatch>> runs;

  size_t size() const {
    size_t n = 0;
    for (const auto& r : runs) n += r.size();
    return n;
  }
};

struct AstFindResult {
  AstMatchList matches;
  uint32_t total_matches = 0;
  uint32_t files_with_matches = 0;
  uint32_t files_searched = 0;
  bool limit_reached = false;
  std::optional<StringList> parse_errors;
};

struct AstReplaceChange {
  std::string path;
  PieceText before;  // the matched bytes of the file's text
  PieceText after;   // the rendered replacement
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t deleted_length = 0;
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
};

struct AstReplaceFileChange {
  std::string path;
  uint32_t count = 0;
};

struct AstReplaceResult {
  std::vector<AstReplaceChange> changes;
  std::vector<AstReplaceFileChange> file_changes;
  uint32_t total_replacements = 0;
  uint32_t files_touched = 0;
  uint32_t files_searched = 0;
  bool applied = false;
  bool limit_reached = false;
  std::optional<StringList> parse_errors;
};

struct SummarySegment {
  std::string kind;  // "kept" or "elided"
  uint32_t start_line = 0;
  uint32_t end_line = 0;
  std::optional<std::string> text;
};

struct SummaryResult {
  bool parsed = false;
  bool elided = false;
  uint32_t total_lines = 0;
  std::vector<SummarySegment> segments;
  std::optional<std::string> language;
};

struct BlockRange {
  uint32_t start_line = 0;
  uint32_t end_line = 0;
};

}  // namespace vorn::engine
