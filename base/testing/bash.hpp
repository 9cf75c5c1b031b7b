#pragma once
// Asking /bin/bash, the reference shell, the same question as the code under
// test: one runner for every suite that compares with it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/child.hpp"

namespace vorn::base::testing {

struct BashRun {
  std::string out;  // standard output
  int status = -1;  // exit status, 128 + signal, or -1 when bash could not start
};

// Runs `bash -c script` with /dev/null as standard input and standard error,
// in `cwd` (empty: ours) with `env` ("NAME=value" entries; absent: ours).
inline BashRun run_bash(const std::string& script, const std::string& cwd = {},
                        const std::optional<std::vector<std::string>>& env = std::nullopt) {
  BashRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnOptions o;
  o.program = "/bin/bash";
  o.args = {"bash", "-c", script};
  o.env = env;
  if (!cwd.empty()) o.cwd = cwd;
  o.fds = {{0, null_fd}, {1, ends[1]}, {2, null_fd}};
  auto child = spawn(o);
  ::close(ends[1]);
  ::close(null_fd);
  if (child.ok()) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(ends[0], buf, sizeof buf)) != 0) {
      if (n > 0) run.out.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    if (auto waited = child->wait(); waited.ok()) run.status = waited->status.shell_code();
  }
  ::close(ends[0]);
  return run;
}

// Its output as a command substitution takes it: trailing newlines removed.
inline std::string bash_output(const std::string& script) {
  std::string out = run_bash(script).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vorn::base::testing
