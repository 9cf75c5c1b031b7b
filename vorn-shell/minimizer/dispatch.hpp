#pragma once
// From program name to built-in family filter, its subcommand test and the
// label its outcome carries.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "vorn-shell/minimizer/outcome.hpp"

namespace vorn::shell::minimizer {

bool has_builtin_filter(std::string_view program, std::optional<std::string_view> subcommand);
// Runs the family filter of `context.program`; programs without a family get
// the fallback filter.
base::Result<MinimizeOutcome> run_builtin_filter(const FilterContext& context, std::string_view output,
                                                 int32_t exit_code);
// The label of a built-in result for `program`: the program itself, "gtest"
// or "builtin".
std::string_view family_label(std::string_view program);
// Generic shrinking: escapes removed, repeated lines collapsed, long outputs
// cut to 100 head and 60 tail lines.
MinimizeOutcome filter_fallback(std::string_view output);

}  // namespace vorn::shell::minimizer
