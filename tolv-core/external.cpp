#include "tolv-core/external.hpp"

namespace tolv {

Result<ExecutionResult> execute_external_command(Interpreter&, ExecutionParameters&, std::vector<std::string>) {
  return fail(Error::unimplemented("external programs"));
}

}  // namespace tolv
