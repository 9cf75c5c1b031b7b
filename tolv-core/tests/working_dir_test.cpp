/*
 * Checks the interpreter's own notion of a current directory: lexical path cleaning, the moves
 * made by set_working_dir, and the PWD and OLDPWD variables that follow them. The tests work on
 * temporary trees and compare interp.working_dir with the variables after each step, since the two
 * can differ. The steps within a test build on each other, because relative targets start from the
 * directory set before.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "tolv-core/command_search.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/tests/shell_fixture.hpp"

using namespace tolv;
using tolv::testing::TempTree;

namespace {

// The marker tells an unset variable from an empty one.
std::string var_text(const Interpreter& interp, const char* name) {
  return interp.env.get_str(name, nullptr).value_or("<none>");
}

}  // namespace

TEST(WorkingDir, NormalisesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b/..", "/a"}, {"/..", "/"}, {"/a//b///", "/a/b"}, {"/a/./x/../y", "/a/y"},
      {"/", "/"},        {"a/../..", ".."}, {"./", "."},
      // A leading "//" is kept; three or more slashes are one.
      {"//", "//"},      {"//a/..", "//"}, {"///a", "/a"}, {"//a//b", "//a/b"},
  };
  // A ".." at the root is dropped, but one that climbs out of a relative path is kept: "a/../.."
  // leaves "..". A path that cancels out becomes "." and not an empty string.
  for (const auto& c : cases) EXPECT_EQ(normalize_path_lexically(c.in), c.want) << c.in;
}

TEST(WorkingDir, ChangesAndKeepsPwdAndOldpwd) {
  TempTree t;
  t.dir("a");
  t.dir("a/x");
  t.dir("a/y");
  ::symlink(t.path("a/y").c_str(), t.path("link").c_str());
  // Recorded to prove at the end that the process's own directory never moves; only the
  // interpreter's does.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);

  Interpreter interp;
  ASSERT_TRUE(set_working_dir(interp, t.path("a")).ok());
  EXPECT_EQ(interp.working_dir, t.path("a"));
  ASSERT_TRUE(set_working_dir(interp, "./x/../y").ok());
  EXPECT_EQ(interp.working_dir, t.path("a/y"));
  EXPECT_EQ(var_text(interp, "PWD"), t.path("a/y"));
  EXPECT_EQ(var_text(interp, "OLDPWD"), t.path("a"));

  // ".." after a symbolic link goes back lexically, not to the link's target's parent.
  ASSERT_TRUE(set_working_dir(interp, t.path("link")).ok());
  ASSERT_TRUE(set_working_dir(interp, "..").ok());
  EXPECT_EQ(interp.working_dir, t.root());
  ASSERT_TRUE(set_working_dir(interp, "/").ok());
  ASSERT_TRUE(set_working_dir(interp, "..").ok());
  EXPECT_EQ(interp.working_dir, "/");

  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_EQ(std::string(after), std::string(before));
}

TEST(WorkingDir, Failures) {
  TempTree t;
  t.dir("d");
  t.file("f", 0644);
  Interpreter interp;
  interp.working_dir = t.root();

  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {"", "i/o error: No such file or directory"},
      {"missing", "i/o error: No such file or directory"},
      {"f", "not a directory: " + t.path("f")},
      {"d/x/..", "i/o error: No such file or directory"},  // existence is checked before normalising
  };
  // A refused change must leave the old directory in place, which also keeps the next relative
  // target valid.
  for (const auto& c : cases) {
    auto st = set_working_dir(interp, c.target);
    ASSERT_FALSE(st.ok()) << c.target;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(interp.working_dir, t.root());
  }

  // Readonly PWD: nothing changes. Readonly OLDPWD: the change happens and
  // the error is still reported.
  ShellVariable ro_pwd("keep");
  ro_pwd.readonly = true;
  ASSERT_TRUE(interp.env.add("PWD", ro_pwd, ScopeType::Global).ok());
  EXPECT_FALSE(set_working_dir(interp, "d").ok());
  EXPECT_EQ(interp.working_dir, t.root());
  // Adding replaces the readonly entry outright, where an assignment to it would be refused.
  ASSERT_TRUE(interp.env.add("PWD", ShellVariable("x"), ScopeType::Global).ok());
  ShellVariable ro_old("keep");
  ro_old.readonly = true;
  ASSERT_TRUE(interp.env.add("OLDPWD", ro_old, ScopeType::Global).ok());
  EXPECT_FALSE(set_working_dir(interp, "d").ok());
  // The directory and PWD are already updated when OLDPWD refuses its new value, and they are not
  // rolled back.
  EXPECT_EQ(interp.working_dir, t.path("d"));
  EXPECT_EQ(var_text(interp, "PWD"), t.path("d"));
}

TEST(WorkingDir, LocalPwdAndInvalidUtf8) {
  TempTree t;
  // The byte 0xff is never valid UTF-8. The working directory keeps it, so the path still opens,
  // while PWD gets the replacement character U+FFFD in its place.
  std::string odd = t.path("caf\xff");
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  Interpreter interp;
  ASSERT_TRUE(interp.env.add("PWD", ShellVariable("global"), ScopeType::Global).ok());
  interp.env.push_scope(ScopeType::Local);
  ASSERT_TRUE(interp.env.add("PWD", ShellVariable("local"), ScopeType::Local).ok());
  ASSERT_TRUE(set_working_dir(interp, odd).ok());
  EXPECT_EQ(interp.working_dir, odd);
  EXPECT_EQ(var_text(interp, "PWD"), t.path("caf\xEF\xBF\xBD"));
  ASSERT_TRUE(interp.env.pop_scope(ScopeType::Local).ok());
  // The change wrote to the innermost PWD, so the global one reappears untouched once the scope is
  // popped.
  EXPECT_EQ(var_text(interp, "PWD"), "global");
}
