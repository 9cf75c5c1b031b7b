#pragma once
// The interpreter's state: what persists between the commands of one shell.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolv-core/builtin_api.hpp"
#include "tolv-core/history.hpp"
#include "tolv-core/jobs.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-core/options.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

enum class CallFrameKind : uint8_t { Script, Function, TrapHandler };
enum class ScriptKind : uint8_t { Sourced, Executed };

struct CallFrame {
  CallFrameKind kind = CallFrameKind::Script;
  ScriptKind script_kind = ScriptKind::Sourced;
  std::string name;
  std::vector<std::string> args;
};

// Resource limits an interpreter applies to the programs it starts; the
// host's own limits are never changed.
struct ResourceLimitOverride {
  uint64_t soft;
  uint64_t hard;
};

class Interpreter {
 public:
  Interpreter();

  VariableEnvironment env;
  ShellOptionFlags options;
  OpenFiles open_files;
  std::string working_dir;
  std::vector<std::string> positional_parameters;
  std::string shell_name;
  std::optional<std::string> product_text;
  uint8_t last_exit_status = 0;
  uint64_t exit_status_updates = 0;
  BuiltinTable builtins;
  // Innermost frame last.
  std::vector<CallFrame> call_stack;
  // The file-creation mask for programs and files this interpreter creates.
  mode_t umask_value = 022;
  std::map<int, ResourceLimitOverride> resource_limits;
  // Evaluates arithmetic expressions for the builtins that need it (array
  // indices, integer variables); set by the arithmetic evaluator.
  IntegerEvaluator arithmetic;
  // Background and stopped jobs; a clone starts with none of its own.
  JobTable jobs;
  // Absent while history is off; clones share it.
  std::shared_ptr<History> history;

  void set_last_exit_status(uint8_t status) {
    last_exit_status = status;
    ++exit_status_updates;
  }
  // The list $1, $2, ... and shift work on.
  std::vector<std::string>& current_positional_parameters();
  ExecutionParameters default_execution_parameters() const;
};

// The process's file-creation mask, read without changing it.
mode_t read_process_umask();

}  // namespace tolv
