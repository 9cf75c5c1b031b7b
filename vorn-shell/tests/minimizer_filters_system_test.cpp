// Family filters for git, listings, gh, gt, data tools, containers, file
// views and system tools: golden fixtures (real tool output where the tool
// runs here, documented formats elsewhere) plus tables for the thresholds
// and the secret masking of environment listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/minimize.hpp"
#include "vorn-shell/minimizer/state.hpp"
#include "vorn-shell/tests/filter_fixture.hpp"

using namespace vorn::shell::minimizer;
using namespace vorn::shell::minimizer::fixture;
namespace fs = std::filesystem;

namespace {

class SystemToolGoldenFixtures : public ::testing::TestWithParam<const char*> {};

// Each case: NAME.cmd (command line, exit code), NAME.in, NAME.out.
TEST_P(SystemToolGoldenFixtures, MatchExpectedOutput) {
  check_golden_folder(fs::path(VORN_SHELL_TEST_FIXTURES) / "minimizer" / GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, SystemToolGoldenFixtures,
                         ::testing::Values("git", "listing", "file_view", "gh", "gt", "data_tools", "containers",
                                           "system"));

// Each limit at N lines leaves plain distinct lines alone; N + 1 shortens.
TEST(FamilyFilters, LineLimitsAtTheirEdges) {
  struct Case {
    const char* command;
    int exit_code;
    int limit;
    const char* prefix;
  } cases[] = {
      {"git show HEAD", 0, 120, "line "},
      {"git push", 0, 120, "line "},
      {"git tag", 0, 40, "v"},
      {"tree src", 0, 80, "entry "},
      {"du -a", 0, 30, "4\tdir"},
      {"find .", 0, 20, "./a/f"},
      {"gh repo view", 0, 200, "readme "},
      {"gh run list", 0, 200, "run "},
      {"gt branch", 0, 40, "branch-"},
      {"docker images", 0, 13, "image "},
      {"kubectl get pods", 0, 21, "pod-"},
      {"helm list", 0, 21, "release-"},
      {"kubectl describe pod x", 0, 200, "Field: "},
      {"psql -A -t", 0, 120, "row "},
      {"ps aux", 0, 30, "proc "},
      {"sops -d x", 0, 40, "key: "},
      {"ssh host", 0, 200, "up "},
      {"test", 0, 120, "case "},
      {"summary", 0, 100, "row "},
      {"deps", 0, 80, "dep "},
      {"format", 0, 80, "noise "},
      {"log", 0, 80, "event x"},
      {"pipe", 0, 80, "./src/f"},
      {"env", 0, 80, "VAR_"},
  };
  for (auto& c : cases) {
    std::string suffix = std::string(c.command) == "env" ? "=1" : "";
    std::string at, over;
    for (int i = 1; i <= c.limit + 1; ++i) {
      std::string line = c.prefix + std::to_string(i) + suffix + "\n";
      if (i <= c.limit) at += line;
      over += line;
    }
    EXPECT_FALSE(run_filter(c.command, at, c.exit_code).changed) << c.command << " at " << c.limit;
    EXPECT_TRUE(run_filter(c.command, over, c.exit_code).changed) << c.command << " at " << c.limit + 1;
  }
}

// ---- git ----

std::string diff_of(const std::string& name, int insertions, int deletions) {
  std::string d = "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n";
  for (int i = 0; i < insertions; ++i) d += "+i\n";
  for (int i = 0; i < deletions; ++i) d += "-d\n";
  return d;
}

TEST(GitFilter, StatBars) {
  struct Case {
    int ins, del;
    const char* line;
  } cases[] = {
      {30, 10, "f | 40 ++++++++++++++++++------"},
      {1, 0, "f | 1 +"},
      {0, 3, "f | 3 ---"},
      {1, 1, "f | 2 +-"},
  };
  for (auto& c : cases) {
    std::string out = summarize_git_diff(diff_of("f", c.ins, c.del));
    EXPECT_EQ(out.substr(0, out.find('\n')), c.line);
  }
}

TEST(GitFilter, DiffLimitsAtTheirEdges) {
  auto files = [](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += diff_of("f" + std::to_string(100 + i), 1, 0);
    return d;
  };
  EXPECT_EQ(summarize_git_diff(files(20)).find("files omitted from stat"), std::string::npos);
  EXPECT_NE(summarize_git_diff(files(21)).find("… 1 files omitted from stat\n"), std::string::npos);
  EXPECT_EQ(summarize_git_diff(files(12)).find("files omitted from changes"), std::string::npos);
  EXPECT_NE(summarize_git_diff(files(13)).find("\n… 1 files omitted from changes\n"), std::string::npos);

  auto hunks = [](int n) {
    std::string d = "diff --git a/f b/f\n";
    for (int i = 0; i < n; ++i) d += "@@ -" + std::to_string(i) + " @@\n+x\n";
    return d;
  };
  EXPECT_EQ(summarize_git_diff(hunks(8)).find("hunks omitted"), std::string::npos);
  EXPECT_NE(summarize_git_diff(hunks(9)).find("  … 1 hunks omitted\n"), std::string::npos);
}

TEST(GitFilter, HeaderLookalikesInsideHunksAreChanges) {
  std::string d =
      "diff --git a/q.sql b/q.sql\n--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,2 @@\n--- old comment\n+++counter\n"
      "+++ b/not-a-rename\n";
  std::string out = summarize_git_diff(d);
  EXPECT_TRUE(out.starts_with("q.sql | 3 ++-\n")) << out;
  EXPECT_NE(out.find("  --- old comment\n  +++counter\n  +++ b/not-a-rename\n"), std::string::npos) << out;
}

TEST(GitFilter, RawViewsPassThrough) {
  std::string long_text = numbered(300, "line ");
  for (const char* command : {"git show HEAD:README.md", "git stash show -p", "git stash show --patch stash@{0}"}) {
    auto out = run_filter(command, long_text, 0);
    EXPECT_FALSE(out.changed) << command;
  }
  EXPECT_TRUE(run_filter("git stash show", numbered(41, "f"), 0).changed);
}

// ---- listings ----

TEST(ListingFilter, GrepParenthesisFolding) {
  auto grep = [](const std::string& content) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += "f" + std::to_string(i) + ":1:" + content + "\n";
    auto out = run_filter("rg x", s, 0).text;
    auto at = out.find("  1: ");
    return out.substr(at + 5, out.find('\n', at) - at - 5);
  };
  EXPECT_EQ(grep("let x = f(" + std::string(47, 'a') + ")"), "let x = f(...)");
  EXPECT_EQ(grep("let x = f(" + std::string(46, 'a') + ")"), "let x = f(" + std::string(46, 'a') + ")");
}

TEST(ListingFilter, GrepSummaryListsTheFirstPathsInOrder) {
  // Files 13 down to 0 (so path order is not arrival order), k-th with k % 6 + 1 matches, and a stray line.
  std::string s;
  for (int k = 13; k >= 0; --k) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.c", k);
    for (int m = 1; m <= k % 6 + 1; ++m) s += std::string(name) + ":" + std::to_string(m) + ":hit " + std::to_string(k) + "\n";
  }
  s += "Binary file x matches\n";
  std::string expected = "grep: 45 matches in 14 files\n";
  size_t shown = 0;
  for (int k = 0; k < 12; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.c", k);
    expected += "\n" + std::string(name) + ":\n";
    int count = k % 6 + 1;
    for (int m = 1; m <= std::min(count, 4); ++m, ++shown) expected += "  " + std::to_string(m) + ": hit " + std::to_string(k) + "\n";
    if (count > 4) expected += "  … " + std::to_string(count - 4) + " more in file\n";
  }
  expected += "\n… " + std::to_string(45 - shown) + " matches in 2 files omitted\nBinary file x matches\n";
  EXPECT_EQ(run_filter("grep -rn hit .", s, 0).text, expected);
}

// The summaries read a listing's lines as the command writes them: whatever the cuts between
// the reads, the text, the label and the original are those of reading the whole output after
// the run. Escapes, carriage returns, a secret value, a capture that moved and a failed run leave
// the lines read unused.
TEST(ListingFilter, LinesReadWhileTheCommandRunsGiveTheSameOutcome) {
  std::string ls = "total 120\n", find, grep;
  for (int i = 0; i < 30; ++i) {
    ls += std::string(i % 4 ? "-rw-r--r--" : "drwxr-xr-x") + " 1 me staff " + std::to_string(i * 977) + " Jan 3 10:0" +
          std::to_string(i % 10) + " f" + std::to_string(i) + (i % 3 ? ".js" : ".ts") + "\n";
    find += "./src/" + std::string(i % 5 ? "lib" : "node_modules") + "/f" + std::to_string(i) + ".c\n";
    grep += "src/f" + std::to_string(i % 7) + ".c:" + std::to_string(i + 1) + ":  call(x" + std::to_string(i) + ");\n";
  }
  // Names whose words are parted by two blanks, a tab or a no-break space.
  std::string odd_ls = ls + "-rw-r--r-- 1 me staff 5 Jan 3 10:00 a  b.txt\n-rw-r--r-- 1 me staff 5 Jan 3 10:00 c\td.txt\n" +
                       "-rw-r--r-- 1 me staff 5 Jan 3 10:00 e\u00a0f.txt\n-rw-r--r--\u00a01 me staff 7 Jan 3 10:00 g.txt\n";
  struct Case {
    const char* command;
    std::string output;
    int32_t exit_code = 0;
  } cases[] = {
      {"ls -la", ls},
      {"ls -la", odd_ls},
      {"ls -la", ls.substr(0, ls.size() - 1)},  // no final line feed
      {"ls -la", ls.substr(0, 400)},            // too few entries for a summary
      {"ls -la", ls + "-rw-r--r-- 1 me staff 5 Jan 3 10:00 z.txt\r\n"},
      {"ls -la", "\x1b[1m" + ls},
      {"ls -la", ls + "-rw-r--r-- 1 me staff 5 Jan 3 10:00 hunter2hunter2\n"},
      {"find . -name *.c", find},
      {"find . -name *.c", find.substr(0, 300)},
      {"grep -rn call .", grep},
      {"rg -n call", grep + "Binary file x matches"},
      {"grep -rn call .", grep, 2},
  };
  MinimizerState state;
  state.enabled = true;
  SecretValues secrets;
  secrets.add_variable("DB_PASSWORD", "hunter2hunter2");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.output.substr(0, 60));
    auto whole = minimize_kept(c.command, c.output, c.exit_code, state, &secrets);
    for (size_t first : {size_t{0}, size_t{1}, c.output.size() / 3, c.output.size() - 1}) {
      for (size_t second : {c.output.size() / 2, c.output.size()}) {
        auto lines = OutputLines::open(c.command, state);
        ASSERT_TRUE(lines);
        lines->advance(std::string_view(c.output).substr(0, std::min(first, second)));
        lines->advance(std::string_view(c.output).substr(0, second));
        lines->advance(c.output);
        auto read = minimize_kept(c.command, c.output, c.exit_code, state, &secrets, lines.get());
        EXPECT_EQ(read.text, whole.text);
        EXPECT_EQ(read.changed, whole.changed);
        EXPECT_EQ(read.filter, whole.filter);
        EXPECT_EQ(read.original_is_input, whole.original_is_input);
        EXPECT_EQ(read.original_text, whole.original_text);
      }
    }
    // Read in place, the lines are used unless escapes or carriage returns are to be stripped.
    auto lines = OutputLines::open(c.command, state);
    lines->advance(c.output);
    EXPECT_EQ(lines->finish(c.output) != nullptr, c.output.find_first_of("\x1b\r") == std::string::npos);
    // Lines read from a copy that then moved are not used.
    std::string moved = c.output;
    lines = OutputLines::open(c.command, state);
    lines->advance(std::string_view(moved).substr(0, moved.size() / 2));
    lines->advance(c.output);
    EXPECT_EQ(lines->finish(c.output), nullptr);
  }
  auto odd = run_filter("ls -la", odd_ls, 0).text;
  for (const char* name : {"a b.txt  5B\n", "c d.txt  5B\n", "e f.txt  5B\n", "g.txt  7B\n"}) {
    EXPECT_NE(odd.find(name), std::string::npos) << name << " in\n" << odd;
  }
  EXPECT_EQ(OutputLines::open("cat notes.txt", state), nullptr);
  EXPECT_EQ(OutputLines::open("ls -la | head", state), nullptr);
}

// An `ls -l` line's size and name wherever they fall in the line: past 64 and 128 bytes, across
// those places, after runs of blanks or tabs, and names whose words are parted by more than one
// blank (read as one blank).
TEST(ListingFilter, LsReadsSizeAndNameAnywhereInTheLine) {
  const std::string head = "-rw-r--r-- 1 me staff ";
  // An owner that puts the size word's first byte at `at`.
  auto size_at = [&](size_t at, const std::string& size, const std::string& name) {
    return "-rw-r--r-- 1 " + std::string(at - 22, 'u') + " staff " + size + " Jan 3 10:00 " + name;
  };
  // A name whose blank falls at byte `at` of the line.
  const std::string dated = head + "9 Jan 3 10:00 ";
  auto name_blank_at = [&](size_t at) { return std::string(at - dated.size(), 'a') + " b.txt"; };
  std::string long_name = std::string(100, 'n') + ".txt";
  struct Case {
    std::string line;
    std::string shown;
  } cases[] = {
      {head + "2048 Jan 3 10:00 " + long_name, long_name + "  2.0K"},
      {"-rw-r--r--" + std::string(60, ' ') + "1 me staff 5 Jan 3 10:00 late.txt", "late.txt  5B"},
      {size_at(62, "123456", "edge.txt"), "edge.txt  120.6K"},
      {size_at(60, "77", std::string(70, 'x')), std::string(70, 'x') + "  77B"},
      {"-rw-r--r--\t1\tme\tstaff\t77\tJan\t3\t10:00\ttab.txt", "tab.txt  77B"},
      {"   " + head + "8 Jan 3 10:00 padded.txt \t ", "padded.txt  8B"},
      {head + "6 Jan 3 10:00 " + std::string(70, 'a') + "  b.txt", std::string(70, 'a') + " b.txt  6B"},
      {head + "6 Jan 3 10:00 " + std::string(70, 'a') + "\tb.txt", std::string(70, 'a') + " b.txt  6B"},
      {dated + name_blank_at(63), name_blank_at(63) + "  9B"},
      {dated + name_blank_at(64), name_blank_at(64) + "  9B"},
      {dated + name_blank_at(127), name_blank_at(127) + "  9B"},
      {head + "4 Jan 3 10:00 " + std::string(70, 'e') + "\u00e9.txt", std::string(70, 'e') + "\u00e9.txt  4B"},
      {"- 1 a b 5 J 3 1 n", "n  5B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string listing = "total 9\n" + c.line + "\n";
    for (int i = 0; i < 20; ++i) listing += head + "1 Jan 3 10:00 f" + std::to_string(i) + ".c\n";
    auto out = run_filter("ls -la", listing, 0).text;
    EXPECT_EQ(out.substr(0, out.find('\n')), c.shown) << out;
  }
}

TEST(ListingFilter, NonZeroExitOnlyStripsEscapes) {
  auto out = run_filter("grep -rn x .", "\x1b[35ma.c\x1b[0m:1:x\n", 2);
  EXPECT_EQ(out.text, "a.c:1:x\n");
  EXPECT_FALSE(run_filter("grep -rn x .", "a.c:1:x\n", 2).changed);
}

TEST(ListingFilter, SourceOutlineSizeThreshold) {
  std::string small;
  // 100 lines of 119 bytes and one of 99: 11,999 bytes stay whole.
  for (int i = 0; i < 100; ++i) small += "fn f" + std::string(110, 'x') + "() {\n";
  small += std::string(98, '/') + "\n";
  ASSERT_EQ(small.size(), 11999u);
  EXPECT_FALSE(run_filter("cat main.rs", small, 0).changed);
  EXPECT_TRUE(run_filter("cat main.rs", small + "x", 0).changed);
}

// ---- data tools ----

TEST(DataToolsFilter, PsqlLongLineThreshold) {
  std::string at500(500, 'z'), at501(501, 'z');
  EXPECT_FALSE(run_filter("psql -A -t", at500 + "\n", 0).changed);
  EXPECT_EQ(run_filter("psql -A -t", at501 + "\n", 0).text,
            std::string(250, 'z') + " … 1 chars omitted … " + std::string(250, 'z') + "\n");
}

TEST(DataToolsFilter, BodyLinesThatLookLikeProgressStay) {
  std::string body =
      "Length: of the line\nResolving conflicts\n50% [done]\nsaved 3% at 10K/s notes\n"
      "--flag://x\n% Total lookalike\n";
  EXPECT_FALSE(run_filter("curl http://x", body, 0).changed);
  EXPECT_FALSE(run_filter("wget -qO- http://x", body, 0).changed);
}

// ---- system tools ----

TEST(SystemFilter, SecretMaskingTable) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      // Secret names, matched in any case.
      {"GITHUB_TOKEN=ghp_0123456789abcdef", "GITHUB_TOKEN=gh[redacted]ef"},
      {"db_password=sixteen-chars!!!", "db_password=si[redacted]!!"},
      {"Api_Key=0123456789abcdef", "Api_Key=01[redacted]ef"},
      {"CLIENT_SECRET=x", "CLIENT_SECRET=[redacted]"},
      {"AUTH_HEADER=Bearer xyz", "AUTH_HEADER=[redacted]"},
      {"GOOGLE_CREDENTIALS=c", "GOOGLE_CREDENTIALS=[redacted]"},
      {"SESSION_JWT=eyJhbGciOiJIUzI1NiJ9", "SESSION_JWT=ey[redacted]J9"},
      {"EMPTY_TOKEN=", "EMPTY_TOKEN=[redacted]"},
      // Shorter than 16 characters: masked whole.
      {"API_TOKEN=0123456789abcde", "API_TOKEN=[redacted]"},
      {"API_TOKEN=0123456789abcdef", "API_TOKEN=01[redacted]ef"},
      // Credentials inside URLs, whatever the name.
      {"DATABASE_URL=postgres://admin:s3cr3t@db:5432/app", "DATABASE_URL=postgres://[redacted]@db:5432/app"},
      {"mirror https://u:p@example.org/x and more", "mirror https://[redacted]@example.org/x and more"},
      // Nothing else is touched.
      {"PATH=/usr/bin:/bin", nullptr},
      {"PWD=/work/project", nullptr},
      // The listing's words are whole secret words: "pass", "pwd" and "key" alone are none.
      {"DB_PASS=p", nullptr},
      {"MYSQL_PWD=0123456789abcdef", nullptr},
      {"KEYBOARD_LAYOUT=english-intl", nullptr},
      {"TOX_TESTENV_PASSENV=OPENBLAS_*", nullptr},
      {"GIT_URL=ssh://git@example.org/repo", nullptr},
      {"HOME=/home/ada", nullptr},
      {"lower-dash=keeps", nullptr},
      {"no assignment here", nullptr},
  };
  for (auto& c : cases) {
    std::string input = std::string(c.line) + "\n";
    std::string expected = c.expected ? std::string(c.expected) + "\n" : input;
    EXPECT_EQ(run_filter("env", input, 0).text, expected) << c.line;
  }
}

TEST(SystemFilter, MultiLineSecretMaskedUpToNextAssignment) {
  std::string pem =
      "TLS_PRIVATE_KEY=-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC==\nAB==\n"
      "-----END PRIVATE KEY-----\nNEXT=1\nplain continuation\n";
  EXPECT_EQ(run_filter("env", pem, 0).text,
            "TLS_PRIVATE_KEY=--[redacted]--\n[redacted]\n[redacted]\n[redacted]\nNEXT=1\nplain continuation\n");
}

TEST(SystemFilter, OriginalTextCarriesTheMaskedListing) {
  MinimizerState state;
  state.enabled = true;
  std::string listing = "HOME=/home/ada\nGITHUB_TOKEN=ghp_0123456789abcdef\nDATABASE_URL=postgres://a:pw@h/db\n";
  auto out = minimize("env", listing, 0, state);
  ASSERT_TRUE(out.changed);
  ASSERT_TRUE(out.original_text.has_value());
  for (const std::string* text : {&out.text, &*out.original_text}) {
    EXPECT_EQ(text->find("ghp_0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text->find(":pw@"), std::string::npos);
  }
  // Long listings are shortened in the text but kept whole, masked, beside it.
  std::string long_listing = listing + numbered(90, "VAR=");
  auto long_out = minimize("env", long_listing, 0, state);
  ASSERT_TRUE(long_out.original_text.has_value());
  EXPECT_EQ(long_out.original_text->find("ghp_0123456789abcdef"), std::string::npos);
  EXPECT_NE(long_out.original_text->find("VAR=90\n"), std::string::npos);
  // Without a secret the original is the captured text itself.
  auto plain = minimize("env", numbered(81, "VAR="), 0, state);
  ASSERT_TRUE(plain.original_text.has_value());
  EXPECT_EQ(*plain.original_text, numbered(81, "VAR="));
}

// Every command whose output is an environment listing or an env file gets
// the same masking, whatever the shape of the command line; the rest of the
// output stays as it was.
TEST(SecretListings, MaskedWhereverTheyArePrinted) {
  MinimizerState state;
  state.enabled = true;
  const std::string token = "ghp_0123456789abcdefghij0123456789abcdef";
  struct Case {
    const char* command;
    std::string output;
    const char* expected;  // nullptr: left alone (nothing minimized)
  } cases[] = {
      // Raw listings: a mixed-case name after a secret starts its own line.
      {"env | sort", "a_token=abcdefghijklmnopq\nMixed_Secret=abcdefghijklmnopq\nZ=1\n",
       "a_token=ab[redacted]pq\nMixed_Secret=ab[redacted]pq\nZ=1\n"},
      {"FOO=1 printenv", "API_KEY=" + token + "\nPATH=/bin\n", "API_KEY=gh[redacted]ef\nPATH=/bin\n"},
      {"env; ls missing", "TLS_PRIVATE_KEY=-----BEGIN KEY-----\nMIIEvQIBADANBgk==\nls: cannot access 'missing': No such file\n",
       "TLS_PRIVATE_KEY=--[redacted]--\n[redacted]\nls: cannot access 'missing': No such file\n"},
      {"env | wc -l", "12\n", nullptr},
      // The declaration builtins quote their values; a quoted value may span lines.
      {"declare -p", "declare -x GH_TOKEN=\"" + token + "\"\ndeclare -- HOME=\"/root\"\n",
       "declare -x GH_TOKEN=\"gh[redacted]ef\"\ndeclare -- HOME=\"/root\"\n"},
      {"export -p", "declare -x SSH_PRIVATE_KEY=\"-----BEGIN-----\nAAAA\n-----END-----\"\ndeclare -x NEXT=\"1\"\n",
       "declare -x SSH_PRIVATE_KEY=\"--[redacted]--\"\ndeclare -x NEXT=\"1\"\n"},
      {"declare -p", "declare -a api_keys=([0]=\"" + token + "\" [1]=\"short\")\n",
       "declare -a api_keys=([0]=\"gh[redacted]ef\" [1]=\"[redacted]\")\n"},
      {"set", "AUTH=$'line one\\nline two'\nf () \n{ \n    echo hi\n}\n",
       "AUTH=$'li[redacted]wo'\nf () \n{ \n    echo hi\n}\n"},
      {"set | grep -i auth", "auth_pwd='it'\\''s secret'\n", "auth_pwd='[redacted]'\n"},
      // The declaration builtins only list without assignments; `set` only alone.
      {"set -e; export A=1; ./run", "TOKEN=abc\n", nullptr},
      // Env files, read whole or in part, wherever they are.
      {"sudo cat /app/.env", "# keys\nSTRIPE_SECRET=\"sk_test_abcdefghijkl\"\nPORT=80\n",
       "# keys\nSTRIPE_SECRET=\"sk[redacted]kl\"\nPORT=80\n"},
      {"head -n 3 prod.env", "export DB_PASSWORD='x y'\n", "export DB_PASSWORD='[redacted]'\n"},
      {"tail .env.local", "TOKEN=abc\n", "TOKEN=[redacted]\n"},
      {"cat notes.txt", "TOKEN=abc\n", nullptr},
      // Credentials by shape, under any name and outside assignments.
      {"env", "HOOK=https://hooks.slack.com/services/T00/B00/XXXXXXXX\nID=AKIAABCDEFGHIJKLMNOP\nX=" + token + " tail\n",
       "HOOK=https://hooks.slack.com/services/[redacted]\nID=AK[redacted]OP\nX=gh[redacted]ef tail\n"},
      {"printenv", "NOTE=AKIAABCDEFGHIJKLMNOPQ sk_live_short\n", nullptr},
      // printenv NAME prints the value alone.
      {"printenv GITHUB_TOKEN", token + "\n", "gh[redacted]ef\n"},
      {"printenv HOME", "/home/ada\n", nullptr},
      {"printenv GITHUB_TOKEN | wc -c", "41\n", nullptr},
  };
  for (const auto& c : cases) {
    auto out = minimize(c.command, c.output, 0, state);
    if (!c.expected) {
      EXPECT_FALSE(out.changed) << c.command << "\n" << out.text;
      continue;
    }
    ASSERT_TRUE(out.changed) << c.command;
    EXPECT_EQ(out.text, c.expected) << c.command;
    ASSERT_TRUE(out.original_text.has_value()) << c.command;
    EXPECT_EQ(out.original_text->find("0123456789abcdef"), std::string::npos) << c.command;
  }
}

TEST(SystemFilter, LongValueCutCountsCharacters) {
  std::string value;
  for (int i = 0; i < 161; ++i) value += "é";
  std::string out = run_filter("env", "V=" + value + "\n", 0).text;
  std::string head;
  for (int i = 0; i < 80; ++i) head += "é";
  EXPECT_EQ(out, "V=" + head + "… (161 chars)\n");
}

TEST(SystemFilter, LogTimestampCutMovesToCharacterBoundary) {
  // The 19-byte timestamp ends inside "é": the rest of each line still tells
  // them apart, so nothing folds.
  std::string log = "2024-01-01T10:00:0é first\n2024-01-01T10:00:0é second\n";
  EXPECT_FALSE(run_filter("log", log, 0).changed);
}

}  // namespace
