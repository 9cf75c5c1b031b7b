#pragma once
// Text of a tool's error output, for messages.
#include <string>
#include <string_view>

namespace vorn::iso {

// The bytes as text (invalid sequences replaced) without Unicode white space
// at either end.
std::string trim_unicode(std::string_view text);

}  // namespace vorn::iso
