/*
 * Checks how the results of single files become one answer, and how files are read before a
 * search. The assembly tests run no search: they build file results by hand, pass them to
 * collect_grep_results with a mode, offset and maximum, and compare the answer as plain strings.
 * The MatchedFiles test puts one step in front, which drops lines that cannot be shown, and
 * requires the same answer as without it. The reading test works on real files in a temporary
 * directory and on procfs, with one buffer for all of them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorn-search/grep.hpp"

using namespace vorn::search;

namespace {

// A file result with `n` matching lines named "<path>:<k>".
FileGrepResult file(const std::string& path, uint64_t n, bool limit = false, uint64_t count = 0) {
  FileGrepResult r;
  r.path = path;
  for (uint64_t k = 1; k <= n; ++k) {
    r.lines.add(path + ":" + std::to_string(k), k, std::nullopt);
  }
  // A count of 0 means as many matches as lines. A search that stopped early passes its own:
  // file("a", 2, true, 3) holds two lines but counts three matches.
  r.count = count ? count : n;
  r.limit_reached = limit;
  return r;
}

GrepSinkConfig config(GrepOutputMode mode, uint64_t offset, std::optional<uint64_t> max) {
  GrepSinkConfig c;
  c.mode = mode;
  c.offset = offset;
  c.max_count = max;
  return c;
}

// Gives one string per entry: the line, or the path where there is no line, with the match count
// appended if the entry has one. So a content entry reads "b:2", a count entry "a=10" and a file
// entry "b".
std::vector<std::string> entries(const GrepResult& r) {
  std::vector<std::string> out;
  for (auto& m : r.matches) {
    std::string e = m.line.empty() ? m.path : m.line;
    if (m.match_count) e += "=" + std::to_string(*m.match_count);
    out.push_back(e);
  }
  return out;
}

// The totals cover all files, including what offset and limit hide. The last field says whether
// limit_reached is set at all.
struct AssemblyCase {
  const char* name;
  std::vector<FileGrepResult> files;
  GrepSinkConfig config;
  std::vector<std::string> entries;
  uint32_t total;
  uint32_t with_matches;
  bool limit;
};

TEST(GrepResults, OffsetAndLimitAcrossFiles) {
  using M = GrepOutputMode;
  std::vector<AssemblyCase> cases;
  // The offset runs across files: 3 uses up a:1, a:2 and b:1, so the answer starts at b:2 while
  // the total stays 6.
  cases.push_back({"content offset 3", {file("a", 2), file("b", 4)}, config(M::Content, 3, {}), {"b:2", "b:3", "b:4"}, 6, 2, false});
  cases.push_back({"content max 2 over three files", {file("a", 1), file("b", 1), file("c", 1)}, config(M::Content, 0, 2),
                   {"a:1", "b:1"}, 3, 3, true});
  // Reaching the maximum exactly already counts as hitting the limit: 2 + 3 lines fill the 5,
  // nothing is cut, and the flag is still set.
  cases.push_back({"content max 5, exactly five", {file("a", 2), file("b", 3)}, config(M::Content, 0, 5),
                   {"a:1", "a:2", "b:1", "b:2", "b:3"}, 5, 2, true});
  cases.push_back({"content max 2, file stopped at its third match", {file("a", 2, true, 3)}, config(M::Content, 0, 2),
                   {"a:1", "a:2"}, 3, 1, true});
  cases.push_back({"count without max", {file("a", 0, false, 10), file("b", 0, false, 20)}, config(M::Count, 0, {}),
                   {"a=10", "b=20"}, 30, 2, false});
  // Count mode measures the offset in matches but keeps or drops whole files. File a covers
  // matches 1 to 3, all within the offset of 5; b covers 4 to 7 and appears with its full count of
  // 4, not the 2 left over.
  cases.push_back({"count offset 5", {file("a", 0, false, 3), file("b", 0, false, 4)}, config(M::Count, 5, {}),
                   {"b=4"}, 7, 2, false});
  // The file that crosses the maximum is shown with its full count: a brings 4, which is below 5,
  // so b still follows with all 10.
  cases.push_back({"count max 5", {file("a", 0, false, 4), file("b", 0, false, 10)}, config(M::Count, 0, 5),
                   {"a=4", "b=10"}, 14, 2, true});
  cases.push_back({"files offset 1 max 1", {file("a", 0, false, 1), file("b", 0, false, 1), file("c", 0, false, 1)},
                   config(M::FilesWithMatches, 1, 1), {"b"}, 3, 3, true});
  // A maximum of 0 shows nothing, and the flag then tells whether there was anything to show: set
  // with one match, unset with none.
  cases.push_back({"max 0 with a match", {file("a", 1)}, config(M::Content, 0, 0), {}, 1, 1, true});
  cases.push_back({"max 0 without a match", {FileGrepResult{"a", {}, 0, false}}, config(M::Content, 0, 0), {}, 0, 0, false});
  for (auto& c : cases) {
    // Read before the move, since the vector is handed over in the next statement.
    size_t searched = c.files.size();
    GrepResult r = collect_grep_results(std::move(c.files), c.config);
    EXPECT_EQ(entries(r), c.entries) << c.name;
    EXPECT_EQ(r.total_matches, c.total) << c.name;
    EXPECT_EQ(r.files_with_matches, c.with_matches) << c.name;
    EXPECT_EQ(r.files_searched, searched) << c.name;
    EXPECT_EQ(r.limit_reached.has_value(), c.limit) << c.name;
    if (r.limit_reached) {
      EXPECT_TRUE(*r.limit_reached);
    }
  }
}

TEST(GrepResults, PerFileLimits) {
  GrepOptions o;
  o.max_count = 2;
  o.offset = 3;
  o.context = 2;
  o.context_after = 1;
  GrepSinkConfig call = grep_sink_config(o);
  // Giving one side alone switches off the common context of 2, so the side left out becomes 0.
  EXPECT_EQ(call.context_before, 0u);
  EXPECT_EQ(call.context_after, 1u);
  GrepSinkConfig content = per_file_config(call);
  // The offset can only be applied once the files are in order, and one file may have to fill the
  // answer by itself. Each therefore searches from its first match up to 3 + 2 = 5 matches.
  EXPECT_EQ(content.offset, 0u);
  EXPECT_EQ(content.max_count, 5u);
  o.mode = GrepOutputMode::Count;
  GrepSinkConfig count = per_file_config(grep_sink_config(o));
  // A count must be complete, so the maximum does not stop the search of a file, and context has
  // no use.
  EXPECT_EQ(count.max_count, std::nullopt);
  EXPECT_EQ(count.context_after, 0u);
  o.mode = GrepOutputMode::FilesWithMatches;
  // One match is enough to list a file.
  EXPECT_EQ(per_file_config(grep_sink_config(o)).max_count, 1u);
}

// A limited content search holds the lines of only as many files as the
// answer can show, whatever order the files come in; every file keeps its count.
TEST(MatchedFiles, HoldsOnlyTheLinesTheAnswerCanShow) {
  // All names have four digits, f1000 to f1299, so their text order is their number order.
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("f" + std::to_string(1000 + i));
  std::vector<std::string> shuffled = names;
  // A fixed sequence of swaps, so the order is mixed but the same on every run.
  for (size_t i = 0; i < shuffled.size(); ++i) std::swap(shuffled[i], shuffled[(i * 7919 + 13) % shuffled.size()]);
  GrepSinkConfig config;
  config.offset = 3;
  config.max_count = 9;
  // The budget is offset plus maximum, 3 + 9 = 12 lines: five each from f1000 and f1001 and two
  // from f1002.
  MatchedFiles matched(MatchedFiles::line_budget(config));
  for (const auto& name : shuffled) matched.add(file(name, 5));
  EXPECT_LE(matched.peak_lines_held(), 12u);
  // Asked by path order: "f1001x" sorts after 10 held lines and could still supply two, while the
  // files before f1003 already fill all 12.
  EXPECT_TRUE(matched.wants_lines("f1001x"));
  EXPECT_FALSE(matched.wants_lines("f1003"));
  // Files come back sorted by path, and those whose lines were dropped are still there with their
  // count of 5.
  auto files = std::move(matched).take();
  ASSERT_EQ(files.size(), names.size());
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, names[i]);
    EXPECT_EQ(files[i].count, 5u);
    total += files[i].lines.size();
  }
  EXPECT_EQ(total, 12u);
  // The answer is the one all lines would give.
  std::vector<FileGrepResult> all;
  for (const auto& name : names) all.push_back(file(name, 5));
  GrepResult bounded = collect_grep_results(std::move(files), config);
  GrepResult reference = collect_grep_results(std::move(all), config);
  ASSERT_EQ(bounded.matches.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(bounded.matches[i].line, reference.matches[i].line);
  EXPECT_EQ(bounded.total_matches, reference.total_matches);
  EXPECT_EQ(bounded.files_with_matches, reference.files_with_matches);
  EXPECT_EQ(bounded.limit_reached, reference.limit_reached);
  // Without a limit, or in the other modes, nothing is dropped.
  for (auto mode : {GrepOutputMode::Content, GrepOutputMode::Count}) {
    GrepSinkConfig open;
    open.mode = mode;
    if (mode == GrepOutputMode::Count) open.max_count = 1;
    MatchedFiles keep(MatchedFiles::line_budget(open));
    for (const auto& name : shuffled) keep.add(file(name, 5));
    // Without a budget the peak is not tracked and stays 0, although 1500 lines are held.
    EXPECT_EQ(keep.peak_lines_held(), 0u);
    EXPECT_EQ(std::move(keep).take()[299].lines.size(), 5u);
  }
}

TEST(GrepFiles, ReadsWholeRegularFilesUpToTheCap) {
  // mkdtemp writes the final name over the X's, so it needs a writable array rather than a string
  // literal.
  char dir_template[] = "/tmp/grep-read-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  auto write = [&](const std::string& name, size_t size) {
    // The stream is a temporary, closed and flushed at the end of this statement, before the path
    // is used.
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(size, 'x');
    return dir + "/" + name;
  };
  // What reading with no size to go by gives: procfs makes its text as it is read.
  auto whole = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Shared by all cases, so bytes left over from a larger file would show in the three-byte
  // "after" case.
  ReadBuffer buffer;
  struct Case {
    std::string path;
    ReadOutcome outcome;
    std::string text;
  };
  // Read once, so that the expected outcome and the expected text below come from the same
  // contents.
  std::string kallsyms = whole("/proc/kallsyms");
  const Case cases[] = {
      {write("empty", 0), ReadOutcome::Bytes, ""},
      {write("small", 10), ReadOutcome::Bytes, std::string(10, 'x')},
      {write("at-cap", kGrepMaxFileBytes), ReadOutcome::Bytes, std::string(kGrepMaxFileBytes, 'x')},
      {write("over-cap", kGrepMaxFileBytes + 1), ReadOutcome::TooLarge, ""},
      {dir + "/missing", ReadOutcome::Skipped, ""},
      {dir, ReadOutcome::Skipped, ""},
      {write("after", 3), ReadOutcome::Bytes, "xxx"},
      {"/proc/version", ReadOutcome::Bytes, whole("/proc/version")},
      {"/proc/self/mountinfo", ReadOutcome::Bytes, whole("/proc/self/mountinfo")},
      // Larger than one read step, and maybe than the cap.
      {"/proc/kallsyms", kallsyms.size() > kGrepMaxFileBytes ? ReadOutcome::TooLarge : ReadOutcome::Bytes, kallsyms},
  };
  for (const auto& c : cases) {
    ReadOutcome got = read_search_file(c.path.c_str(), buffer);
    EXPECT_EQ(got, c.outcome) << c.path;
    if (got == ReadOutcome::Bytes) {
      EXPECT_EQ(buffer.view(), c.text) << c.path;
    }
  }
  // An unreadable file also gives an empty string, which would make the comparison above
  // meaningless.
  EXPECT_FALSE(whole("/proc/version").empty());
  // The checks above are all EXPECT, so a failed one does not return early and leave the directory
  // behind.
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
