#pragma once
// Token counting with the o200k_base and cl100k_base byte-pair encodings:
// the ordinary encoding of a text (special-token markers are plain text),
// counted without keeping the tokens.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::text::tokens {

enum class Vocabulary { O200kBase, Cl100kBase };

// The number of tokens of `text`. The vocabulary's table is built on first use.
base::Result<uint32_t> count(Vocabulary vocabulary, std::string_view text);
// The sum over `texts`, counted in parallel on the worker pool; the total
// saturates at UINT32_MAX instead of wrapping.
base::Result<uint32_t> count_all(Vocabulary vocabulary, const std::vector<std::string>& texts);

// The pre-tokenizer's pieces of `text` (byte ranges in order), for tests.
std::vector<std::string_view> split_pieces(Vocabulary vocabulary, std::string_view text);

// One piece's count when it is merged in chunks of about `chunk` bytes (each
// boundary placed by merging `window` bytes either side of it), and when it is
// merged whole, for tests: the two always agree.
size_t piece_count_in_chunks(Vocabulary vocabulary, std::string_view piece, size_t chunk, size_t window);
size_t piece_count_whole(Vocabulary vocabulary, std::string_view piece);

}  // namespace vorn::text::tokens
