#pragma once
// Expression grammar of the `test` and `[` builtins over already expanded
// argument strings, with the classic argument-count rules for up to four
// arguments and precedence parsing (! > -a > -o) beyond.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv::parser {

struct TestExpr;
using TestRef = std::shared_ptr<const TestExpr>;

struct TestExpr {
  enum class Kind : uint8_t { Empty, String, And, Or, Not, Group, Unary, Binary } kind = Kind::Empty;
  std::string op;    // Unary "-f"...; Binary "=", "==", "!=", "<", ">", "-eq", ..., "-ef", "-nt", "-ot"
  std::string left;  // String, Unary operand, Binary left
  std::string right; // Binary right
  TestRef a, b;      // And/Or: both; Not/Group: a
};

// Fails with a ParseError whose message says what was wrong; callers show
// their own "invalid test command".
vorn::base::Result<TestRef, ParseError> parse_test_expression(const std::vector<std::string>& args);

bool is_test_unary_operator(std::string_view op);
bool is_test_binary_operator(std::string_view op);

}  // namespace tolv::parser
