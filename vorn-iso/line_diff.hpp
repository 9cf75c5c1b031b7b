#pragma once
// Line diff: a minimal edit script by Myers' O(ND) algorithm in linear space,
// rendered as a unified patch.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"

namespace vorn::iso {

// Lines of both sides together past which a file's change gets no text diff, as
// a binary one does: the diff takes some seventy bytes of work a line besides
// the texts, so that this bounds it to about a gigabyte.
inline constexpr size_t kMaxDiffLines = size_t{16} << 20;

// Lines of a text, each keeping its "\n"; a last line without one is a line too.
std::vector<std::string_view> split_lines_keep(std::string_view text);

// Unified diff of old against new with the given labels and `context` lines
// around each change; empty when the texts are equal. Once `token` fires the
// search gives up and the text is empty: the caller checks the token.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_label,
                         std::string_view new_label, int context = 3, const base::AbortToken& token = {});

}  // namespace vorn::iso
