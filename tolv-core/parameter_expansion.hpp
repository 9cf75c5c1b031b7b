#pragma once
// Parameter expansion: every ${...} form and the plain $name, $1, $@ ...
// references, with indirection, pattern operators, case modification and
// the @ transformations.
#include "tolv-core/expansion.hpp"
#include "tolv-parser/word.hpp"

namespace tolv {

// Expands one parameter reference. Pieces come back Unsplittable when the
// expander is inside double quotes, Splittable otherwise; `from_array`,
// `concatenate` and `undefined` tell the caller how "$@", "$*" and unset
// parameters fold into the word.
Result<Expansion> expand_parameter(WordExpander& expander, const parser::ParameterExpr& expr);

}  // namespace tolv
