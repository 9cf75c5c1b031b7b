#pragma once
#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

Result<ExecutionResult> read_builtin(ExecutionContext&, ArgumentList);
// mapfile and readarray.
Result<ExecutionResult> mapfile_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
