#include "tolv-core/arithmetic.hpp"

namespace tolv {

std::string ArithmeticError::message() const { return "not yet implemented: arithmetic"; }
Error ArithmeticError::to_error() const { return Error::unimplemented("arithmetic"); }

Result<int64_t> evaluate_arithmetic(Interpreter&, std::string_view) {
  return fail(Error::unimplemented("arithmetic"));
}

}  // namespace tolv
