#pragma once
// Running one command text of a session in a prepared interpreter: the
// run's directory and environment, the output pipe as standard output and
// error, standard input at end of file, the output pump and the bounded wait
// for output that background processes still write.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "tolv-core/error.hpp"
#include "vorn-shell/cancel.hpp"
#include "vorn-shell/minimizer_seam.hpp"
#include "vorn-shell/pump.hpp"

namespace tolv {
class Interpreter;
}

namespace vorn::shell {

using EnvMap = std::unordered_map<std::string, std::string>;

// The longest command text a run takes.
inline constexpr size_t kMaxCommandBytes = size_t{8} << 20;

struct RunRequest {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<EnvMap> env;
  std::optional<MinimizerState> minimizer;
};

struct RunOutcome {
  tolv::ExecutionControlFlow flow;
  tolv::ExitCode exit_code;
  std::optional<MinimizeOutcome> minimized;  // present only when the minimizer changed the output
  // The captured output itself when it is the minimized outcome's original.
  std::shared_ptr<const CaptureBuffer> original;
};

// What one run needs beyond the interpreter and the request.
struct RunContext {
  base::AbortToken cancel;                   // the run's cancellation token
  std::shared_ptr<RunProcesses> processes;   // every program the run starts
  std::shared_ptr<ChunkStream> chunks;       // absent without a chunk callback
  bool last = false;  // the interpreter ends with this run: its EXIT trap runs
};

base::Result<RunOutcome> run_command(tolv::Interpreter& shell, const RunRequest& request, const RunContext& run);

// Pushes a Command scope holding the run's variables; false when there is no
// map (nothing pushed).
base::Result<bool> apply_run_env(tolv::Interpreter& shell, const std::optional<EnvMap>& env);

}  // namespace vorn::shell
