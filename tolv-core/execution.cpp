#include "tolv-core/execution.hpp"

namespace tolv {

Result<ExecutionResult> run_string(Interpreter&, std::string_view, ExecutionParameters&, std::string_view) {
  return fail(Error::unimplemented("execution"));
}
Result<SubshellOutput> run_in_subshell_with_output(Interpreter&, const ExecutionParameters&, std::string_view) {
  return fail(Error::unimplemented("command substitution"));
}
Result<std::string> start_process_substitution(Interpreter&, ExecutionParameters&, std::string_view, bool) {
  return fail(Error::unimplemented("process substitution"));
}
void trace_command(Interpreter&, const ExecutionParameters&, std::string_view) {}

}  // namespace tolv
