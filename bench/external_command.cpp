// Starting external programs through the interpreter (PATH search, child
// environment, descriptor mapping, its own session, waiting) against
// /bin/bash running the same number of /bin/true in a loop, in one run.
// Prints both times and the ratio bash / ours (above 1: we are faster).
//
//   scripts/build && build/bench/bench_external_command [count]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolv-core/external.hpp"
#include "tolv-core/interpreter.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

double bash_time(const std::string& body) {
  auto start = clock_type::now();
  std::string cmd = "/bin/bash --norc -c '" + body + "' </dev/null >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bash failed: %s\n", body.c_str());
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 1000;
  tolv::Interpreter shell;
  shell.open_files.set(0, tolv::OpenFile::file(tolv::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  (void)shell.env.update_or_add("PATH", tolv::AssignedValue::make_scalar("/usr/bin:/bin"),
                                tolv::UpdateAdjustment::ExportRequest, tolv::ScopeFilter::AnyScope,
                                tolv::ScopeType::Global);
  auto params = shell.default_execution_parameters();

  struct Case {
    const char* label;
    std::vector<std::string> argv;
    const char* bash_program;
  } cases[] = {
      {"/bin/true by path", {"/bin/true"}, "/bin/true"},
      {"true found on PATH (external)", {"env", "true"}, "env true"},
  };
  for (const auto& c : cases) {
    auto start = clock_type::now();
    for (long i = 0; i < count; ++i) {
      auto r = tolv::execute_external_command(shell, params, c.argv);
      if (!r.ok() || r->exit_code.status() != 0) {
        std::fprintf(stderr, "start failed\n");
        return 1;
      }
    }
    double ours = seconds_since(start);
    double empty = bash_time("for ((i=0;i<" + std::to_string(count) + ";i++)); do :; done");
    double bash = bash_time("for ((i=0;i<" + std::to_string(count) + ";i++)); do " + c.bash_program + "; done") -
                  empty;
    std::printf("%-32s %6ld runs  ours %8.3f s  bash %8.3f s  ratio %.2f\n", c.label, count, ours, bash,
                bash / ours);
  }
  return 0;
}
