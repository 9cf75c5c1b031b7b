#pragma once
// Text of other encodings written out as UTF-8, for strings the host hands
// over as Latin-1 bytes or UTF-16 units.
#include <cstddef>
#include <string_view>

namespace vorn::base::utf8 {

// Each writes into `out` and returns how many bytes it wrote. Latin-1, each
// byte one code point, takes at most twice its size; UTF-16 at most three
// times its units, a surrogate without its other half becoming U+FFFD.
size_t latin1_to_utf8(std::string_view latin1, char* out);
size_t utf16_to_utf8(std::u16string_view units, char* out);
// Valid UTF-8 as UTF-16 units, at most one unit a byte; returns how many units it wrote.
size_t utf8_to_utf16(std::string_view valid, char16_t* out);

}  // namespace vorn::base::utf8
