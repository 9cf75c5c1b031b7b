#pragma once
// Assigning a builtin's result to a parameter named by the user: "name" or
// "name[index]" (printf -v, read).
#include <optional>
#include <string>
#include <string_view>

#include "tolv-core/builtin_api.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

// The text of a variable that is set (one declared without a value counts
// as unset, as in bash).
std::optional<std::string> set_variable_text(const Interpreter& shell, std::string_view name);

// A variable name, or a name followed by "[index]".
bool is_assignable_parameter(std::string_view target);

using tolv::assign_parameter_value;

}  // namespace tolv::builtins
