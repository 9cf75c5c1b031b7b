/*
 * Collects the non-ASCII members of named character classes by asking the system's locale about
 * one code point after another, and keeps them as sorted, separate ranges. A name is first turned
 * into an index, which selects both the once flag and the range table; the table is filled on
 * first use and only read after that. Membership tests search the ranges and pattern building
 * writes them out. Width measurement shares only the locale.
 */
#include "tolv-core/wide_classes.hpp"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace tolv {
namespace {

constexpr std::array<std::string_view, 14> kClassNames = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                                     "lower", "print", "punct", "space", "upper", "word",  "xdigit"};

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Read once per process from the system's C.UTF-8 locale, without making it
// the process's locale. UTF-8 locales share their classification, so the
// interpreter's own UTF-8 locale sees the same members.
locale_t utf8_locale() {
  // A failed search is kept too: the names are tried once, and the null result stays for the life
  // of the process.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    return static_cast<locale_t>(0);
  }();
  return loc;
}

Ranges read_ranges(std::string_view name) {
  Ranges out;
  locale_t loc = utf8_locale();
  // "ascii" holds nothing more; "word" is alnum and the underscore.
  if (!loc || name == "ascii") return out;
  // The underscore is ASCII, so above 0x80 "word" and "alnum" have the same members.
  std::string wname(name == "word" ? "alnum" : name);
  wctype_t type = ::wctype_l(wname.c_str(), loc);
  if (!type) return out;
  for (uint32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;  // surrogates are not characters
    if (!::iswctype_l(static_cast<wint_t>(c), type, loc)) continue;
    // Extends the last range when c follows it directly: 0xC0, 0xC1, 0xC2, 0xD8 become (0xC0,
    // 0xC2) and (0xD8, 0xD8).
    if (!out.empty() && out.back().second + 1 == c) out.back().second = c;
    else out.emplace_back(c, c);
  }
  return out;
}

const Ranges& ranges(int index) {
  static std::array<std::once_flag, kClassNames.size()> once;
  static std::array<Ranges, kClassNames.size()> table;
  auto i = static_cast<size_t>(index);
  // One flag per class, so only a class that is asked for pays for the scan of over a million code
  // points.
  std::call_once(once[i], [i] { table[i] = read_ranges(kClassNames[i]); });
  return table[i];
}

}  // namespace

int wide_class_index(std::string_view name) {
  auto it = std::find(kClassNames.begin(), kClassNames.end(), name);
  return it == kClassNames.end() ? -1 : static_cast<int>(it - kClassNames.begin());
}

bool in_wide_class(int index, uint32_t code_point) {
  if (index < 0) return false;
  const Ranges& r = ranges(index);
  // Finds the first range that starts past the code point; only the range before it can hold the
  // code point.
  auto it = std::upper_bound(r.begin(), r.end(), code_point,
                             [](uint32_t c, const std::pair<uint32_t, uint32_t>& e) { return c < e.first; });
  return it != r.begin() && std::prev(it)->second >= code_point;
}

size_t utf8_display_width(std::string_view text) {
  std::wstring wide;
  for (size_t i = 0; i < text.size();) {
    const auto d = vorn::base::utf8::decode_at(text, i);
    if (!d.valid()) return 0;
    wide.push_back(static_cast<wchar_t>(d.cp));
    i += d.len;
  }
  locale_t loc = utf8_locale();
  // Without a locale, each code point counts as one column.
  if (!loc) return wide.size();
  // The locale is this thread's only for the measurement.
  locale_t before = ::uselocale(loc);
  const int w = ::wcswidth(wide.c_str(), wide.size());
  ::uselocale(before);
  return w < 0 ? text.size() : static_cast<size_t>(w);
}

void append_wide_class_ranges(std::string& members, std::string_view name) {
  int index = wide_class_index(name);
  if (index < 0) return;
  for (auto [lo, hi] : ranges(index)) {
    vorn::base::utf8::append_utf8(members, lo);
    if (hi == lo) continue;
    // Two neighbours are written side by side, without a hyphen; three or more become "lo-hi".
    if (hi > lo + 1) members += '-';
    vorn::base::utf8::append_utf8(members, hi);
  }
}

}  // namespace tolv
