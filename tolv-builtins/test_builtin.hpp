#pragma once
// test, [ and let.
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

// Argument records; the builtins read their words unparsed (every word,
// "--help" and "-h" included, is part of the expression), the records give
// the help text.
struct TestCommand {
  std::vector<std::string> args;
  static void add_arguments(Command& c);
  static std::optional<TestCommand> from_matches(const Matches& m, MissingField& missing);
};
struct LetCommand {
  std::vector<std::string> exprs;
  static void add_arguments(Command& c);
  static std::optional<LetCommand> from_matches(const Matches& m, MissingField& missing);
};

// Registered as both "test" and "["; the invoked name decides whether a
// closing "]" is required.
Result<ExecutionResult> test_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> let_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
