// Command and process substitution: programs run on interpreter copies
// whose output or input is a pipe.
#include "tolv-core/execution.hpp"

namespace tolv {

Result<SubshellOutput> run_in_subshell_with_output(Interpreter&, const ExecutionParameters&, std::string_view) {
  return fail(Error::unimplemented("command substitution"));
}
Result<std::string> start_process_substitution(Interpreter&, ExecutionParameters&, std::string_view, bool) {
  return fail(Error::unimplemented("process substitution"));
}
}  // namespace tolv
