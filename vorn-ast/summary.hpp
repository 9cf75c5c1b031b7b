#pragma once
// Folded views of source code, and the lines of the construct that begins on a line.
#include <optional>

#include "base/result.hpp"
#include "vorn-ast/language.hpp"
#include "vorn-ast/records.hpp"

namespace vorn::ast {

// A syntax tree takes tens of times its text's size, and these calls run on the caller's
// thread: larger texts are refused, and a parse that runs past the budget gives up.
inline constexpr size_t kMaxSummaryCodeBytes = size_t{4} << 20;
// The parse budget, in processor time of the calling thread: a base for any text plus a share
// for each MiB, well above what a grammar needs for ordinary code of that size.
// A build under the address sanitizer runs several times slower, and its budget grows with it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr uint32_t kSummaryBuildSlowdown = 5;
#else
inline constexpr uint32_t kSummaryBuildSlowdown = 1;
#endif
inline constexpr uint32_t kSummaryParseBaseMs = 2000 * kSummaryBuildSlowdown;
inline constexpr uint32_t kSummaryParseMsPerMiB = 2000 * kSummaryBuildSlowdown;
// The parse's memory (its tree and stacks): a base for any text plus this many times the text's
// size, well above what ordinary code takes (a few tens of times its size). Code that takes
// more (thousands of unclosed brackets, say, where every one is held open) is left unparsed.
inline constexpr size_t kSummaryParseBaseBytes = size_t{32} << 20;
inline constexpr size_t kSummaryParseBytesPerByte = 128;

// Long bodies, comments and import runs become elided line ranges; unknown languages and code
// that does not parse cleanly (or within its memory bound) come back whole as one kept segment. Fails only for a grammar of
// an ABI version this engine cannot load.
base::Result<engine::SummaryResult> summarize_source(const engine::SummaryOptions& options);

// None when no construct starts on the line (or the language or the parse does not allow an
// answer). Fails only like summarize_source.
base::Result<std::optional<engine::BlockRange>> find_block_range(const engine::BlockRangeOptions& options);

// The language of a code text: a non-blank `lang` decides alone; otherwise a non-blank `path`.
std::optional<SourceLanguage> language_of_code(const std::optional<std::string>& lang,
                                               const std::optional<std::string>& path);

}  // namespace vorn::ast
