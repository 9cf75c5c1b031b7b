#include "tolv-core/conditional.hpp"

namespace tolv {

Result<bool> execute_extended_test_command(Interpreter&, ExecutionParameters&, const parser::CondExpr&) {
  return fail(Error::unimplemented("conditional expressions"));
}
Result<bool> execute_test_command(Interpreter&, ExecutionParameters&, const std::vector<std::string>&) {
  return fail(Error::unimplemented("test"));
}

}  // namespace tolv
