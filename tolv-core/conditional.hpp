#pragma once
// Conditional expressions: the [[ ]] command over parse trees (operands
// expanded here) and the test / [ builtins over argument texts.
#include <string>
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv {

class Interpreter;

Result<bool> execute_extended_test_command(Interpreter& shell, ExecutionParameters& params,
                                           const parser::CondExpr& expr);
// The test / [ walk: arguments are already expanded (without the closing "]").
// A malformed expression is TestCommandParseError.
Result<bool> execute_test_command(Interpreter& shell, ExecutionParameters& params,
                                  const std::vector<std::string>& args);

}  // namespace tolv
