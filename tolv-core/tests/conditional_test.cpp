/*
 * Checks how `test` argument lists and `[[ ]]` commands are evaluated, in large part by giving the
 * same cases to /bin/bash and comparing exit statuses. A comparison builds a tree of sample files,
 * generates cases, writes them as one script that prints `$?` after each, and then pairs the
 * printed numbers with the in-process results by index. That pairing holds only while the script
 * prints exactly one number per case. Both sides must also look at the same directory: the script
 * changes into it, and the interpreter gets it as working_dir. Fixed tables cover what depends on
 * shell state, such as variables, diagnostics, BASH_REMATCH and the matcher for alternatives.
 */
#include "tolv-core/conditional.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tolv-core/interpreter.hpp"
#include "tolv-core/regex.hpp"
#include "tolv-core/tests/shell_fixture.hpp"
#include "tolv-parser/parser.hpp"

using namespace tolv;
using tolv::testing::TempTree;

namespace {

// Single quotes keep all text literal except the quote itself, so each one closes the string, adds
// an escaped quote and reopens it: a'b becomes 'a'\''b'. An empty string becomes '', which the
// shell still counts as an argument.
std::string single_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs the script in `dir` under /bin/bash and reads one status per line.
std::vector<int> bash_statuses_via_file(const std::string& dir, const std::string& script) {
  // A file carries scripts too long for a command-line argument; the exhaustive test below
  // produces over 41000 lines.
  std::string path = dir + "/.script";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before bash reads it.
  std::ofstream(path) << script;
  // The cd makes relative names such as `full` resolve inside the sample tree. Refused cases print
  // many diagnostics, which are dropped here so that they don't flood the test output.
  std::string cmd = "cd " + single_quoted(dir) + " && /bin/bash .script 2>/dev/null";
  std::vector<int> out;
  // If popen fails, the result stays empty, and the callers notice it by comparing sizes. Reading
  // also stops at the first text that is not a number.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    int v;
    while (fscanf(p, "%d", &v) == 1) out.push_back(v);
    pclose(p);
  }
  ::unlink(path.c_str());
  return out;
}

// 0 true, 1 false, 2 refused (as the builtin reports it), -1 another error.
int our_test_status(Interpreter& shell, const std::vector<std::string>& args) {
  auto params = shell.default_execution_parameters();
  std::string diagnostic;
  auto r = execute_test_command(shell, params, args, &diagnostic);
  // `r` tells whether the evaluation succeeded and `*r` what it found. Shell statuses run the
  // other way from bool, so true becomes 0.
  if (r) return *r ? 0 : 1;
  // bash prints statuses from 0 to 255, so -1 can't match any of them and an unexpected kind of
  // error shows up as a mismatch.
  return r.error().kind() == ErrorKind::TestCommandParseError ? 2 : -1;
}

// Serves both as a script line for bash and as the label in failure messages. Operators are quoted
// as well, which keeps `<` and `(` from being read as redirection or grouping: {"a", "<", "b"}
// gives test 'a' '<' 'b'.
std::string show(const std::vector<std::string>& args) {
  std::string s = "test";
  for (const auto& a : args) s += " " + single_quoted(a);
  return s;
}

// Returns a pointer into `program`, which must outlive its use. The first command of the text has
// to be a [[ ]] command.
const parser::CondExpr* cond_of(const parser::Program& program) {
  const auto& cmd = program.complete_commands.at(0)->items.at(0).and_or.first.commands.at(0);
  return cmd->as<parser::CondCommand>()->expression.get();
}

// Status of one [[ ]] command parsed from `text`.
int our_cond_status(Interpreter& shell, const std::string& text) {
  // A parse failure gets -2, which is no shell status, so it can't pass for a false or refused
  // condition.
  auto program = parser::parse_program(text);
  if (!program) return -2;
  auto params = shell.default_execution_parameters();
  // `program` owns the expression and therefore has to stay in scope during this call.
  auto r = execute_extended_test_command(shell, params, *cond_of(*program));
  if (r) return *r ? 0 : 1;
  // Errors are turned into statuses by the same function that the error tests check; an unusable
  // regular expression comes out as 2.
  return exit_status_for_error(r.error()).status();
}

// Files of every kind the predicates tell apart, made the way a case
// script would make them.
void make_fixture(const TempTree& t) {
  // The steps are joined with &&, so one failing step makes the whole command fail. `old` and
  // `new` get fixed dates a year apart, so -nt and -ot don't depend on how fast the files are
  // made. `hard` shares its inode with `full`, which gives -ef a true case between two names.
  // `none` has no permission bits; what -r says about it depends on the user, but bash runs as the
  // same one.
  std::string script =
      "cd " + single_quoted(t.root()) +
      " && echo data > full && : > empty && mkdir dir && ln -s full link && ln -s nowhere dangling"
      " && ln full hard && mkfifo fifo && echo x > none && chmod 000 none && echo x > exe && chmod 755 exe"
      " && echo x > suid && chmod 4755 suid && touch -d '2001-01-01' old && touch -d '2002-02-02' new";
  ASSERT_EQ(std::system(script.c_str()), 0);
}

// Every argument list of up to four words over an alphabet that covers the
// connectives, the operators and operands that look like them.
std::vector<std::vector<std::string>> short_argument_lists() {
  // The 14 words give 1 + 14 + 196 + 2744 + 38416 = 41371 lists. One more word would add over
  // 12000, so extend this with care.
  const std::vector<std::string> alphabet = {"", "a", "!", "(", ")", "-a", "-o", "-n", "=", "<", "1", "-eq", "-f", "]"};
  // The start value is one empty list, so `test` without arguments is covered too.
  std::vector<std::vector<std::string>> lists = {{}};
  // Holds the lists of the previous length. Each round extends every one of them by every word, so
  // no list comes up twice.
  std::vector<std::vector<std::string>> frontier = {{}};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::vector<std::string>> next;
    for (const auto& prefix : frontier)
      for (const auto& w : alphabet) {
        auto l = prefix;
        l.push_back(w);
        next.push_back(l);
      }
    // Copies the lists, because the next line moves `next` away.
    lists.insert(lists.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  return lists;
}

// Each list becomes a line such as test '-n' 'a'; echo $?, and line i of the output belongs to
// lists[i]. The function returns void because ASSERT_EQ leaves it with a plain return.
void compare_with_bash(const std::string& dir, const std::vector<std::vector<std::string>>& lists) {
  std::string script;
  for (const auto& l : lists) script += show(l) + "; echo $?\n";
  auto expected = bash_statuses_via_file(dir, script);
  // Without equal sizes the index below could run past `expected`, and a lost line would shift all
  // later results.
  ASSERT_EQ(expected.size(), lists.size());
  Interpreter shell;
  // This process doesn't change its own directory, so the interpreter has to be told where
  // relative file names start.
  shell.working_dir = dir;
  int mismatches = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    int ours = our_test_status(shell, lists[i]);
    // The counter goes up only when the statuses differ, and it keeps counting after the 20th
    // report. With 25 mismatches there are 20 messages, and the final check then shows 25.
    if (ours != expected[i] && ++mismatches <= 20)
      ADD_FAILURE() << show(lists[i]) << ": bash " << expected[i] << ", ours " << ours;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace

// POSIX defines `test` by its number of arguments up to four, so this length reaches each of those
// cases.
TEST(TestCommand, ShortArgumentListsMatchBash) {
  TempTree t;
  make_fixture(t);
  compare_with_bash(t.root(), short_argument_lists());
}

// Samples lists of five to eight words, where the connectives and parentheses have to be parsed as
// an expression. Trying all of them is out of reach: 17 words give 1419857 lists at length five
// alone.
TEST(TestCommand, LongArgumentListsMatchBash) {
  TempTree t;
  make_fixture(t);
  const std::vector<std::string> alphabet = {"", "a", "b", "!", "(", ")", "-a", "-o", "-n", "-z", "=", "!=", "-lt", "2",
                                             "full", "-q", "-"};
  // The fixed seed makes a failure repeatable. The standard fixes the output of mt19937, and
  // taking remainders instead of using a distribution class keeps the lists the same with every
  // standard library.
  std::mt19937 rng(8);
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 4000; ++i) {
    // rng() % 4 is 0 to 3, so the length is 5 to 8.
    std::vector<std::string> l(5 + rng() % 4);
    for (auto& w : l) w = alphabet[rng() % alphabet.size()];
    lists.push_back(std::move(l));
  }
  compare_with_bash(t.root(), lists);
}

TEST(TestCommand, PredicatesAndOperatorsMatchBash) {
  TempTree t;
  make_fixture(t);
  // Besides the sample files there is a name that doesn't exist, the empty name, and a character
  // device for -c.
  const std::vector<std::string> files = {"full", "empty", "dir", "link", "dangling", "hard", "fifo", "none",
                                          "exe",  "suid",  "old", "new",  "missing", "",     "/dev/null"};
  std::vector<std::vector<std::string>> lists;
  for (const char* op : {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-p", "-r", "-s", "-u", "-w", "-x",
                         "-G", "-L", "-N", "-O", "-S"})
    for (const auto& f : files) lists.push_back({op, f});
  for (const char* op : {"-ef", "-nt", "-ot"})
    for (const auto& l : files)
      for (const auto& r : {"full", "hard", "old", "new", "missing", "link"}) lists.push_back({l, op, r});
  // Covers blanks, signs, a leading zero and text that is no number. 9223372036854775807 is the
  // largest signed 64-bit value and the next entry is one past it, so overflow is compared as
  // well.
  const std::vector<std::string> numbers = {"0", "1", "-1", " 7 ", "+3", "08", "x", "", "9223372036854775807",
                                            "9223372036854775808", "-9223372036854775808", "1a"};
  for (const char* op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})
    for (const auto& l : numbers)
      for (const auto& r : {"0", "1", "-1", "7", "x"}) lists.push_back({l, op, r});
  // Words next to those operators that are none.
  for (const char* op : {"-et", "-nq", "-lg", "-g", "-gte", "+lt", "lt"}) lists.push_back({"1", op, "1"});
  // Includes a letter of two bytes in UTF-8, upper and lower case for the ordering operators, and
  // operands that look like operators themselves.
  const std::vector<std::string> strings = {"", "a", "b", "B", "ab", "\xc3\xa9", "-n", "="};
  for (const char* op : {"=", "==", "!=", "<", ">"})
    for (const auto& l : strings)
      for (const auto& r : strings) lists.push_back({l, op, r});
  for (const auto& s : strings) {
    lists.push_back({"-z", s});
    lists.push_back({"-n", s});
  }
  for (const char* fd : {"0", "1", "2", " 2 ", "x", "-1", "99", ""}) lists.push_back({"-t", fd});
  // braceexpand is on by default in bash, while extglob is a shopt option and not one of `set -o`,
  // so the list holds more than plain on and off options.
  for (const char* o : {"errexit", "xtrace", "nosuch", "extglob", "braceexpand"}) lists.push_back({"-o", o});
  compare_with_bash(t.root(), lists);
}

TEST(TestCommand, VariablesAndOptions) {
  Interpreter shell;
  // Set but empty: -v asks whether a variable has a value, not whether the value has text, so `-v
  // x` is true.
  ASSERT_TRUE(shell.env.update_or_add("x", AssignedValue::make_scalar(""), UpdateAdjustment::Standard,
                                      ScopeFilter::AnyScope, ScopeType::Global));
  // The element without a key lands at index 0 and the other at 3. Index 1 stays a gap, so arr[3]
  // is set and arr[1] is not.
  ASSERT_TRUE(shell.env.update_or_add("arr", AssignedValue::make_array({{std::nullopt, "a"}, {std::string("3"), "b"}}),
                                      UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global));
  // A reference holds the name of its target as its value. `-v r` follows it to x, while `-R r`
  // asks about r itself.
  ShellVariable ref(std::string("x"));
  ref.treat_as_nameref = true;
  ASSERT_TRUE(shell.env.add("r", ref, ScopeType::Global));
  ShellVariable declared;  // declared without a value
  ASSERT_TRUE(shell.env.add("d", declared, ScopeType::Global));
  shell.options.xtrace = true;
  // A scalar counts as its own element 0, so x[0] is set and x[1] is not. Parameter 0 has a value
  // even in a new interpreter, but 1 has none because no arguments were given.
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"-v", "x"}, 0},          {{"-v", "d"}, 1},         {{"-v", "nosuch"}, 1},  {{"-v", "arr"}, 0},
      {{"-v", "arr[3]"}, 0},     {{"-v", "arr[1]"}, 1},    {{"-v", "arr[@]"}, 0},  {{"-v", "x[0]"}, 0},
      {{"-v", "x[1]"}, 1},       {{"-v", "r"}, 0},         {{"-R", "r"}, 0},       {{"-R", "x"}, 1},
      {{"-v", "0"}, 0},          {{"-v", "1"}, 1},         {{"-v", "@"}, 1},       {{"-v", ""}, 1},
      {{"-o", "xtrace"}, 0},     {{"-o", "errexit"}, 1},   {{"-o", "extglob"}, 1}, {{"-o", "nosuch"}, 1},
  };
  for (const auto& row : rows) EXPECT_EQ(our_test_status(shell, row.args), row.status) << show(row.args);
}

// A status of 2 alone doesn't show why a list was refused, so the text is checked too. It names
// the offending word: 10 is a valid number, so 9a is reported, and an empty operand leaves nothing
// before the colon. With the same unknown -q, two words ask for a unary operator and three for a
// binary one.
TEST(TestCommand, RefusalsCarryTheirReason) {
  Interpreter shell;
  auto params = shell.default_execution_parameters();
  struct Row {
    std::vector<std::string> args;
    const char* diagnostic;
  } rows[] = {
      {{"10", "-gt", "9a"}, "9a: integer expression expected"},
      {{"", "-eq", "0"}, ": integer expression expected"},
      {{"-q", "x"}, "-q: unary operator expected"},
      {{"a", "-q", "b"}, "-q: binary operator expected"},
  };
  for (const auto& row : rows) {
    std::string diagnostic;
    auto r = execute_test_command(shell, params, row.args, &diagnostic);
    // r.error() may be read only when the call has failed, so this has to stop the test rather
    // than just record a failure.
    ASSERT_FALSE(r) << show(row.args);
    EXPECT_EQ(r.error().kind(), ErrorKind::TestCommandParseError);
    EXPECT_EQ(exit_status_for_error(r.error()).status(), 2);
    EXPECT_EQ(diagnostic, row.diagnostic);
  }
}

TEST(ExtendedTest, FileAndStringTestsMatchBash) {
  TempTree t;
  make_fixture(t);
  // These are pieces of shell source and not word lists, so '' stands for an empty operand, and
  // quoting, expansion and precedence are tested along with the operators.
  std::vector<std::string> exprs;
  const std::vector<std::string> files = {"full", "empty", "dir", "link", "dangling", "fifo", "none", "exe",
                                          "old",  "new",   "missing", "''", "/dev/null"};
  for (const char* op : {"-a", "-d", "-e", "-f", "-h", "-L", "-p", "-r", "-s", "-u", "-w", "-x", "-N", "-O", "-S"})
    for (const auto& f : files) exprs.push_back(std::string(op) + " " + f);
  for (const char* op : {"-ef", "-nt", "-ot"})
    for (const char* l : {"full", "hard", "old", "new", "missing"})
      for (const char* r : {"full", "old", "missing"}) exprs.push_back(std::string(l) + " " + op + " " + r);
  for (const char* op : {"<", ">"})
    for (const char* l : {"''", "a", "b", "B", "ab"})
      for (const char* r : {"''", "a", "ab", "B"}) exprs.push_back(std::string(l) + " " + op + " " + r);
  for (const char* e : {"a", "''", "-n ''", "-z ''", "-z a", "! a", "! ''", "a && ''", "'' || a", "'' || ''",
                        "a && ( '' || b )", "! ( a && '' )", "-f full && -d dir", "-e missing || ! -e full"})
    exprs.push_back(e);
  // Operand expansion, patterns and arithmetic.
  for (const char* e :
       {"abc == a*", "abc == \"a*\"", "abc = a\\*", "abc != a?c", "ab == @(a|b)b", "ab == !(x)", "a{b,c} == \"a{b,c}\"",
        "a{b,c} == 'ab ac'", "* == '*'", "full == f*", "'' == ''", "'' == *", "a-b == [a]-[b]", "x == [!a]",
        "$'a\\nb' == a?b", "1+1 -eq 2", "2*3 -gt 5", "08 -eq 8", "1/0 -eq 1", "' 5 ' -eq 5", "'' -eq 0", "x -eq 0",
        "-1 -lt 0", "9223372036854775807 -gt 0"})
    exprs.push_back(e);

  // Both shells get the same text. `abc == a*` prints 0 because the unquoted right side is a
  // pattern, while `abc == "a*"` prints 1. Operands of -gt are arithmetic, so `2*3 -gt 5` compares
  // 6 with 5. An expression that made bash give up on the script would cut the output short and
  // fail the size check.
  std::string script;
  for (const auto& e : exprs) script += "[[ " + e + " ]]; echo $?\n";
  auto expected = bash_statuses_via_file(t.root(), script);
  ASSERT_EQ(expected.size(), exprs.size());
  Interpreter shell;
  shell.working_dir = t.root();
  for (size_t i = 0; i < exprs.size(); ++i)
    EXPECT_EQ(our_cond_status(shell, "[[ " + exprs[i] + " ]]"), expected[i]) << "[[ " << exprs[i] << " ]]";
}

TEST(ExtendedTest, RightSideIsNotEvaluatedWhenTheLeftDecides) {
  Interpreter shell;
  // An unusable regular expression ends the command with status 2 when it is reached.
  EXPECT_EQ(our_cond_status(shell, "[[ a =~ *a ]]"), 2);
  // Status 1 shows that the regular expression was skipped, since reaching it would have given 2.
  // In the next line a true left side settles || in the same way, and in the last one the false
  // group passes control on to -z.
  EXPECT_EQ(our_cond_status(shell, "[[ -n '' && a =~ *a ]]"), 1);
  EXPECT_EQ(our_cond_status(shell, "[[ -n x || a =~ *a ]]"), 0);
  EXPECT_EQ(our_cond_status(shell, "[[ ( -n '' && a =~ *a ) || -z '' ]]"), 0);
}

TEST(ExtendedTest, RegexMatchSetsRematch) {
  Interpreter shell;
  // A trial compilation finds out whether the regular expression engine exists. Only Unimplemented
  // skips the test; with another error it goes on and fails.
  auto probe = compile_regex_cached("a", false, false);
  if (!probe && probe.error().kind() == ErrorKind::Unimplemented) GTEST_SKIP() << "regular expressions not built yet";
  // Reads the variable anew on each call, since each match replaces it. A missing variable and one
  // that is no indexed array both come back as an empty list.
  auto rematch = [&] {
    auto v = shell.env.get("BASH_REMATCH");
    std::vector<std::string> out;
    if (v && v->second->value.is_indexed())
      for (const auto& [k, s] : std::get<IndexedArray>(v->second->value.storage())) out.push_back(s);
    return out;
  };
  EXPECT_EQ(our_cond_status(shell, "[[ x1 =~ x([0-9])(y)? ]]"), 0);
  // Element 0 is the whole match. The optional group (y)? took no part but still gets an empty
  // element, so later groups would keep their numbers.
  EXPECT_EQ(rematch(), (std::vector<std::string>{"x1", "1", ""}));
  EXPECT_EQ(our_cond_status(shell, "[[ y =~ z ]]"), 1);
  // A failed match must not leave the groups of the previous one behind.
  EXPECT_TRUE(rematch().empty());
  EXPECT_EQ(our_cond_status(shell, "[[ abc =~ ^a{1,2} ]]"), 0);
  // ^ matches only at the start of the text and not after a newline inside it.
  EXPECT_EQ(our_cond_status(shell, "[[ $'a\\nb' =~ ^b ]]"), 1);
  // The shell sees x\( here, where the escaped parenthesis is plain text. The pattern is valid and
  // simply doesn't match, hence 1 and not 2.
  EXPECT_EQ(our_cond_status(shell, "[[ x =~ x\\( ]]"), 1);
  EXPECT_EQ(our_cond_status(shell, "[[ '*a' =~ *a ]]"), 2);
  EXPECT_EQ(our_cond_status(shell, "[[ 'a\\' =~ [\\\\] ]]"), 0);
  EXPECT_EQ(rematch(), (std::vector<std::string>{"\\"}));
  shell.options.nocasematch = true;
  EXPECT_EQ(our_cond_status(shell, "[[ ABC =~ ^abc$ ]]"), 0);
}

// A repeated group over a long text needs more matching stack than a short
// one; it must still match, with the last repetition in its group.
TEST(ExtendedTest, RegexRepeatedGroupOverLongText) {
  Interpreter shell;
  auto probe = compile_regex_cached("a", false, false);
  if (!probe && probe.error().kind() == ErrorKind::Unimplemented) GTEST_SKIP() << "regular expressions not built yet";
  // 400000 letters of one byte and a last one of two bytes in UTF-8 make the 400002 bytes expected
  // below.
  EXPECT_EQ(our_cond_status(shell, "[[ " + std::string(400000, 'a') + "\xc3\xa9 =~ ^(a|\xc3\xa9)*$ ]]"), 0);
  auto v = shell.env.get("BASH_REMATCH");
  ASSERT_TRUE(v && v->second->value.is_indexed());
  std::vector<std::string> groups;
  for (const auto& [k, s] : std::get<IndexedArray>(v->second->value.storage())) groups.push_back(s);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 400002u);
  EXPECT_EQ(groups[1], "\xc3\xa9");
}

TEST(ExtendedTest, AlternativesMatcherTakesWordListsAndDeclinesGroups) {
  // A span is a half-open byte range. For (b|bcd|c) in abcde, b and bcd both fit at offset 1,
  // before c at 2; the longer one wins, which gives 1 to 4.
  struct Case {
    const char* ere;
    const char* text;
    std::optional<std::pair<size_t, size_t>> span;  // none: no match
  } cases[] = {
      {"^(ab|abc|x.y)$", "abc", std::make_pair(0, 3)},
      {"(b|bcd|c)", "abcde", std::make_pair(1, 4)},     // leftmost, then longest
      {"(b|c[d]e)", "acdeb", std::make_pair(1, 4)},     // a pattern among the words
      {"^ab|cd$", "xab cd", std::make_pair(4, 6)},      // anchors of the words themselves
      {"^ab|cd$", "ab", std::make_pair(0, 2)},
      {"^ab|cd$", "cdx", std::nullopt},
      {"(a\\|b|q)", "a|b", std::make_pair(0, 3)},       // an escaped bar is text
      {"([|]|q)", "|", std::make_pair(0, 1)},           // and so is one in brackets
  };
  for (const auto& c : cases) {
    // An empty result means that the matcher declines the pattern, which is different from a
    // pattern that finds nothing.
    auto re = alternatives_ere_matcher(c.ere, false, false);
    ASSERT_TRUE(re) << c.ere;
    auto found = re->find(c.text);
    ASSERT_TRUE(found.ok()) << c.ere;
    // There are two layers: `found` says whether the search ran without error, and the optional
    // inside it whether there was a match. A miss is therefore a success without a value.
    if (!c.span) {
      EXPECT_FALSE(found->has_value()) << c.ere << " " << c.text;
      continue;
    }
    ASSERT_TRUE(found->has_value()) << c.ere << " " << c.text;
    EXPECT_EQ((*found)->groups[0], c.span) << c.ere << " " << c.text;
  }
  // Groups inside, an unclosed group, a lone word and a bad part are left to the compiler.
  for (const char* ere : {"^(a|(b))$", "(a|b", "abc", "(a|[z-a])"}) EXPECT_FALSE(alternatives_ere_matcher(ere, false, false)) << ere;
}
