#pragma once
// Path-aware wildcard matching shared by the ignore rules and the glob matcher.
// `*` and `?` never match "/"; a `**` that forms a whole path component crosses
// directories ("**/" also matches zero of them); classes never match "/".
#include <string_view>

namespace vorn::engine {

enum WildFlags : unsigned {
  kWildNone = 0,
  // A backslash makes the next pattern character literal (ignore files).
  kWildEscapes = 1u << 0,
  // A `**` that is not a whole component also crosses "/" (globs); without
  // this flag it is a plain `*` (ignore files).
  kWildStarStarAnywhere = 1u << 1,
};

bool wild_match(std::string_view pattern, std::string_view text, unsigned flags);

// Checks that every class is closed; gives the offset of the unclosed "[" or npos.
size_t wild_unclosed_class(std::string_view pattern, unsigned flags);

// True when the pattern holds no wildcard (and, with escapes, no backslash).
bool wild_is_literal(std::string_view pattern, unsigned flags);

}  // namespace vorn::engine
