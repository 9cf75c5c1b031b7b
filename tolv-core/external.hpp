#pragma once
// External programs: argv and environment, descriptor mapping, process
// groups and sessions, spawning with posix_spawn and waiting.
#include <string>
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {

class Interpreter;

// Finds the program (a name with a slash is used as given, else PATH through
// the location cache), starts it with the exported variables as its
// environment and the descriptors the parameters see, and waits for it.
// Reports "command not found" (127) and cannot-execute (126) failures on the
// command's standard error as statuses, not errors.
Result<ExecutionResult> execute_external_command(Interpreter& shell, ExecutionParameters& params,
                                                 std::vector<std::string> argv);

}  // namespace tolv
