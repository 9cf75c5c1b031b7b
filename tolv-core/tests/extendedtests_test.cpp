/*
 * Checks the predicates of the test command, partly against bash and partly against fixed tables.
 * For file tests, PredicateTree creates the operands on disk, nested loops write one bash script
 * that prints a status per check, and the same loops then call the evaluate functions. Results are
 * paired by position, so both loops must visit operators and names in the same order. Strings,
 * integers, terminals, options, variables and access times are compared with written expectations
 * instead.
 */
#include "tolv-core/extendedtests.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/testing/bash.hpp"
#include "tolv-core/interpreter.hpp"

using namespace tolv;
namespace fs = std::filesystem;

namespace {

// A directory of files of every kind the file tests tell apart.
struct PredicateTree {
  fs::path dir;
  // Kept open as long as the tree exists and closed by the destructor.
  int sock = -1;
  PredicateTree() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/tolv-test-XXXXXX";
    dir = mkdtemp(t);
    auto file = [&](const char* name, const char* data, mode_t mode) {
      // The temporary stream is closed at the end of this statement, before chmod. The order
      // matters: a file of mode 0000 could not be opened for writing afterwards, a write may clear
      // set-user-ID bits, and chmod sets the exact mode whatever the umask is.
      std::ofstream(dir / name) << data;
      chmod((dir / name).c_str(), mode);
    };
    file("empty", "", 0644);
    file("full", "data", 0644);
    file("none", "x", 0000);
    file("exec", "#!/bin/sh\n", 0755);
    file("wonly", "x", 0200);
    file("suid", "x", 04755);
    file("sgid", "x", 02755);
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "sticky");
    chmod((dir / "sticky").c_str(), 01777);
    symlink("full", (dir / "link").c_str());
    symlink("sub", (dir / "dirlink").c_str());
    // The target does not exist, so tests that follow links see nothing here, while -h and -L look
    // at the link itself.
    symlink("nowhere", (dir / "dangling").c_str());
    // A second name for the same inode, which gives -ef a pair that is equal without any symbolic
    // link.
    link((dir / "full").c_str(), (dir / "hard").c_str());
    mkfifo((dir / "fifo").c_str(), 0644);
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The size limit keeps a long directory name from running past sun_path.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", dir.c_str());
    bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Timestamps one second apart, old < mid < new.
    const char* stamped[] = {"old", "mid", "new"};
    for (int i = 0; i < 3; ++i) {
      std::ofstream(dir / stamped[i]) << "t";
      timespec ts[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
      utimensat(AT_FDCWD, (dir / stamped[i]).c_str(), ts, 0);
    }
    // Same second as mid but 500 nanoseconds later, so a comparison by whole seconds would take
    // the two for equally old.
    timespec same_second[2] = {{1600000001, 500}, {1600000001, 500}};
    std::ofstream(dir / "mid_ns") << "t";
    utimensat(AT_FDCWD, (dir / "mid_ns").c_str(), same_second, 0);
  }
  ~PredicateTree() {
    ::close(sock);
    fs::remove_all(dir);
  }
};

// Exit statuses of `test` in /bin/bash, one line per script command.
std::vector<int> bash_test_statuses(const fs::path& dir, const std::string& script) {
  // The operands are relative names, so bash has to be given the tree's directory.
  std::istringstream in(vorn::base::testing::run_bash(script, dir.string()).out);
  std::vector<int> out;
  // Reading stops at the first thing that is not a number, so a script that goes wrong gives a
  // short list. Callers compare the size before they use the list.
  for (int v; in >> v;) out.push_back(v);
  return out;
}

// These are pasted between double quotes into the script without escaping, so a new name must not
// contain a quote, dollar sign, backquote or backslash. The empty string and a missing file are
// there because they must give false or true, not an error.
const char* kNames[] = {"empty", "full", "none", "exec", "wonly", "suid", "sgid", "sub", "sticky", "link",
                        "dirlink", "dangling", "hard", "fifo", "sock", "missing", "", "/dev/null", "/"};

}  // namespace

TEST(TestPredicates, FileTestsAgreeWithTheReferenceShell) {
  PredicateTree f;
  Interpreter shell;
  shell.working_dir = f.dir.string();  // the process's own directory differs
  ExecutionParameters params;
  const char* ops[] = {"-e", "-a", "-b", "-c", "-d", "-f", "-g", "-h", "-L", "-k", "-p",
                       "-r", "-s", "-u", "-w", "-x", "-G", "-O", "-S"};
  std::string script;
  for (auto op : ops)
    for (auto name : kNames) script += std::string("test ") + op + " \"" + name + "\"; echo $?;";
  auto expected = bash_test_statuses(f.dir, script);
  // Guards the unchecked indexing below: 19 operators times 19 names need 361 statuses.
  ASSERT_EQ(expected.size(), std::size(ops) * std::size(kNames));
  size_t i = 0;
  for (auto op : ops) {
    auto p = parse_unary_predicate(op);
    ASSERT_TRUE(p) << op;
    for (auto name : kNames) {
      auto r = evaluate_unary_test_predicate(*p, name, shell, params);
      ASSERT_TRUE(r.ok()) << op << " " << name;
      // Exit status 0 means true. The index moves on once per check, which keeps it in step with
      // the script.
      EXPECT_EQ(*r, expected[i++] == 0) << "test " << op << " '" << name << "'";
    }
  }
}

TEST(TestPredicates, FileComparisonsAgreeWithTheReferenceShell) {
  PredicateTree f;
  Interpreter shell;
  shell.working_dir = f.dir.string();
  // Two different missing names let the comparisons also cover the case where neither file exists.
  const char* names[] = {"old", "mid", "mid_ns", "new", "full", "hard", "link", "missing", "missing2", "none"};
  const char* ops[] = {"-nt", "-ot", "-ef"};
  std::string script;
  for (auto op : ops)
    for (auto l : names)
      for (auto r : names) script += std::string("test ") + l + " " + op + " " + r + "; echo $?;";
  auto expected = bash_test_statuses(f.dir, script);
  // 3 operators times 10 by 10 names make 300 statuses, in the order of the loops below.
  ASSERT_EQ(expected.size(), std::size(ops) * std::size(names) * std::size(names));
  size_t i = 0;
  for (auto op : ops)
    for (auto l : names)
      for (auto r : names) {
        auto res = evaluate_binary_test_predicate(*parse_binary_predicate(op), l, r, shell);
        ASSERT_TRUE(res.ok());
        // Taken before the special case below, so the index advances for every pair, whatever
        // happens to the expected value.
        bool want = expected[i++] == 0;
        // -ef first needs read access to both files, where bash compares their status only:
        // the mode-0000 file is the same as nothing unless the user is root, who reads it.
        if (std::string_view(op) == "-ef" && (std::string_view(l) == "none" || std::string_view(r) == "none"))
          want = want && ::geteuid() == 0;
        EXPECT_EQ(*res, want) << l << " " << op << " " << r;
      }
}

TEST(TestPredicates, StringsAndIntegers) {
  Interpreter shell;
  // A malformed operand makes an integer comparison false, not an error: 9a, an empty string, a
  // lone minus, and a 20-digit number that does not fit in 64 bits. Blanks around a number are
  // ignored, including the Unicode spaces in the row with 7; its literal is cut in two because a
  // hex escape would otherwise swallow the 7 as another digit.
  struct Case {
    const char* left;
    const char* op;
    const char* right;
    bool expected;
  } cases[] = {
      {"10", "-gt", "9", true},      {" 10 ", "-eq", "10", true},  {"+5", "-eq", "5", true},
      {"-3", "-lt", "-2", true},     {"10", "-gt", "9a", false},   {"99999999999999999999", "-gt", "1", false},
      {"-9223372036854775808", "-lt", "9223372036854775807", true},
      {"", "-eq", "0", false},       {"-", "-eq", "0", false},     {"5", "-ne", "5", false},
      {"4", "-le", "4", true},       {"4", "-ge", "5", false},     {"\xc2\xa0" "7\xe3\x80\x80", "-eq", "7", true},
      {"abc", "=", "abc", true},     {"abc", "==", "abd", false},  {"a", "!=", "b", true},
      {"ab", "<", "abc", true},      {"b", ">", "a", true},        {"\xc3\xa9", ">", "z", true},
  };
  for (auto& c : cases) {
    auto p = parse_binary_predicate(c.op);
    ASSERT_TRUE(p) << c.op;
    auto r = evaluate_binary_test_predicate(*p, c.left, c.right, shell);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected) << "'" << c.left << "' " << c.op << " '" << c.right << "'";
  }
  ExecutionParameters params;
  EXPECT_TRUE(*evaluate_unary_test_predicate(UnaryPredicate::StringIsEmpty, "", shell, params));
  EXPECT_FALSE(*evaluate_unary_test_predicate(UnaryPredicate::StringIsEmpty, "x", shell, params));
  // A single space is content; nothing is trimmed for the string tests.
  EXPECT_TRUE(*evaluate_unary_test_predicate(UnaryPredicate::StringIsNonEmpty, " ", shell, params));
  // This function does not evaluate regular expressions, and says so with an error, so a caller
  // cannot mistake it for a failed match.
  auto unsupported = evaluate_binary_test_predicate(BinaryPredicate::RegexMatch, "a", "a", shell);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().message(), "not yet implemented: unsupported test binary predicate");
}

TEST(TestPredicates, TerminalsOptionsAndVariables) {
  Interpreter shell;
  ExecutionParameters params;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Descriptor 5 goes into the shell's table and 6 into the parameters' table, so both have to be
  // consulted. The numbers are the shell's own, not those of the process. The descriptor is handed
  // to UniqueFd, so only the other ends are closed by hand below.
  shell.open_files.set(5, OpenFile::file(UniqueFd(slave)));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  params.open_files.set(6, OpenFile::pipe_reader(UniqueFd(fds[0])));
  // The operand is read as an integer, with blanks and a plus sign allowed. Text, negative
  // numbers, unopened descriptors and values too large for an int give false without an error.
  // Descriptor 6 is open but is a pipe.
  struct Case {
    const char* operand;
    bool expected;
  } ttys[] = {{"5", true}, {" 5 ", true}, {"+5", true}, {"6", false}, {"x", false}, {"-1", false},
              {"", false}, {"99", false}, {"99999999999", false}};
  for (auto& c : ttys) {
    auto r = evaluate_unary_test_predicate(UnaryPredicate::Terminal, c.operand, shell, params);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected) << "-t '" << c.operand << "'";
  }
  ::close(master);
  ::close(fds[1]);

  shell.options.xtrace = true;
  shell.options.extglob = true;
  // xtrace belongs to the set -o options, while extglob is a shopt option, so -o does not find it
  // although it is on.
  EXPECT_TRUE(*evaluate_unary_test_predicate(UnaryPredicate::ShellOptionEnabled, "xtrace", shell, params));
  EXPECT_FALSE(*evaluate_unary_test_predicate(UnaryPredicate::ShellOptionEnabled, "extglob", shell, params));
  EXPECT_FALSE(*evaluate_unary_test_predicate(UnaryPredicate::ShellOptionEnabled, "nosuch", shell, params));

  auto set = [&](const char* name, const char* value) {
    ASSERT_TRUE(shell.env.update_or_add(name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                        ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  };
  set("empty", "");
  set("ref", "empty");
  // The value of ref is the name of another variable. -R has to look at ref itself; following the
  // reference would end at empty, which is not a reference.
  shell.env.get_mut("ref")->treat_as_nameref = true;
  // A variable holding an empty string still counts as set.
  EXPECT_TRUE(*evaluate_unary_test_predicate(UnaryPredicate::VariableSet, "empty", shell, params));
  EXPECT_FALSE(*evaluate_unary_test_predicate(UnaryPredicate::VariableSet, "nosuch", shell, params));
  EXPECT_FALSE(*evaluate_unary_test_predicate(UnaryPredicate::VariableIsNameRef, "empty", shell, params));
  EXPECT_TRUE(*evaluate_unary_test_predicate(UnaryPredicate::VariableIsNameRef, "ref", shell, params));

  // -N: modified after the last read, compared to the nanosecond.
  char dir[] = "/tmp/tolv-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f";
  std::ofstream(file) << "x";
  // Both times lie in the same second, so only the nanoseconds decide. The modification must be
  // strictly later: 700 against 700 is false.
  auto stamp = [&](long atime_ns, long mtime_ns) {
    timespec ts[2] = {{1600000000, atime_ns}, {1600000000, mtime_ns}};
    utimensat(AT_FDCWD, file.c_str(), ts, 0);
    return *evaluate_unary_test_predicate(UnaryPredicate::ModifiedSinceLastRead, file, shell, params);
  };
  EXPECT_TRUE(stamp(500, 700));
  EXPECT_FALSE(stamp(700, 700));
  EXPECT_FALSE(stamp(700, 500));
  // No such file exists, which gives false and not an error.
  EXPECT_FALSE(*evaluate_unary_test_predicate(UnaryPredicate::ModifiedSinceLastRead, file + "x", shell, params));
  fs::remove_all(dir);
}
