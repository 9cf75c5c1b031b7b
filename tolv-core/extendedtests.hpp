#pragma once
// The leaves of conditional expressions: file, string, variable and option
// tests and integer comparisons over operands that are already texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolv-core/error.hpp"
#include "tolv-parser/test_operators.hpp"

namespace tolv {

class Interpreter;
struct ExecutionParameters;

using parser::BinaryPredicate;
using parser::IntComparison;
using parser::UnaryPredicate;

// The operator text as trace lines show it ("-e", "-L" reads as "-h").
const char* unary_predicate_text(UnaryPredicate p);
// The predicate a test operator names; nothing for an unknown operator.
std::optional<UnaryPredicate> parse_unary_predicate(std::string_view op);
std::optional<BinaryPredicate> parse_binary_predicate(std::string_view op);

// A file operand resolved against the interpreter's working directory.
std::string resolve_test_path(const std::string& working_dir, std::string_view operand);

Result<bool> evaluate_unary_test_predicate(UnaryPredicate p, std::string_view operand, const Interpreter& shell,
                                           const ExecutionParameters& params);
Result<bool> evaluate_binary_test_predicate(BinaryPredicate p, std::string_view left, std::string_view right,
                                            const Interpreter& shell);

bool test_integer_compare(std::string_view left, std::string_view right, IntComparison c);
// The integer test_integer_compare reads: white space trimmed, an optional
// sign and decimal digits, within 64 bits; nothing for any other text.
std::optional<int64_t> parse_test_integer(std::string_view text);

Result<bool> file_same_as(const std::string& working_dir, std::string_view left, std::string_view right);
Result<bool> file_newer_than(const std::string& working_dir, std::string_view left, std::string_view right);
Result<bool> file_older_than(const std::string& working_dir, std::string_view left, std::string_view right);

}  // namespace tolv
