#pragma once
// Byte and text helpers shared by the isolation backends: paths are byte
// strings, messages are UTF-8 text.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::iso {

// "<system description> (os error N)".
std::string os_error(int error);

bool valid_utf8(std::string_view bytes);
// The bytes as text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Description of the first invalid sequence, for messages:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I". Empty when valid.
std::string utf8_error_text(std::string_view bytes);

// Removes Unicode white space from both ends.
std::string trim_unicode(std::string_view text);

}  // namespace vorn::iso
