#pragma once
// Full lower-case mapping for file search, with an ASCII fast path.
#include <string>
#include <string_view>

namespace vorn::engine {

// Full lower-case mapping (a character may become several).
std::string to_lower_full(std::string_view text);
// The same into `out`, reusing its storage.
void to_lower_full_into(std::string_view text, std::string& out);

}  // namespace vorn::engine
