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
  return target.back() == ']' && lb + 2 < target.size() && is_valid_variable_name(target.substr(0, lb));
}

Status assign_parameter_value(Interpreter& shell, std::string_view target, const std::string& text) {
  std::string_view name = target;
  std::optional<std::string> index;
  if (auto lb = target.find('['); lb != std::string_view::npos && target.back() == ']') {
    name = target.substr(0, lb);
    index = std::string(target.substr(lb + 1, target.size() - lb - 2));
  }
  if (!is_valid_variable_name(name) || (index && (*index == "@" || *index == "*"))) {
    return fail(ErrorKind::CannotAssignToSpecialParameter);
  }
  if (!index) {
    return shell.env.update_or_add(name, AssignedValue::make_scalar(text), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global, &shell.arithmetic);
  }
  std::string key = *index;
  auto existing = shell.env.get(name);
  if (!(existing && existing->second->value.is_assoc_kind())) {
    int64_t v = 0;
    if (shell.arithmetic) {
      auto r = shell.arithmetic(key);
      if (!r.ok()) return fail(std::move(r).error());
      v = *r;
    } else {
      v = read_decimal_integer(key);
    }
    key = std::to_string(v);
    if (existing && is_directory_stack_variable(*existing->second, name)) {
      assign_directory_stack_element(shell, v, text, false);
      return {};
    }
  }
  return shell.env.update_or_add_array_element(name, key, text, ScopeFilter::AnyScope, ScopeType::Global,
                                               &shell.arithmetic);
}

}  // namespace tolv::builtins
