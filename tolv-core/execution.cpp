#include "tolv-core/execution.hpp"

namespace tolv {

Result<ExecutionResult> run_string(Interpreter&, std::string_view, ExecutionParameters&, std::string_view) {
  return fail(Error::unimplemented("execution"));
}
void trace_command(Interpreter&, const ExecutionParameters&, std::string_view) {}

}  // namespace tolv
