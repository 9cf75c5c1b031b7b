#pragma once
// Running shell text on an interpreter: programs, lists, pipelines,
// compound and simple commands, functions, traps and tracing.
#include <cstdint>
#include <string>
#include <string_view>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {

class Interpreter;

// Parses (through the process-wide parse cache) and runs a text. The source
// name is what $0 / BASH_SOURCE show for it.
Result<ExecutionResult> run_string(Interpreter& shell, std::string_view text, ExecutionParameters& params,
                                   std::string_view source_name = "main");

struct SubshellOutput {
  std::string bytes;  // standard output, byte for byte
  ExitCode exit_code;
};

// Runs a command text on a copy of the interpreter with its standard output
// on a pipe, and reads that pipe to its end (command substitution).
// `$(< file)` copies the file without running anything.
Result<SubshellOutput> run_in_subshell_with_output(Interpreter& shell, const ExecutionParameters& params,
                                                   std::string_view command_text);

// <(...) and >(...): starts the command on a copy of the interpreter with a
// pipe, registers the parent's end in params.open_files, and returns the
// path that names it ("/dev/fd/63" downward).
Result<std::string> start_process_substitution(Interpreter& shell, ExecutionParameters& params,
                                               std::string_view command_text, bool write);

// Writes the expanded PS4 and the text to the xtrace descriptor; failures are
// ignored.
void trace_command(Interpreter& shell, const ExecutionParameters& params, std::string_view text);

}  // namespace tolv
