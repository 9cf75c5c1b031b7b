#pragma once
// Assigning a builtin's result to a parameter named by the user: "name" or
// "name[index]" (printf -v, read).
#include <optional>
#include <string>
#include <string_view>

#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

// The text of a variable that is set (one declared without a value counts
// as unset, as in bash).
std::optional<std::string> set_variable_text(const Interpreter& shell, std::string_view name);

// A variable name, or a name followed by "[index]".
bool is_assignable_parameter(std::string_view target);

// Assigns `text` to the variable or array element `target` names, in the
// innermost scope that has the variable (else the global scope).
Status assign_parameter_value(Interpreter& shell, std::string_view target, const std::string& text);

}  // namespace tolv::builtins
