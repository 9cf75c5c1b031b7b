#pragma once
// Runs a helper program (git, zfs) to completion in its own session: its
// output pipes read together with the stdin write, the child reaped through
// its process handle, never anyone else's.
#include <optional>
#include <string>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace vorn::iso {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::optional<std::string> input;  // written to a pipe; absent: /dev/null
  bool capture_stdout = true;        // false: /dev/null
  bool scrub_git_env = false;        // drop the host's repository-location variables
  int timeout_ms = -1;               // killed after this long; -1 waits forever
  base::AbortToken abort;            // killed once this fires
};

struct ChildOutput {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when signaled
  bool timed_out = false;
  bool aborted = false;  // the abort token fired
  int write_error = 0;  // errno of a failed stdin write, the child still reaped
  std::string out;
  std::string err;
  bool success() const { return !signaled && !timed_out && !aborted && code == 0; }
};

enum class ChildStage { Spawn, Wait };
struct ChildFailure {
  ChildStage stage = ChildStage::Spawn;
  int error = 0;
  std::string detail;  // the process layer's own text, when it gave one
  // "<description> (os error N)", or the process layer's text.
  std::string text() const;
};

base::Result<ChildOutput, ChildFailure> run_child(const ChildSpec& spec);

}  // namespace vorn::iso
