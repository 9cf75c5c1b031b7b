#pragma once
// Path-aware wildcard matching shared by the ignore rules and the glob matcher.
// `*` and `?` never match "/"; a `**` that forms a whole path component crosses
// directories ("**/" also matches zero of them); classes never match "/".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::search {

enum WildFlags : unsigned {
  kWildNone = 0,
  // A backslash makes the next pattern character literal (ignore files).
  kWildEscapes = 1u << 0,
  // A `**` that is not a whole component also crosses "/" (globs); without
  // this flag it is a plain `*` (ignore files).
  kWildStarStarAnywhere = 1u << 1,
};

bool wild_match(std::string_view pattern, std::string_view text, unsigned flags);

struct WildSteps;

// A pattern read once and matched against many texts, as wild_match would
// match it. Patterns of up to 63 steps run as bit sets, one machine word for
// all live steps; a text is first checked against the pattern's literal
// start and end.
class WildPattern {
 public:
  WildPattern() = default;
  WildPattern(std::string_view pattern, unsigned flags);
  bool matches(std::string_view text) const;

 private:
  std::string pattern_;  // for patterns too long for the bit sets
  unsigned flags_ = 0;
  bool never_ = false;   // an unclosed class or a dangling escape
  bool bits_ = false;
  std::string prefix_, suffix_;  // the literal steps the pattern starts and ends with
  uint32_t accept_ = 0;          // the step count: bit `accept_` set means matched
  uint64_t star_ = 0, anything_ = 0, dirs_ = 0, skippable_ = 0;
  std::vector<uint64_t> advance_;  // by byte: the steps that byte moves past
  std::shared_ptr<const WildSteps> long_;  // the steps of a pattern too long for the bit sets
};

// Checks that every class is closed; gives the offset of the unclosed "[" or npos.
size_t wild_unclosed_class(std::string_view pattern, unsigned flags);

// True when the pattern holds no wildcard (and, with escapes, no backslash).
bool wild_is_literal(std::string_view pattern, unsigned flags);

}  // namespace vorn::search
