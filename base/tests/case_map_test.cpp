#include "base/case_map.hpp"

#include <gtest/gtest.h>

using vorn::base::to_lower_full;
using vorn::base::to_upper_full;
using vorn::base::to_lower_simple;
using vorn::base::to_upper_simple;
using vorn::base::to_upper_ascii;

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
      // Bytes that are no UTF-8 (a stray byte, a cut-off sequence) are kept.
      {"\xFF\xC3\xA9\xC3", "\xFF\xC3\x89\xC3", "\xFF\xC3\xA9\xC3"},
      // Long enough that the mapped text outgrows the first guess at its size.
      {"\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F",
       "SSSSSSSSSSSSSSSSSSSS", "\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
  }
}

TEST(CaseMap, SimpleMappingsChangeOneCharacterAtATime) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},  // ß has no one-letter upper case
      {"\xC4\xB0x", "\xC4\xB0X", "ix"},                               // İ lower-cases to a plain i
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "\xEF\xAC\x81"},                // the ligature has no single mapping
      {"\xCE\xA3\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},
      {"\xFF" "a\xC3", "\xFF" "A\xC3", "\xFF" "a\xC3"},                 // bytes that are no UTF-8 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_simple(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower_simple(c.text), c.lower) << c.text;
  }
  EXPECT_EQ(to_upper_ascii("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9");
}
