#pragma once
// Structural search and rewrite over files: the work of the astGrep and astEdit exports.
#include <string_view>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-ast/records.hpp"
#include "vorn-search/fs_cache.hpp"

namespace vorn::ast {

// Files larger than this are reported instead of read: a syntax tree takes many times the
// text's size.
inline constexpr uint64_t kMaxSourceBytes = uint64_t{64} << 20;
// Code with hardly a line break in its first kilobytes (minified) has a node every few bytes:
// its tree takes over a hundred times its text (a 60 MB file's some 7 GB). Such files are read
// up to this size, a tree of about 2 GB; a larger one is reported as a file too large.
inline constexpr uint64_t kMaxDenseSourceBytes = uint64_t{16} << 20;
// The parts (template fragments and captures) that the replacement texts of one astEdit call
// may hold in all: a million parts keep a few tens of megabytes.
inline constexpr uint64_t kMaxReplacementParts = uint64_t{1} << 20;

// `options.limit` and `options.offset` are already resolved. Only the first offset + limit
// matches in result order are kept while the files are searched; the rest are only counted.
base::Result<engine::AstFindResult> run_ast_grep(const engine::AstFindOptions& options, const base::AbortToken& token,
                                                 search::FsScanCache& cache = search::FsScanCache::global());

// Files are written only after every file was processed, each one atomically (a new file renamed
// over it) and only while its content is still the one the edits were computed from.
base::Result<engine::AstReplaceResult> run_ast_edit(const engine::AstReplaceOptions& options,
                                                    const base::AbortToken& token,
                                                    search::FsScanCache& cache = search::FsScanCache::global());

}  // namespace vorn::ast
