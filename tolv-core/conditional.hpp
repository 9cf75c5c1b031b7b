#pragma once
// Conditional expressions: the [[ ]] command over parse trees (operands
// expanded here) and the test / [ builtins over argument texts.
#include <optional>
#include <string>
#include <string_view>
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
// The same; on TestCommandParseError `diagnostic` receives what was wrong
// ("9a: integer expression expected", "too many arguments", ...).
Result<bool> execute_test_command(Interpreter& shell, ExecutionParameters& params,
                                  const std::vector<std::string>& args, std::string* diagnostic);

// Three test words with a binary operator in the middle, when they are
// answered without the full walk: string equality, and integer comparisons
// of two integers. Nothing for every other form (and for a word that is no
// integer, which the walk reports).
std::optional<bool> three_word_test(std::string_view left, std::string_view op, std::string_view right);

// -v and -R: `name`, `name[subscript]` (an arithmetic index for indexed
// arrays, a key for associative ones, @ or * for "has any element") or a
// positional parameter number. Names that refer to other variables are
// followed for -v. `expand_key`: the key of an associative array is expanded first (the test
// builtin; [[ ]] has expanded its operand already).
Result<bool> test_variable_is_set(Interpreter& shell, std::string_view operand, bool require_nameref,
                                  bool expand_key = false);

}  // namespace tolv
