/*
 * Reads a variable's text when it is set and checks the spelling of an assignment target.
 */
#include "tolv-builtins/assign.hpp"

#include "tolv-core/environment_import.hpp"

namespace tolv::builtins {

std::optional<std::string> set_variable_text(const Interpreter& shell, std::string_view name) {
  if (!shell.env.is_set(name)) return std::nullopt;
  return shell.env.get_str(name, nullptr);
}

bool is_assignable_parameter(std::string_view target) {
  auto lb = target.find('[');
  if (lb == std::string_view::npos) return is_valid_variable_name(target);
  // At least one index character is needed: "a[0]" passes, "a[]" does not.
  return target.back() == ']' && lb + 2 < target.size() && is_valid_variable_name(target.substr(0, lb));
}

}  // namespace tolv::builtins
