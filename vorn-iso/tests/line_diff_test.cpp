/*
 * Checks unified_diff in three ways. Where only one shortest alignment exists, its output must
 * equal that of the real `diff -u`. With repeated lines, where several alignments are equally
 * short, only the numbers of removed and added lines are compared, against a plain table
 * computation. For very large inputs the patch is taken apart again and must give back both texts.
 * The last test fires abort tokens before and during a long search.
 */
#include "vorn-iso/line_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "helpers.hpp"

namespace vorn::iso {
namespace {

using testing::TempDir;
using testing::shq;
using testing::sh;
using testing::write_file;

// Both ends are included: lines(1, 3, "new") gives new1, new2 and new3.
std::string lines(int from, int to, const char* prefix = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

// What `diff -u` prints for the same texts and labels.
std::string reference_diff(const std::string& old_text, const std::string& new_text) {
  // The labels replace the file names and times in the header, which would differ on each run. For
  // equal texts diff prints nothing, so the expected patch is empty.
  TempDir dir;
  write_file(dir / "old", old_text);
  write_file(dir / "new", new_text);
  return sh("diff -u --label a/f --label b/f " + shq(dir / "old") + " " + shq(dir / "new"));
}

struct Case {
  const char* name;
  std::string old_text, new_text;
};

TEST(UnifiedDiff, MatchesReferenceWhereAlignmentIsUnique) {
  std::string base = lines(1, 30);
  std::string far_edits = base;
  far_edits.replace(far_edits.find("line3\n"), 6, "LINE3\n");
  far_edits.replace(far_edits.find("line25\n"), 7, "LINE25\n");
  // Three context lines on each side of an edit make six the limit. Edits at 10 and 17 leave 11 to
  // 16 between them, and the two contexts just touch. Edits at 10 and 18 leave 11 to 17, so one
  // line belongs to neither.
  std::string near_edits = base;
  near_edits.replace(near_edits.find("line10\n"), 7, "X\n");
  near_edits.replace(near_edits.find("line17\n"), 7, "Y\n");  // six equal lines between: one hunk
  std::string apart_edits = base;
  apart_edits.replace(apart_edits.find("line10\n"), 7, "X\n");
  apart_edits.replace(apart_edits.find("line18\n"), 7, "Y\n");  // seven between: two hunks
  const std::vector<Case> cases = {
      {"equal", base, base},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"insert at start", lines(1, 8), "new\n" + lines(1, 8)},
      {"delete at end", lines(1, 8), lines(1, 7)},
      {"from empty", "", lines(1, 4)},
      {"to empty", lines(1, 4), ""},
      {"single line added", "", "only\n"},
      {"old lacks final newline", "a\nb", "a\nb\n"},
      {"new lacks final newline", "a\nb\n", "a\nc"},
      {"both lack final newline", "x\ny", "x\nz"},
      {"far apart edits", base, far_edits},
      {"six lines apart share a hunk", base, near_edits},
      {"seven lines apart split", base, apart_edits},
      {"block replaced", lines(1, 20), lines(1, 5) + lines(1, 3, "new") + lines(9, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_diff(c.old_text, c.new_text, "a/f", "b/f"), reference_diff(c.old_text, c.new_text));
  }
}

TEST(UnifiedDiff, MatchesReferenceOnLargeDistinctLineEdits) {
  // Distinct lines make the longest common subsequence unique.
  std::mt19937 rng(7);
  // Of 100 draws three remove a line and three insert one; the rest keep the line on both sides.
  // The fixed seed gives the same texts on each run.
  std::string old_text, new_text;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "row " + std::to_string(i) + "\n";
    int r = static_cast<int>(rng() % 100);
    if (r < 3) {
      old_text += line;  // removed
    } else if (r < 6) {
      new_text += "inserted " + std::to_string(i) + "\n";
    } else {
      old_text += line;
      new_text += line;
    }
  }
  EXPECT_EQ(unified_diff(old_text, new_text, "a/f", "b/f"), reference_diff(old_text, new_text));
}

// Counts '-' and '+' lines of a patch.
std::pair<size_t, size_t> edit_counts(const std::string& patch) {
  size_t minus = 0, plus = 0;
  for (auto line : split_lines_keep(patch)) {
    // Skips the two header lines. It would also skip a removed line that itself begins with "--",
    // so the texts fed in must not contain such lines.
    if (line.starts_with("---") || line.starts_with("+++")) continue;
    if (line[0] == '-') ++minus;
    if (line[0] == '+') ++plus;
  }
  return {minus, plus};
}

size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Cell [i][j] is the longest common subsequence of a from i on and b from j on. The extra row
  // and column of zeros stand for an empty rest, so the filling starts at the end. For a = x, y
  // and b = y, cell [1][0] is 1 and is carried to [0][0]. Time and memory grow with the product of
  // the lengths, so this suits short texts only.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;) t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

TEST(UnifiedDiff, EditScriptIsMinimalWithRepeatedLines) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string a, b;
    int na = static_cast<int>(rng() % 25), nb = static_cast<int>(rng() % 25);
    // Three letters over at most 24 lines repeat often, which gives many ties between alignments.
    // A draw of 0 makes a text empty.
    for (int i = 0; i < na; ++i) a += std::string(1, static_cast<char>('a' + rng() % 3)) + "\n";
    for (int i = 0; i < nb; ++i) b += std::string(1, static_cast<char>('a' + rng() % 3)) + "\n";
    // The pieces are views into a and b, so both strings must outlive them.
    auto la = split_lines_keep(a), lb = split_lines_keep(b);
    size_t lcs = lcs_length(la, lb);
    auto [minus, plus] = edit_counts(unified_diff(a, b, "a/f", "b/f"));
    // Lines outside the common subsequence are exactly the ones that must go: a, b, c against b, c
    // has length 2, so one line is removed and none added.
    ASSERT_EQ(minus, la.size() - lcs) << a << "---\n" << b;
    ASSERT_EQ(plus, lb.size() - lcs) << a << "---\n" << b;
  }
}

// Both sides of a one-hunk patch (its context covers the whole file).
std::pair<std::string, std::string> sides_of(const std::string& patch) {
  std::string old_side, new_side;
  // Jumps over the two file lines and then past the hunk header. The patch must have a hunk, and
  // its lines must end in newlines, since a failed search would wrap the position back to 0.
  size_t at = patch.find("\n@@ ");
  at = patch.find('\n', at + 1) + 1;
  while (at < patch.size()) {
    size_t end = patch.find('\n', at) + 1;
    std::string_view line(patch.data() + at, end - at);
    // A context line starts with neither sign, so it goes to both sides.
    if (line[0] != '-') new_side.append(line.substr(1));
    if (line[0] != '+') old_side.append(line.substr(1));
    at = end;
  }
  return {old_side, new_side};
}

TEST(UnifiedDiff, LargeRewritesGiveAPatchOfBothSides) {
  std::string distinct_old, distinct_new, braced_old, braced_new;
  for (int i = 0; i < 80000; ++i) {
    distinct_old += "old" + std::to_string(i) + "\n";
    distinct_new += "new" + std::to_string(i) + "\n";
    // Lines common to both sides (every fifth) keep the search busy.
    braced_old += i % 5 ? "a" + std::to_string(i) + "\n" : "}\n";
    // Of the lines at multiples of five, the old text has "}" throughout, while the new one
    // alternates: "{" at 0, 10, 20 and "}" at 5, 15, 25.
    braced_new += i % 5 ? "b" + std::to_string(i) + "\n" : (i % 10 ? "}\n" : "{\n");
  }
  braced_old += "{\n";
  for (const auto& [old_text, new_text] :
       {std::pair{distinct_old, distinct_new}, std::pair{braced_old, braced_new}, std::pair{distinct_old, braced_new}}) {
    // A context this large keeps the whole file in one hunk, as sides_of requires. Only the
    // rebuilt texts are checked, so a script longer than the shortest would pass here.
    std::string patch = unified_diff(old_text, new_text, "a/f", "b/f", 1 << 30);
    auto [old_side, new_side] = sides_of(patch);
    // A plain comparison in EXPECT_TRUE keeps a failure from printing texts of 80000 lines.
    EXPECT_TRUE(old_side == old_text);
    EXPECT_TRUE(new_side == new_text);
  }
  // The two sides share no line, so the counts are known without a search.
  auto [minus, plus] = edit_counts(unified_diff(distinct_old, distinct_new, "a/f", "b/f"));
  EXPECT_EQ(minus, 80000u);
  EXPECT_EQ(plus, 80000u);
}

// Lines found on both sides in another order keep the search busy for long.
std::pair<std::string, std::string> shuffled_rewrite(int lines) {
  std::vector<std::string> order;
  for (int i = 0; i < lines; ++i) order.push_back("line " + std::to_string(i) + "\n");
  std::string old_text;
  for (const std::string& l : order) old_text += l;
  // A fixed seed keeps the order the same for each call with the same number of lines.
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::string new_text;
  for (const std::string& l : order) new_text += l;
  return {old_text, new_text};
}

TEST(UnifiedDiff, GivesUpOnceTheTokenFires) {
  // The size matters: the search must last longer than the 20 ms after which the second token
  // fires. If it finished sooner, a full patch would come back and the check would fail.
  auto [old_text, new_text] = shuffled_rewrite(200000);
  // Fired before the search, and fired by another thread while it runs.
  auto fired = std::make_shared<base::AbortState>();
  fired->abort(base::AbortReason::Signal);
  // Giving up yields an empty string, which is also the answer for equal texts; a caller has to
  // ask the token to tell the two apart.
  EXPECT_EQ(unified_diff(old_text, new_text, "a/f", "b/f", 3, base::AbortToken(fired, std::nullopt)), "");
  auto state = std::make_shared<base::AbortState>();
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state->abort(base::AbortReason::Signal);
  });
  std::string patch = unified_diff(old_text, new_text, "a/f", "b/f", 3, base::AbortToken(state, std::nullopt));
  // The thread holds state by reference, so it has to end before state leaves scope.
  firer.join();
  EXPECT_EQ(patch, "");
  // A token that never fires changes nothing.
  auto [small_old, small_new] = shuffled_rewrite(300);
  auto idle = std::make_shared<base::AbortState>();
  EXPECT_EQ(unified_diff(small_old, small_new, "a/f", "b/f", 3, base::AbortToken(idle, std::nullopt)),
            unified_diff(small_old, small_new, "a/f", "b/f"));
}

}  // namespace
}  // namespace vorn::iso
