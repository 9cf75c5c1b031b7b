#pragma once
// Parameter expansion: every ${...} form and the plain $name, $1, $@ ...
// references, with indirection, pattern operators, case modification and
// the @ transformations.
#include <cstddef>

#include "tolv-core/expansion.hpp"
#include "tolv-parser/word.hpp"

namespace tolv {

// Expands one parameter reference. Pieces come back Unsplittable when the
// expander is inside double quotes, Splittable otherwise; `from_array`,
// `concatenate` and `undefined` tell the caller how "$@", "$*" and unset
// parameters fold into the word.
Result<Expansion> expand_parameter(WordExpander& expander, const parser::ParameterExpr& expr);
// The same for an expression that is the caller's to give up (`disposable` is `expr`, from a word
// parsed for this expansion alone): the operand of ${p-w}, ${p=w}, ${p?w} and ${p+w} is moved
// out of it rather than copied.
Result<Expansion> expand_parameter(WordExpander& expander, const parser::ParameterExpr& expr,
                                   parser::ParameterExpr* disposable);

// ${v#pat}, ${v##pat}, ${v%pat}, ${v%%pat} on a stored text with a pattern
// written plainly in the script (no quoting or expansions): the part of
// `value` that stays, without copying it.
Result<std::string_view> remove_written_pattern(const Interpreter& shell, std::string_view value,
                                                std::string_view pattern_text, bool prefix, bool longest);

enum class ExpansionState : uint8_t { Undefined, Empty, NonEmpty };

// Undefined when the expansion came from an unset parameter, Empty when no
// piece holds any text.
ExpansionState classify_expansion(const Expansion& e);
// The number of fields of a list expansion, else the number of characters
// (bytes when `multibyte` is off: the C locale).
size_t expansion_length(const Expansion& e, bool multibyte = true);
// Fields [start, end) of a list expansion, else characters [start, end)
// across all fields; an end below start runs to the end.
Expansion expansion_sub_range(const Expansion& e, size_t start, size_t end, bool multibyte = true);

}  // namespace tolv
