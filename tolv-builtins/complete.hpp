#pragma once
// complete, compgen and compopt: programmable completion specifications.
#include <optional>
#include <string>

#include "tolv-builtins/framework.hpp"
#include "tolv-core/completion_config.hpp"

namespace tolv::builtins {

// The records of the three builtins, as their help shows them; complete and
// compgen take their option letters from the same definitions.
#define TOLV_COMPLETION_COMMON_MEMBERS                                                                      \
  std::optional<std::string> options, actions, glob_pattern, word_list, function_name, command, filter_pattern, \
      prefix, suffix;                                                                                             \
  bool action_alias = false, action_builtin = false, action_command = false, action_directory = false,            \
       action_exported = false, action_file = false, action_group = false, action_job = false,                    \
       action_keyword = false, action_service = false, action_user = false, action_variable = false;

struct CompleteCommand {
  bool print = false, remove = false, use_as_default = false, use_for_empty_line = false,
       use_for_initial_word = false;
  TOLV_COMPLETION_COMMON_MEMBERS
  std::vector<std::string> names;
  static void add_arguments(Command& c);
  static std::optional<CompleteCommand> from_matches(const Matches& m, MissingField& missing);
};
struct CompGenCommand {
  TOLV_COMPLETION_COMMON_MEMBERS
  std::optional<std::string> word;
  static void add_arguments(Command& c);
  static std::optional<CompGenCommand> from_matches(const Matches& m, MissingField& missing);
};
struct CompOptCommand {
  bool update_default = false, update_empty = false, update_initial_word = false;
  std::optional<std::string> enabled_options;
  std::vector<std::string> names;
  static void add_arguments(Command& c);
  static std::optional<CompOptCommand> from_matches(const Matches& m, MissingField& missing);
};

#undef TOLV_COMPLETION_COMMON_MEMBERS

// The line `complete -p` writes for a specification: it reads back (through
// eval) to the same specification. `label` is "-D", "-E" or "-I".
std::string format_completion_spec(const CompletionSpec& spec, std::optional<std::string> label,
                                   std::optional<std::string> name);

Result<ExecutionResult> complete_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> compgen_builtin(ExecutionContext&, ArgumentList);
Result<ExecutionResult> compopt_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins
