/*
 * Checks the reader of compiled terminal descriptions against text listings of the same terminals,
 * and the expansion of their parameterised strings. A small parser here turns a listing into a
 * Description, which is compared with the parsed binary in both directions, so a missing entry and
 * an extra one both fail. The remaining tests cover damaged input, the operators of the string
 * language and the order in which directories are searched.
 */
#include "base/terminfo.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vorn::base::terminfo {
namespace {

// A fixture that cannot be opened gives an empty string, which parse refuses, so a missing binary
// shows up as a failed assertion.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_TERMINFO_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The escapes of the source form the listing tool writes.
std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '^' && i + 1 < v.size()) {
      char n = v[++i];
      // A control character is the low five bits of the one shown: ^[ is 0x5b & 0x1f = 0x1b. ^? is
      // the exception and stands for delete.
      out += n == '?' ? '\x7f' : static_cast<char>(n & 0x1f);
    } else if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      switch (n) {
        case 'E': case 'e': out += '\x1b'; break;
        case 'n': case 'l': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 's': out += ' '; break;
        default:
          if (n >= '0' && n <= '7') {
            int value = 0, k = 0;
            // Starts on the digit already taken and reads up to three: \033 gives 3 * 8 + 3 = 27.
            // The index ends one past the last digit, so it is stepped back for the outer loop's
            // increment.
            for (; k < 3 && i < v.size() && v[i] >= '0' && v[i] <= '7'; ++k, ++i) value = value * 8 + (v[i] - '0');
            --i;
            // Compiled strings end at a null byte, so a null is written as 0x80 instead.
            out += static_cast<char>(value == 0 ? 0x80 : value);
          } else {
            out += n;
          }
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Expects one capability per line, indented by a single character and closed by a comma, after a
// first line with the names. Comments and empty lines are skipped.
Description from_listing(const std::string& text) {
  Description d;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (first) {
      first = false;
      std::string names = line.substr(0, line.rfind(','));
      for (size_t s = 0;;) {
        size_t bar = names.find('|', s);
        // For "a|b c," the names are "a" and "b c". When no bar is left, npos as the length takes
        // the rest.
        d.names.push_back(names.substr(s, bar == std::string::npos ? bar : bar - s));
        if (bar == std::string::npos) break;
        s = bar + 1;
      }
      continue;
    }
    std::string cap = line.substr(1, line.size() - 2);  // tab ... ','
    // The equals sign is looked for first, because the value of a string may itself contain a
    // number sign.
    if (size_t eq = cap.find('='); eq != std::string::npos) {
      d.strings[cap.substr(0, eq)] = unescape(cap.substr(eq + 1));
    } else if (size_t hash = cap.find('#'); hash != std::string::npos) {
      // Base 0 lets the prefix decide, so 0x100 and 256 are read as the same number.
      d.numbers[cap.substr(0, hash)] = static_cast<int32_t>(std::stol(cap.substr(hash + 1), nullptr, 0));
    } else if (cap.back() != '@') {
      d.booleans[cap] = true;
    }
  }
  return d;
}

// Goes through both maps, so that each difference is reported by name instead of one failure for
// the whole map.
template <class Map>
void expect_same(const Map& got, const Map& want, const char* what) {
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << what << " " << k << " missing";
    } else {
      EXPECT_EQ(it->second, v) << what << " " << k;
    }
  }
  for (const auto& [k, v] : got) EXPECT_TRUE(want.count(k)) << what << " " << k << " not in the listing";
}

class Compiled : public testing::TestWithParam<const char*> {};

TEST_P(Compiled, ReadsWhatTheListingShows) {
  auto parsed = parse(fixture(GetParam()));
  ASSERT_TRUE(parsed);
  Description want = from_listing(fixture(std::string(GetParam()) + ".listing"));
  EXPECT_EQ(parsed->names, want.names);
  expect_same(parsed->booleans, want.booleans, "boolean");
  expect_same(parsed->numbers, want.numbers, "number");
  expect_same(parsed->strings, want.strings, "string");
}

// screen is in the legacy format, xterm-256color in the one with 32-bit numbers.
INSTANTIATE_TEST_SUITE_P(Terminals, Compiled, testing::Values("screen", "xterm-256color"));

TEST(Terminfo, RefusesWhatIsNoDescription) {
  EXPECT_FALSE(parse(""));
  // The right first two bytes are not enough: the rest of the header is missing.
  EXPECT_FALSE(parse("\x1a\x01"));
  std::string cut = fixture("screen");
  EXPECT_FALSE(parse(cut.substr(0, cut.size() / 2)));
  std::string wrong = cut;
  // The rest of the file is intact, so the refusal rests on the first byte alone.
  wrong[0] = 'x';
  EXPECT_FALSE(parse(wrong));
}

TEST(Terminfo, ExpandsParameterisedStrings) {
  auto xterm = parse(fixture("xterm-256color"));
  ASSERT_TRUE(xterm);
  const std::string& setaf = *xterm->string_cap("setaf");
  const std::string& cup = *xterm->string_cap("cup");
  // An empty out means that the string is refused. In the results, cup counts from 1, so 4 and 9
  // become 5 and 10; setaf has separate forms for 1, 10 and 200; and dividing by zero gives 0
  // instead of failing.
  struct Case {
    std::string cap;
    std::vector<int32_t> params;
    std::optional<std::string> out;
  } cases[] = {
      {cup, {4, 9}, "\x1b[5;10H"},
      {setaf, {1}, "\x1b[31m"},
      {setaf, {10}, "\x1b[92m"},
      {setaf, {200}, "\x1b[38;5;200m"},
      {"%p1%c%'x'%c%{65}%c%%", {66}, "BxA%"},
      {"%p1%p2%+%d|%p1%p2%*%d|%p2%p1%/%d|%p1%{0}%/%d", {6, 3}, "9|18|0|0"},
      {"%p1%Pa%ga%ga%+%d", {21}, "42"},
      {"%?%p1%t1%e%p2%t2%e3%;", {0, 1}, "2"},
      {"%?%p1%t%?%p2%tA%eB%;%eC%;", {1, 0}, "B"},
      {"%p1%03d|%p1%x|%p1%X|%p1%o|%:-3d|", {255}, "255|ff|FF|377|0  |"},
      {"\x1bOP", {}, "\x1bOP"},
      {"%p", {}, std::nullopt},
      {"%z", {}, std::nullopt},
      {"%{12", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.cap, c.params), c.out) << c.cap;
}

TEST(Terminfo, SearchesTheUsualDirectoriesInOrder) {
  // Each directory is tried with the first letter and then with its hexadecimal code, 78 for x, as
  // both layouts exist. The given directory comes first, then the one under home, then the
  // system's.
  auto paths = candidate_paths("xterm", "/t", "/h");
  std::vector<std::string> want = {"/t/x/xterm",      "/t/78/xterm",      "/h/.terminfo/x/xterm",
                                   "/h/.terminfo/78/xterm", "/etc/terminfo/x/xterm", "/etc/terminfo/78/xterm",
                                   "/lib/terminfo/x/xterm", "/lib/terminfo/78/xterm", "/usr/share/terminfo/x/xterm",
                                   "/usr/share/terminfo/78/xterm"};
  EXPECT_EQ(paths, want);
  // Without the two optional directories, three system ones remain, with two layouts each.
  EXPECT_EQ(candidate_paths("xterm", nullptr, nullptr).size(), 6u);
  // The name becomes part of a path, so one that would climb out of the directories is refused,
  // and so is an empty one, which has no first letter.
  EXPECT_FALSE(load("../etc/passwd"));
  EXPECT_FALSE(load(""));
}

}  // namespace
}  // namespace vorn::base::terminfo
