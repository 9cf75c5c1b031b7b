#pragma once
// Applying replacements to a text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::ast {

struct TextEdit {
  uint32_t position = 0;       // byte offset into the text as read
  uint32_t deleted_length = 0;  // bytes
  std::string inserted;
};

// The text with every edit applied. Edits are ordered by position (ties keep their order);
// one that starts inside an earlier one fails with the overlap message, and all are applied from
// the last to the first, so no position needs adjusting.
// Orders the edits as apply_text_edits does and fails the same way when two overlap.
base::Status order_text_edits(std::vector<TextEdit>& edits);

base::Result<std::string> apply_text_edits(std::string_view source, std::vector<TextEdit> edits);

}  // namespace vorn::ast
