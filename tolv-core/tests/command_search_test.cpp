#include <gtest/gtest.h>
#include <unistd.h>

#include "tolv-core/command_search.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/tests/shell_fixture.hpp"

using namespace tolv;
using tolv::testing::bash_output;
using tolv::testing::TempTree;

namespace {

void set_path(Interpreter& interp, const std::string& value) {
  ASSERT_TRUE(interp.env.add("PATH", ShellVariable(value), ScopeType::Global).ok());
}

// bin1/tool is not executable, bin1/dirtool is a directory; bin2 holds
// executable versions of both; ./here is executable in the root.
struct SearchTree : TempTree {
  SearchTree() {
    dir("bin1");
    dir("bin2");
    file("bin1/tool", 0644);
    dir("bin1/dirtool");
    file("bin2/tool", 0755);
    file("bin2/dirtool", 0755);
    file("here", 0755);
    file("bin2/gone", 0755);
  }
};

}  // namespace

TEST(CommandSearch, PathWalkMatchesBash) {
  SearchTree t;
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"$R/bin1:$R/bin2", "tool"},     // non-executable file skipped
      {"$R/bin1:$R/bin2", "dirtool"},  // directory skipped
      {"bin1:bin2", "tool"},           // relative entries
      {":$R/bin2", "here"},            // leading empty entry = current directory
      {"$R/bin2:", "here"},            // trailing
      {"$R/bin1::$R/bin2", "here"},    // doubled
      {"$R/bin2", "here"},
      {"$R/bin2", "$R/bin2/tool"},     // an absolute name replaces the entry
  };
  for (const auto& c : cases) {
    auto subst = [&](std::string s) {
      for (size_t p; (p = s.find("$R")) != std::string::npos;) s.replace(p, 2, t.root());
      return s;
    };
    std::string path = subst(c.path), name = subst(c.name);
    Interpreter interp;
    interp.working_dir = t.root();
    set_path(interp, path);
    auto got = find_executables_in_path(interp, name);
    std::string want = bash_output("cd '" + t.root() + "' && PATH='" + path + "' && type -P '" + name + "'");
    EXPECT_EQ(got.value_or(""), want) << "PATH=" << path << " name=" << name;
  }
}

// Where bash differs on purpose: it falls back to a non-executable file when
// nothing executable exists (and then fails to run it), and it treats an
// empty PATH specially; here both follow the plain rules.
TEST(CommandSearch, NoFallbackToNonExecutables) {
  SearchTree t;
  Interpreter interp;
  interp.working_dir = t.root();
  set_path(interp, t.path("bin1"));
  EXPECT_FALSE(find_executables_in_path(interp, "tool"));
  set_path(interp, "");
  EXPECT_EQ(find_executables_in_path(interp, "here").value_or(""), "./here");
}

TEST(CommandSearch, RelativeEntriesUseTheInterpretersDirectoryNotTheProcesss) {
  SearchTree t;
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_NE(std::string(before), t.root());
  Interpreter interp;
  interp.working_dir = t.root();
  set_path(interp, ":bin2");
  EXPECT_EQ(find_executables_in_path(interp, "here").value_or(""), "./here");
  EXPECT_EQ(find_executables_in_path(interp, "tool").value_or(""), "bin2/tool");
  // Relative results are not remembered: after moving, the same names are
  // looked up again from the new directory.
  interp.working_dir = t.path("bin1");
  EXPECT_FALSE(find_executables_in_path(interp, "here"));
  EXPECT_TRUE(interp.program_location_cache.empty());
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_EQ(std::string(after), std::string(before));
}

TEST(CommandSearch, CacheHitsAndInvalidation) {
  SearchTree t;
  Interpreter interp;
  set_path(interp, t.path("bin2"));
  ASSERT_EQ(find_executables_in_path(interp, "gone").value_or(""), t.path("bin2/gone"));
  EXPECT_EQ(interp.program_location_cache.get("gone").value_or(""), t.path("bin2/gone"));

  // A hit is returned without looking at the file system.
  ASSERT_EQ(::unlink(t.path("bin2/gone").c_str()), 0);
  EXPECT_EQ(find_executables_in_path(interp, "gone").value_or(""), t.path("bin2/gone"));
  EXPECT_TRUE(interp.program_location_cache.remove("gone"));
  EXPECT_FALSE(find_executables_in_path(interp, "gone"));
  // A PATH change empties the table: the remembered name is looked up again.
  ASSERT_EQ(find_executables_in_path(interp, "tool").value_or(""), t.path("bin2/tool"));
  set_path(interp, t.path("bin1"));
  EXPECT_FALSE(find_executables_in_path(interp, "tool"));  // bin1/tool is not executable
  EXPECT_FALSE(interp.program_location_cache.get("tool"));
  EXPECT_FALSE(interp.program_location_cache.get("gone"));  // failures are not remembered

  set_path(interp, t.path("bin2"));
  ASSERT_TRUE(find_executables_in_path(interp, "tool"));
  interp.program_location_cache.reset();
  EXPECT_TRUE(interp.program_location_cache.empty());
}

TEST(CommandSearch, PathVariableScopes) {
  SearchTree t;
  Interpreter interp;
  // No PATH at all: nothing is found.
  ASSERT_TRUE(interp.env.unset("PATH").ok());
  EXPECT_FALSE(find_executables_in_path(interp, "tool"));

  set_path(interp, t.path("bin1"));
  interp.env.push_scope(ScopeType::Local);
  ASSERT_TRUE(interp.env.add("PATH", ShellVariable(t.path("bin2")), ScopeType::Local).ok());
  EXPECT_EQ(find_executables_in_path(interp, "tool").value_or(""), t.path("bin2/tool"));
  ASSERT_TRUE(interp.env.pop_scope(ScopeType::Local).ok());
  interp.program_location_cache.reset();
  EXPECT_FALSE(find_executables_in_path(interp, "tool"));
}

TEST(CommandSearch, ExecutableChecks) {
  SearchTree t;
  EXPECT_TRUE(is_executable_file(t.path("bin2/tool")));
  EXPECT_FALSE(is_executable_file(t.path("bin1/tool")));
  EXPECT_FALSE(is_executable_file(t.path("missing")));
  EXPECT_FALSE(is_executable_file(t.path("bin2/tool") + std::string("\0x", 2)));
  EXPECT_EQ(candidate_paths_in_dirs({t.path("bin1"), t.path("bin2")}, "dirtool", "/").value_or(""),
            t.path("bin2/dirtool"));
  EXPECT_FALSE(candidate_paths_in_dirs({t.path("bin1")}, "dirtool", "/"));
}

TEST(CommandSearch, CompletionSearchState) {
  Interpreter interp;
  set_path(interp, "/a::b");
  auto s = ExecutableSearch::create(interp, "Gi-X", true);
  EXPECT_EQ(s.prefix, "gi-x");
  EXPECT_EQ(std::vector<std::string>(s.dirs_to_visit.begin(), s.dirs_to_visit.end()),
            (std::vector<std::string>{"/a", "", "b"}));
  EXPECT_TRUE(s.found.empty());
  EXPECT_EQ(ExecutableSearch::create(interp, "Gi", false).prefix, "Gi");
}
