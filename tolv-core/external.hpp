#pragma once
// External programs: argv and environment, descriptor mapping, process
// groups and sessions, spawning with posix_spawn and waiting.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

class Interpreter;

// Finds the program (a name with a slash is used as given, else PATH through
// the location cache), starts it with the exported variables as its
// environment and the descriptors the parameters see, and waits for it.
// Reports "command not found" (127) and cannot-execute (126) failures on the
// command's standard error as statuses, not errors.
Result<ExecutionResult> execute_external_command(Interpreter& shell, ExecutionParameters& params,
                                                 std::vector<std::string> argv);

// A program started but not yet waited for (what a pipeline member or a
// coprocess holds), or the status of a start that failed (its message
// already written to the command's standard error).
struct StartedCommand {
  std::optional<vorn::base::Child> child;
  uint8_t failure_status = 0;
  // The program is a text file the system cannot execute: it is a shell
  // script without a "#!" line, to be run by the shell itself.
  std::optional<std::string> script_path;
};
// The starting half of execute_external_command. `outlives_caller`: a
// background program, which the starting thread does not wait for (see
// hosted_mode).
Result<StartedCommand> start_external_command(Interpreter& shell, ExecutionParameters& params,
                                              std::vector<std::string> argv, bool outlives_caller = false);

// Whether the start of a file (its first bytes) shows a binary rather than
// a script: a NUL byte before the first newline.
bool looks_binary(std::string_view start);

// The environment a child gets: every exported variable that has a value
// and is no array, "_" set to the program path, and the exported functions
// as "BASH_FUNC_name%%=() body".
std::vector<std::string> child_environment(Interpreter& shell, const std::string& program_path);

// The same as entries ready for exec. Their room is kept from start to
// start, so a program started like the last one costs no allocation.
struct ChildEnvironmentBlock {
  std::vector<std::string> entries;  // the first `used` are this start's
  size_t used = 0;
  std::vector<char*> pointers;       // the used entries, then null
  // The exported variables in order, as the last start found them.
  std::vector<std::pair<std::string_view, const ShellVariable*>> exported;
  VariableEnvironment::ExportedListMemo exported_memo;
};
void fill_child_environment(Interpreter& shell, const std::string& program_path, ChildEnvironmentBlock& block);

// Where the exported functions come from: (name, definition text after the
// name, starting "() "). The execution core installs its printer here; with
// none installed, each exported function's body is taken as it was written.
using ExportedFunctionSource = std::function<std::vector<std::pair<std::string, std::string>>(const Interpreter&)>;
void set_exported_function_source(ExportedFunctionSource source);

// A prepared start: the options name descriptors that `descriptors` keeps
// open until the start is over.
struct ChildCommand {
  vorn::base::SpawnOptions options;
  // What options.env_entries points into.
  std::shared_ptr<ChildEnvironmentBlock> environment;
  std::vector<UniqueFd> descriptors;
  bool stdin_is_terminal = false;
};

// Program, arguments, working directory, environment (left empty when
// clear_environment), descriptors, umask and resource limits; no session or
// process group (the exec builtin's form of a start).
Result<ChildCommand> compose_child_command(Interpreter& shell, const ExecutionParameters& params,
                                           std::string program_path, std::vector<std::string> argv,
                                           bool clear_environment);

}  // namespace tolv
