#pragma once
// What kind of command produced an output, and which tool it was.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell::minimizer {

struct CommandShape {
  enum class Kind { Simple, Piped, Compound, ParseError } kind = Kind::ParseError;
  std::string command_word;  // Simple only: the command word as written
};

struct ProgramAndSubcommand {
  std::string program;                   // last path component, lower-cased
  std::optional<std::string> subcommand;  // lower-cased
};

// Decided on the real syntax tree: only a plain single command is Simple.
CommandShape classify_command(std::string_view command);
// Light word splitting, stepping over assignments and wrappers (env, sudo,
// exec, time, command, noglob, builtin) to the program and its subcommand.
std::optional<ProgramAndSubcommand> identify_command(std::string_view command);
std::optional<ProgramAndSubcommand> find_program_and_subcommand(const std::vector<std::string>& words);
bool is_env_assignment(std::string_view word);
// The words of a command line up to its first unquoted "&", ";" or "|",
// quotes removed.
std::vector<std::string> split_words(std::string_view line);

}  // namespace vorn::shell::minimizer
