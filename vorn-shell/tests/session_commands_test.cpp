/*
 * Table-driven checks of three text helpers: duration parsing, shell word quoting and the lookup
 * of reserved environment names.
 */
#include <gtest/gtest.h>

#include "vorn-shell/session.hpp"
#include "vorn-shell/session_commands.hpp"

namespace vorn::shell {
namespace {

// A bare number counts seconds, and fractions round to the nearest millisecond: "0.0004" is 0.4 ms
// and gives 0, "0.0005" gives 1.
TEST(ParseDuration, AcceptsNumbersWithUnitSuffixes) {
  struct Case {
    const char* text;
    // No value means the text is rejected, unlike a valid 0. "1e300" saturates, but "1e400",
    // beyond a double's range, is rejected.
    std::optional<uint64_t> ms;
  } cases[] = {
      {"0", 0},           {"1.5m", 90000},        {"10s", 10000},   {"2h", 7200000},    {"1d", 86400000},
      {" 3 ", 3000},      {"\u00a02\u3000", 2000}, {".5", 500},      {"5.", 5000},       {"1e2", 100000},
      {"0.0004", 0},      {"0.0005", 1},          {"+1", 1000},     {"10S", std::nullopt}, {"5x", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"s", std::nullopt},
      {"inf", UINT64_MAX}, {" Infinity ", UINT64_MAX}, {"+INF", UINT64_MAX}, {"infs", std::nullopt}, {"nan", std::nullopt}, {"1e400", std::nullopt}, {"0x10", std::nullopt},
      {"1 s", std::nullopt}, {"1e", std::nullopt}, {"1e999999999999999999999d", std::nullopt},
      {"1e300", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.ms) << c.text;
}

// A single quote cannot stand inside single quotes, so it closes them, appears in double quotes
// and reopens them. Unquoted, X=1 could act as an assignment and an empty word would vanish.
TEST(ShellQuote, KeepsEachWordOneLiteralWord) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"printf", "printf"},
      {"a-b_c.d/e:f+g", "a-b_c.d/e:f+g"},
      {"a b", "'a b'"},
      {"%s\\n", "'%s\\n'"},
      {"it's", "'it'\"'\"'s'"},
      {"X=1", "'X=1'"},
      {"~", "'~'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(ReservedEnvNames, ExactNamesAndExportedFunctions) {
  for (const char* name : {"PS1", "PWD", "SHELLOPTS", "TOLV_VERSION", "COMP_WORDBREAKS", "BASH_FUNC_f%%",
                           "BASH_FUNC_%%"})
    EXPECT_TRUE(is_reserved_env_name(name)) << name;
  // Matching is exact, including case and trailing blanks; function names need both the
  // "BASH_FUNC_" prefix and the "%%" suffix.
  for (const char* name : {"PATH", "HOME", "PS3", "ps1", "PS1 ", "BASH_FUNC_f", "BASH_FUNC%%", "X"})
    EXPECT_FALSE(is_reserved_env_name(name)) << name;
}

}  // namespace
}  // namespace vorn::shell
