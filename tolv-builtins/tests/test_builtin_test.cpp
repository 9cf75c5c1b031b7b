/*
 * Calls the `test`, `[` and `let` builtins directly through call_builtin, so no shell text is
 * parsed, and checks the status and what was captured from standard error. Both cases first fill
 * the interpreter's builtin table, since call_builtin looks the command up there by its first
 * word. The `let` case keeps one interpreter for its calls, so variables stored by one call can be
 * read after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"
#include "tolv-core/arithmetic.hpp"

using namespace tolv;
using namespace tolv::builtins;
using tolv::builtins::testing::call_builtin;

TEST(TestBuiltin, BracketNeedsItsClosingWord) {
  Interpreter shell;
  shell.builtins = default_builtins(true);
  // Status 0 means true, 1 false and 2 misuse. `test ]` is true because outside `[` the bracket is
  // just a nonempty word.
  struct Row {
    std::vector<std::string> words;
    int status;
    const char* err;
  } rows[] = {
      {{"["}, 2, "[: missing ']'\n"},
      {{"[", "-n", "x"}, 2, "[: missing ']'\n"},
      {{"[", "]"}, 1, ""},
      {{"[", "a", "=", "a", "]"}, 0, ""},
      {{"[", "a", "=", "b", "]"}, 1, ""},
      {{"[", "1", "=", "1", "]", "]"}, 2, "[: ]: unexpected argument\n"},
      {{"test", "1", "=", "1", "]"}, 2, "test: ]: unexpected argument\n"},
      {{"test", "]"}, 0, ""},
      {{"test"}, 1, ""},
      {{"test", ""}, 1, ""},
      {{"test", "--help"}, 0, ""},
      {{"test", "-h"}, 0, ""},
      {{"test", "10", "-gt", "9a"}, 2, "test: 9a: integer expression expected\n"},
      {{"[", "x", "-q", "y", "]"}, 2, "[: -q: binary operator expected\n"},
  };
  for (const auto& row : rows) {
    auto r = call_builtin(shell, row.words);
    std::string shown;
    for (const auto& w : row.words) shown += w + " ";
    EXPECT_EQ(r.status(), row.status) << shown;
    EXPECT_EQ(r.err, row.err) << shown;
  }
}

TEST(TestBuiltin, LetStatusFollowsTheLastValue) {
  Interpreter shell;
  shell.builtins = default_builtins(true);
  auto r = call_builtin(shell, {"let"});
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.err, "missing expression\n");
  if (!evaluate_arithmetic(shell, "1").ok()) GTEST_SKIP() << "arithmetic not built yet";
  EXPECT_EQ(call_builtin(shell, {"let", "x=5", "y=x*2"}).status(), 0);
  EXPECT_EQ(shell.env.get_str("y", nullptr), "10");
  EXPECT_EQ(call_builtin(shell, {"let", "x=0"}).status(), 1);
  EXPECT_EQ(call_builtin(shell, {"let", "1", "0"}).status(), 1);
  EXPECT_EQ(call_builtin(shell, {"let", "0", "1"}).status(), 0);
  EXPECT_EQ(call_builtin(shell, {"let", "-1"}).status(), 0);
  // Words are evaluated in order up to the first error: a=1 is stored, 1/0 fails, and b=2 is never
  // reached.
  auto failed = call_builtin(shell, {"let", "a=1", "1/0", "b=2"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(exit_status_for_error(*failed.error).status(), 1);
  EXPECT_EQ(shell.env.get_str("a", nullptr), "1");
  EXPECT_FALSE(shell.env.get_str("b", nullptr));
}
