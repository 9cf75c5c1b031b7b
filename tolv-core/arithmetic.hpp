#pragma once
// Shell arithmetic: signed 64-bit integers that wrap, the C operator set,
// bases (0x, 0, N#digits), and assignment forms that write variables.
#include <cstdint>
#include <string>
#include <string_view>

#include "tolv-core/error.hpp"
#include "tolv-parser/arith.hpp"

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
  TooMuchData,
};

struct ArithmeticError {
  ArithmeticErrorKind kind = ArithmeticErrorKind::ParseError;
  std::string text;  // ParseError, FailedToExpandExpression, ExpandingUnsetVariable
  // Raised while evaluating an array subscript: bash abandons the command
  // for such a failure even inside (( )), let and [[ ]].
  bool in_subscript = false;
  std::string message() const;
  // Wrapped for reporting: "arithmetic evaluation error: <message>". An
  // unset variable under nounset is the fatal ExpandingUnsetVariable error
  // instead, so that it ends the shell as `$name` does. A failure while
  // expanding a word or assigning abandons the whole top-level command, as
  // in bash.
  Error to_error() const;
  // The same for the commands that evaluate an expression as their own work
  // ((( )), let, for (( )), [[ -eq ]]): the failure is their status only,
  // unless it came from a subscript.
  Error to_command_error() const;
};

template <class T>
using ArithmeticResult = vorn::base::Result<T, ArithmeticError>;

// Evaluates an expression whose parameter, command and arithmetic
// substitutions have already been expanded. Variable names inside it are
// read (and, for assignments, written) through the interpreter's variables;
// a variable whose value is itself an expression is evaluated recursively.
// Failures are EvalError errors.
Result<int64_t> evaluate_arithmetic(Interpreter& shell, std::string_view expanded_text);
// The same for a command that evaluates the expression as its own work
// (failures from `to_command_error`).
Result<int64_t> evaluate_arithmetic_command(Interpreter& shell, std::string_view expanded_text);

// The same with the arithmetic error itself, for callers that report it
// their own way ([[ ]], let).
ArithmeticResult<int64_t> evaluate_arithmetic_text(Interpreter& shell, std::string_view expanded_text);

// The failure of an array subscript's or integer value's evaluation as
// bash treats it: it unwinds through eval and sourced files to the top
// level (a fatal error stays as it is).
Error subscript_error(Error e);

// Parses through a per-thread cache of recent texts (the parse is shared,
// never copied). A failure is ParseError carrying the text, or TooMuchData
// for a text longer than `most` bytes.
ArithmeticResult<parser::ArithRef> parse_arithmetic_cached(std::string_view text, size_t most);

// The longest expression text a shell parses: a parsed text holds a few
// hundred times its size, so this follows the shell's capture limit.
size_t arithmetic_text_limit(const Interpreter& shell);

// Evaluates an already parsed expression; `depth` is the nesting of
// variable values being evaluated (0 at the top).
ArithmeticResult<int64_t> evaluate_parsed_arithmetic(Interpreter& shell, const parser::ArithExpr& expr,
                                                     uint32_t depth = 0);

// Sets `shell.arithmetic` to evaluate against `shell` (done by the
// Interpreter's constructor; copies rebind themselves).
void install_arithmetic_evaluator(Interpreter& shell);
// Points a copied default evaluator at `shell` (custom ones are left alone).
void rebind_arithmetic_evaluator(Interpreter& shell);

}  // namespace tolv
