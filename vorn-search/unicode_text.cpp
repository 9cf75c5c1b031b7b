/*
 * Pure ASCII is lower-cased byte by byte; any other text goes through ICU as UTF-16 and back.
 */
#include "vorn-search/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vorn::engine {
namespace {

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

void to_lower_full_into(std::string_view s, std::string& out) {
  if (all_ascii(s)) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale ignores the user's language; Turkish rules would turn "I" into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  // toUTF8String appends, so old contents must go first.
  out.clear();
  u.toUTF8String(out);
}

std::string to_lower_full(std::string_view s) {
  std::string out;
  to_lower_full_into(s, out);
  return out;
}

}  // namespace vorn::engine
