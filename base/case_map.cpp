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
void map_case_into(std::string_view text, std::string& out, char from, char to, Map&& map) {
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= from && c <= to) c = static_cast<char>(c ^ 0x20);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  map(u);
  out.clear();
  u.toUTF8String(out);
}

void lower_into(std::string_view text, std::string& out) {
  map_case_into(text, out, 'A', 'Z', [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  map_case_into(text, out, 'a', 'z', [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
  return out;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

void to_lower_full_into(std::string_view text, std::string& out) { lower_into(text, out); }

}  // namespace vorn::base
