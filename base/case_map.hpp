#pragma once
// Full Unicode case mappings of UTF-8 text (one character may become several:
// "ß" upper-cases to "SS"), with an ASCII fast path.
#include <string>
#include <string_view>

namespace vorn::base {

// Bytes that are not UTF-8 are kept as they are.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);
// The lower-case mapping into `out`, reusing its storage.
void to_lower_full_into(std::string_view text, std::string& out);
// Each character by its one-character mapping ("ß" stays "ß"), as a
// shell's case changes do; bytes that are not UTF-8 are kept.
std::string to_upper_simple(std::string_view text);
std::string to_lower_simple(std::string_view text);
// Only the ASCII letters change (the C locale's mappings).
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

}  // namespace vorn::base
