#pragma once
// Lowercase hexadecimal numbers in the kernel's text files (/proc): read in
// place, without allocation, so that a child between fork and exec may use it.
#include <cstdint>

#include "base/ascii.hpp"

namespace vorn::base {

// Reads up to sixteen lowercase hex digits from `at`, which is left on the
// first character that is not one; `digits` (when given) counts those read.
inline uint64_t read_hex(const char*& at, const char* end, int* digits = nullptr) {
  uint64_t value = 0;
  int n = 0;
  for (; at < end && n < 16; ++at, ++n) {
    const char c = *at;
    const int d = lower_hex_digit_value(c);
    if (d < 0) break;
    value = value << 4 | static_cast<unsigned>(d);
  }
  if (digits) *digits = n;
  return value;
}

}  // namespace vorn::base
