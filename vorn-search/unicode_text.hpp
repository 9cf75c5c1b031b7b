#pragma once
// The few Unicode operations file search needs: White_Space trimming and full
// lower-case mapping, with an ASCII fast path.
#include <string>
#include <string_view>

namespace vorn::engine {

bool is_unicode_white_space(char32_t c);
std::string trim_unicode_space(std::string_view text);
// Full lower-case mapping (a character may become several).
std::string to_lower_full(std::string_view text);
// Decodes one code point at `i` (advancing it); invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view text, size_t& i);

}  // namespace vorn::engine
