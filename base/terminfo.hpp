#pragma once
// Reading compiled terminal descriptions (the legacy format with 16-bit
// numbers and the newer one with 32-bit numbers, extended capabilities
// included) and expanding their parameterised strings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base::terminfo {

struct Description {
  std::vector<std::string> names;  // the "|"-separated names of the first line
  std::map<std::string, bool> booleans;
  std::map<std::string, int32_t> numbers;
  std::map<std::string, std::string> strings;  // raw bytes

  const std::string* string_cap(std::string_view name) const;
};

// Parses the bytes of a compiled description; nothing when they are not one.
std::optional<Description> parse(std::string_view bytes);

// Where a description of `term` is looked for, in order: $TERMINFO,
// ~/.terminfo, /etc/terminfo, /lib/terminfo, /usr/share/terminfo; in each
// directory under the first character of the name and under its hex code.
std::vector<std::string> candidate_paths(std::string_view term, const char* terminfo_env, const char* home_env);
// Reads the first readable description of `term` from the host's
// environment's search path. Names holding '/' or starting with '.' are refused.
std::optional<Description> load(std::string_view term);

// Expands a parameterised string with the given parameters (missing ones
// are 0). Nothing when the string is malformed or its output grows too large.
std::optional<std::string> expand(std::string_view cap, const std::vector<int32_t>& params = {});

// The capability names of the standard sections, in their compiled order.
const std::vector<std::string_view>& boolean_names();
const std::vector<std::string_view>& number_names();
const std::vector<std::string_view>& string_names();

}  // namespace vorn::base::terminfo
