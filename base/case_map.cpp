#include "base/case_map.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vorn::base {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

template <typename Map>
std::string map_case(std::string_view text, char from, char to, Map&& map) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= from && c <= to) c = static_cast<char>(c ^ 0x20);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  map(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  return map_case(text, 'a', 'z', [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, 'A', 'Z', [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

}  // namespace vorn::base
