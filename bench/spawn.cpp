// Spawn-and-wait of /bin/true: the engine's child processes (posix_spawn,
// waited through the process handle) against fork+exec+waitpid, in one run.
//
//   scripts/build && build/bench/bench_spawn [iterations]
//
// With --json it prints one JSON object (used by bench/spawn.mjs, which adds
// Node's child_process.spawnSync to the comparison).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/child.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double base_spawn(int n) {
  vorn::base::SpawnOptions o;
  o.program = "/bin/true";
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto child = vorn::base::spawn(o);
    if (!child.ok() || !child->wait().ok()) {
      std::fprintf(stderr, "spawn failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

double fork_exec(int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      ::execv("/bin/true", argv);
      ::_exit(127);
    }
    if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) {
      std::fprintf(stderr, "fork failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 500;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      n = std::max(1, std::atoi(argv[i]));
    }
  }
  // A warm-up round of each, then alternate so drift hits both alike.
  base_spawn(20);
  fork_exec(20);
  double b = 0, f = 0;
  for (int round = 0; round < 2; ++round) {
    b += base_spawn(n / 2);
    f += fork_exec(n / 2);
  }
  b /= 2;
  f /= 2;
  if (json) {
    std::printf("{\"iterations\":%d,\"base_us\":%.2f,\"fork_exec_us\":%.2f}\n", n, b, f);
    return 0;
  }
  std::printf("spawn+wait /bin/true, %d iterations\n", n);
  std::printf("  base (posix_spawn + process handle): %8.1f us\n", b);
  std::printf("  fork + exec + waitpid:               %8.1f us\n", f);
  std::printf("  ratio base / fork+exec:              %8.2f\n", b / f);
  return 0;
}
