#pragma once
// The variable and option builtins: declare (typeset, local, readonly),
// export, unset, getopts, set, shopt, alias and unalias; and the listing
// lines they share, quoted so that the shell reads them back unchanged.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolv-builtins/framework.hpp"
#include "tolv-core/interpreter_access.hpp"

namespace tolv::builtins {

Result<ExecutionResult> declare_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> export_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> unset_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> getopts_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> set_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> shopt_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> alias_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> unalias_builtin(ExecutionContext&, ArgumentList);

Result<std::string> declare_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> export_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> unset_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> getopts_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> set_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> shopt_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> alias_content(std::string_view, HelpContentKind, HelpContentOptions);
Result<std::string> unalias_content(std::string_view, HelpContentKind, HelpContentOptions);

using NamedVariable = std::pair<std::string, const ShellVariable*>;

// The variables visible through `filter`, inner definitions hiding outer
// ones, sorted by name bytes.
std::vector<NamedVariable> sorted_variables(const Interpreter& shell, ScopeFilter filter);
// "declare -LETTERS name" with "=value" when the variable has a value, the
// value always quoted.
std::string declaration_line(std::string_view name, const ShellVariable& var, InterpreterAccess& access);
// "name=value" with the value quoted only when needed.
std::string assignment_line(std::string_view name, const ShellVariable& var, InterpreterAccess& access);
// Function definitions as listings show them, sorted by name.
std::vector<std::pair<std::string, const RegisteredFunction*>> sorted_functions(const Interpreter& shell);
std::string function_definition_text(const std::string& name, const RegisteredFunction& fn);
// "-f" then the function's attribute letters (r, t, x).
std::string function_attribute_flags(const RegisteredFunction& fn);
// "declare -fLETTERS name".
std::string function_declaration_line(const std::string& name, const RegisteredFunction& fn);
// The definition, followed by the declaration line when the function has
// attributes, so that reading it back restores them.
std::string function_listing_text(const std::string& name, const RegisteredFunction& fn);

// A text of two or more characters that begins with '-' or '+'.
bool starts_like_option(const ArgumentWord& word);
// The option words of a declaration builtin: the invoked name, then the
// words beginning with "-" or "+" up to the first other word; "--" ends them
// and is dropped. `first_operand` gets the index of the first other word.
// Without `plus_forms` (export, readonly) a "+" word is an operand.
std::vector<std::string> leading_options(const ExecutionContext& ctx, const ArgumentList& args, size_t& first_operand,
                                         bool plus_forms = true);

// A declaration word whose text reads name=value, name+=value or
// name[index]=value (quoted, or made by an expansion) becomes an assignment
// word with a scalar value; any other word is returned as it is.
ArgumentWord as_declaration_word(ArgumentWord word);

// One line (newline added) to the command's standard output or error.
Status write_out(ExecutionContext& ctx, std::string_view line);
Status write_err(ExecutionContext& ctx, std::string_view line);
// "{name}: {message}" for an error a builtin reports and then goes on.
Status report_and_continue(ExecutionContext& ctx, const Error& e);

}  // namespace tolv::builtins
