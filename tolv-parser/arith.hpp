#pragma once
// Arithmetic grammar of $(( )), (( )), subscripts and `let`: signed 64-bit
// integer expressions with the C operator set, plus a canonical printer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv::parser {

enum class ArithBinary : uint8_t {
  Power, Multiply, Divide, Modulo, Comma, Add, Subtract, ShiftLeft, ShiftRight, Less, LessEqual, Greater,
  GreaterEqual, Equal, NotEqual, BitAnd, BitXor, BitOr, LogicalAnd, LogicalOr,
};
enum class ArithUnary : uint8_t { Plus, Minus, BitNot, LogicalNot };

struct ArithExpr;
using ArithRef = std::shared_ptr<const ArithExpr>;

// The target of an assignment or increment: a name, or name[index].
struct ArithTarget {
  std::string name;
  ArithRef index;  // null for a plain name, or when the subscript is not an expression
  std::string index_text;  // the subscript as written; empty for a plain name
  bool has_index() const { return !index_text.empty(); }
};

struct ArithExpr {
  enum class Kind : uint8_t {
    Number, Variable, Unary, Binary, Conditional, Assign, CompoundAssign, PreIncrement, PreDecrement,
    PostIncrement, PostDecrement,
    Error,  // where a partial parse stopped; `message` tells why
  } kind = Kind::Number;
  // This node or one below it is an Error: reaching it, even on a branch
  // that is not taken, fails the evaluation.
  bool has_error = false;
  int64_t value = 0;         // Number
  ArithTarget target;        // Variable, assignments, increments
  ArithUnary unary = ArithUnary::Plus;
  ArithBinary binary = ArithBinary::Add;  // Binary, CompoundAssign
  ArithRef a, b, c;          // operands; Conditional: a ? b : c
  std::string message;       // Error
};

using ArithResult = vorn::base::Result<ArithRef, ParseError>;

// The empty (or blank) text parses as the number 0.
ArithResult parse_arithmetic(std::string_view text);

// Like parse_arithmetic, but a text that fails to parse still yields the
// part read before the failure, ending in an Error node: evaluated in
// order, its side effects before the failure happen, as they do when the
// expression is evaluated while it is read.
ArithResult parse_arithmetic_partial(std::string_view text);

// The message of the first Error node below `e` (which has_error).
const std::string& arithmetic_error_message(const ArithExpr& e);

// Operator text: "**", "*", ... ","
const char* arith_binary_text(ArithBinary op);

// Canonical text: binary operators surrounded by single blanks (",": only
// after), unary and increments attached, parentheses only where needed.
std::string print_arithmetic(const ArithExpr& e);

}  // namespace tolv::parser
