#include "base/case_map.hpp"

#include <gtest/gtest.h>

using vorn::base::to_lower_full;
using vorn::base::to_upper_full;

TEST(CaseMap, FullMappingsMayChangeTheLength) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"Ab-9_z", "AB-9_Z", "ab-9_z"},             // ASCII only: letters change, nothing else
      {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},  // ß upper-cases to two letters
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},       // İ lower-cases to i + combining dot
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"", "", ""},
      // Malformed UTF-8 (a stray byte, a cut-off sequence) becomes U+FFFD.
      {"\xFF\xC3\xA9\xC3", "\xEF\xBF\xBD\xC3\x89\xEF\xBF\xBD", "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"},
      // Long enough that the mapped text outgrows the first guess at its size.
      {"\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F",
       "SSSSSSSSSSSSSSSSSSSS", "\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
  }
}
