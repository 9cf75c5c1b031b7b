#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolv {

// Character classes of the bracket expressions ([:alpha:] and the rest)
// beyond ASCII, as a UTF-8 locale's wide-character classification holds
// them. ASCII members are left to the caller, which knows them already.

// The class's index, or -1 for a name that is not a class.
int wide_class_index(std::string_view name);

// Whether the code point (0x80 and above) belongs to the class.
bool in_wide_class(int index, uint32_t code_point);

// Appends the class's non-ASCII members to a PCRE2 class body as ranges
// of UTF-8 characters; nothing when the system has no UTF-8 locale.
void append_wide_class_ranges(std::string& members, std::string_view name);

// The columns a text takes on a terminal, as a UTF-8 locale's wide-character widths give
// them: 0 for text that is not UTF-8, its byte count when it holds a character that does
// not print.
size_t utf8_display_width(std::string_view text);

}  // namespace tolv
