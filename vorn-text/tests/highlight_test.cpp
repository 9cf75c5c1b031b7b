#include <gtest/gtest.h>

#include "vorn-text/highlight.hpp"
#include "vorn-text/textmate.hpp"

#include <string>

namespace {

using vorn::text::highlight::Colors;
using vorn::text::highlight::highlight_code;

Colors distinct_colors() {
  Colors c;
  for (size_t i = 0; i < c.size(); ++i) c[i] = "\x1b[3" + std::to_string(i % 8) + "m";
  return c;
}

std::string strip(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The line `n` of a highlighted text.
std::string line_of(const std::string& s, int n) {
  size_t a = 0;
  for (int k = 0; k < n; ++k) a = s.find('\n', a) + 1;
  return s.substr(a, s.find('\n', a) - a);
}

struct BudgetReset {
  ~BudgetReset() { vorn::text::textmate::set_line_budget_for_tests(-1, -1); }
};

}  // namespace

// A long line that spends its budget keeps its text, loses its colours from where it stopped,
// and the next line is highlighted from the state reached; short lines are never cut.
TEST(Highlight, ALineThatSpendsItsBudgetIsLeftUncolouredFromThere) {
  std::string long_line = "int values[] = {";
  for (int i = 0; i < 80; ++i) long_line += std::to_string(i) + ", ";
  long_line += "0};";
  ASSERT_GE(long_line.size(), 256u);
  const std::string code = "int a = 1;\n" + long_line + "\nreturn a + 2;\n";
  const Colors colors = distinct_colors();
  BudgetReset reset;

  const std::string full = highlight_code(code, "cpp", colors);
  EXPECT_EQ(strip(full), code);
  const std::string full_tail = line_of(full, 1).substr(line_of(full, 1).size() - 10);
  EXPECT_NE(full_tail.find('\x1b'), std::string::npos) << "the whole long line is coloured";

  vorn::text::textmate::set_line_budget_for_tests(0, 0);
  const std::string cut = highlight_code(code, "cpp", colors);
  EXPECT_EQ(strip(cut), code);
  EXPECT_EQ(line_of(cut, 0), line_of(full, 0));
  const std::string cut_line = line_of(cut, 1);
  EXPECT_NE(cut_line.find('\x1b'), std::string::npos) << "the line starts coloured";
  EXPECT_TRUE(cut_line.ends_with(long_line.substr(long_line.size() - 40))) << "and ends plain";
  EXPECT_EQ(line_of(cut, 2), line_of(full, 2));
}
