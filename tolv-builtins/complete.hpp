#pragma once
// complete, compgen and compopt: programmable completion specifications.
#include <optional>
#include <string>

#include "tolv-builtins/framework.hpp"
#include "tolv-core/completion_config.hpp"

namespace tolv::builtins {

struct CompleteCommand {
  static void add_arguments(Command& c);
};
struct CompGenCommand {
  static void add_arguments(Command& c);
};
struct CompOptCommand {
  static void add_arguments(Command& c);
};

// The line `complete -p` writes for a specification: it reads back (through
// eval) to the same specification. `label` is "-D", "-E" or "-I".
std::string format_completion_spec(const CompletionSpec& spec, std::optional<std::string> label,
                                   std::optional<std::string> name);

Result<ExecutionResult> complete_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> compgen_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> compopt_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
