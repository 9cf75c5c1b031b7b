#pragma once
// Completion generation: the candidates one specification yields for the
// word being completed, and the candidate sources it draws on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/completion_config.hpp"
#include "tolv-core/error.hpp"

namespace tolv {

class Interpreter;
struct ExecutionParameters;

// What is being completed.
struct CompletionContext {
  std::string token_to_complete;  // quoting already removed
  std::string input_line;         // COMP_LINE
  std::vector<std::string> tokens;  // COMP_WORDS
  std::optional<std::string> command_name;
  std::optional<std::string> preceding_token;
  int64_t token_index = 0;   // COMP_CWORD (-1: no word of the line is completed)
  uint64_t cursor_index = 0; // COMP_POINT
  bool via_builtin = false;  // COMP_KEY and COMP_TYPE: "0" from compgen, "9" from a key press
};

struct CandidateProcessing {
  bool treat_as_filenames = false;
  bool no_autoquote = false;
  bool no_trailing_space = false;
};

struct CompletionAnswer {
  // The completion function asked to start over (status 124); nothing else
  // is meaningful then.
  bool restart = false;
  std::vector<std::string> candidates;
  CandidateProcessing processing;
};

// Shell code it runs (word list, function, command) uses `params`: its
// descriptors and cancellation.
Result<CompletionAnswer> get_completions(const CompletionSpec& spec, Interpreter& shell,
                                         const CompletionContext& context, ExecutionParameters& params);
Result<CompletionAnswer> get_completions(const CompletionSpec& spec, Interpreter& shell,
                                         const CompletionContext& context);

// The filter pattern with every unescaped '&' replaced by the word.
std::string substitute_ampersand(std::string_view pattern, std::string_view word);

// Names of executables in the PATH directories that begin with the word,
// directory by directory, in listing order (no sorting, no deduplication).
std::vector<std::string> complete_command_names(const Interpreter& shell, std::string_view word);
// Paths that begin with the word (after quote removal, tilde and parameter
// expansion; glob characters in the word match only themselves), sorted and
// without duplicates. Never fails.
std::vector<std::string> complete_filenames(const Interpreter& shell, std::string_view word, bool directories_only);
// Whether the candidate matches the filter pattern once '&' stands for the word.
Result<bool> filter_pattern_matches(std::string_view filter, std::string_view candidate, std::string_view word,
                                    const Interpreter& shell);

// The input-editing function names key bindings refer to, in their fixed
// order (bind -l and the `binding` action).
const std::vector<std::string_view>& readline_function_names();

}  // namespace tolv
