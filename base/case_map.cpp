#include "base/case_map.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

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
  // Valid runs are mapped; a byte that is no UTF-8 stays as it is rather
  // than turning into a replacement character.
  out.clear();
  while (!text.empty()) {
    size_t run = utf8::valid_up_to(text);
    if (run > 0) {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(run)));
      map(u);
      u.toUTF8String(out);
    }
    if (run >= text.size()) break;
    auto bad = utf8::validate(text.substr(run));
    size_t skip = bad && bad->error_len ? *bad->error_len : text.size() - run;
    out.append(text.substr(run, skip));
    text.remove_prefix(run + skip);
  }
}

std::string map_ascii(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out)
    if (c >= from && c <= to) c = static_cast<char>(c ^ 0x20);
  return out;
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

namespace {

std::string map_simple(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto d = utf8::decode_at(text, i);
    if (!d.valid()) {
      out += text[i++];
      continue;
    }
    UChar32 c = upper ? u_toupper(static_cast<UChar32>(d.cp)) : u_tolower(static_cast<UChar32>(d.cp));
    utf8::append_utf8(out, static_cast<char32_t>(c));
    i += d.len;
  }
  return out;
}

}  // namespace

std::string to_upper_simple(std::string_view text) {
  return is_ascii(text) ? map_ascii(text, 'a', 'z') : map_simple(text, true);
}

std::string to_lower_simple(std::string_view text) {
  return is_ascii(text) ? map_ascii(text, 'A', 'Z') : map_simple(text, false);
}

std::string to_upper_ascii(std::string_view text) { return map_ascii(text, 'a', 'z'); }

std::string to_lower_ascii(std::string_view text) { return map_ascii(text, 'A', 'Z'); }

}  // namespace vorn::base
