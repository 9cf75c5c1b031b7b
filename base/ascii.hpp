#pragma once
// Classes of ASCII bytes, and the values of digits, by the names of what
// each class holds. Independent of the locale, and usable on char, unsigned
// char or a code point alike (anything past ASCII is in none of them).
#include <concepts>
#include <cstddef>
#include <string_view>

namespace vorn::base {

template <std::integral C> constexpr bool is_ascii_digit(C c) { return c >= '0' && c <= '9'; }

template <std::integral C> constexpr bool is_octal_digit(C c) { return c >= '0' && c <= '7'; }

template <std::integral C> constexpr bool is_ascii_upper(C c) { return c >= 'A' && c <= 'Z'; }

template <std::integral C> constexpr bool is_ascii_lower(C c) { return c >= 'a' && c <= 'z'; }

template <std::integral C> constexpr bool is_ascii_alpha(C c) { return is_ascii_upper(c) || is_ascii_lower(c); }

template <std::integral C> constexpr bool is_ascii_alnum(C c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// What may start a shell or C name: a letter or '_'.
template <std::integral C> constexpr bool is_alpha_or_underscore(C c) { return is_ascii_alpha(c) || c == '_'; }

// What may go on in such a name (and what a regex's \w matches in ASCII).
template <std::integral C> constexpr bool is_alnum_or_underscore(C c) { return is_ascii_alnum(c) || c == '_'; }

// ' ' and '\t': the blanks that separate words on one line.
template <std::integral C> constexpr bool is_space_or_tab(C c) { return c == ' ' || c == '\t'; }

// ' ', '\t' and '\n'.
template <std::integral C> constexpr bool is_space_tab_or_newline(C c) { return c == ' ' || c == '\t' || c == '\n'; }

// The six bytes of C's isspace in the "C" locale: ' ', '\t', '\n', '\v', '\f', '\r'.
template <std::integral C> constexpr bool is_c_space(C c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
template <std::integral C>
constexpr int hex_digit_value(C c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// As hex_digit_value, for lowercase digits only (as the kernel writes them).
template <std::integral C> constexpr int lower_hex_digit_value(C c) { return is_ascii_upper(c) ? -1 : hex_digit_value(c); }

template <std::integral C> constexpr bool is_ascii_hex_digit(C c) { return hex_digit_value(c) >= 0; }

// Whether any byte of `text` is one of `set`. For the short constant sets of
// hot paths the compiler unrolls the comparison, where find_first_of calls
// memchr over the set once for every byte of the text.
constexpr bool contains_any_byte_of(std::string_view text, std::string_view set) {
  for (char c : text)
    for (char s : set)
      if (c == s) return true;
  return false;
}

}  // namespace vorn::base
