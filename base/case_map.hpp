#pragma once
// Full Unicode case mappings of UTF-8 text (one character may become several:
// "ß" upper-cases to "SS"), with an ASCII fast path.
#include <string>
#include <string_view>

namespace vorn::base {

std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);
// The lower-case mapping into `out`, reusing its storage.
void to_lower_full_into(std::string_view text, std::string& out);

}  // namespace vorn::base
