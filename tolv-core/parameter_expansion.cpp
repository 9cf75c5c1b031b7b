#include "tolv-core/parameter_expansion.hpp"

namespace tolv {

Result<Expansion> expand_parameter(WordExpander&, const parser::ParameterExpr&) {
  return fail(Error::unimplemented("parameter expansion"));
}

}  // namespace tolv
