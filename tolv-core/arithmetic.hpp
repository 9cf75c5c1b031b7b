#pragma once
// Shell arithmetic: signed 64-bit integers that wrap, the C operator set,
// bases (0x, 0, N#digits), and assignment forms that write variables.
#include <cstdint>
#include <string>
#include <string_view>

#include "tolv-core/error.hpp"

namespace tolv {

class Interpreter;

enum class ArithmeticErrorKind : uint8_t {
  DivideByZero,
  NegativeExponent,
  FailedToTokenizeExpression,
  FailedToExpandExpression,
  FailedToAccessArray,
  FailedToUpdateEnvironment,
  ParseError,
  ExpandingUnsetVariable,
  RecursionLimitExceeded,
};

struct ArithmeticError {
  ArithmeticErrorKind kind = ArithmeticErrorKind::ParseError;
  std::string text;  // ParseError, FailedToExpandExpression, ExpandingUnsetVariable
  std::string message() const;
  // Wrapped for reporting: "arithmetic evaluation error: <message>".
  Error to_error() const;
};

// Evaluates an expression whose parameter, command and arithmetic
// substitutions have already been expanded. Variable names inside it are
// read (and, for assignments, written) through the interpreter's variables;
// a variable whose value is itself an expression is evaluated recursively.
// Failures are EvalError errors.
Result<int64_t> evaluate_arithmetic(Interpreter& shell, std::string_view expanded_text);

}  // namespace tolv
