// Prompt expansion (what every traced command pays for PS4): the
// interpreter's expand_prompt against bash's ${p@P} in the same run.
//
//   BUILD_JOBS=3 scripts/build && build/bench/bench_prompt [iterations]
//
// Both sides expand the same two prompts N times: the default "+ " and one
// with escapes and a parameter. bash's loop overhead is counted on its side.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolv-core/interpreter.hpp"
#include "tolv-core/prompt.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 100000;
  const char* rich = "\\u@\\h:\\W [$x] \\$ ";

  tolv::Interpreter shell;
  (void)shell.env.update_or_add("x", tolv::AssignedValue::make_scalar("7"), tolv::UpdateAdjustment::Standard,
                                tolv::ScopeFilter::AnyScope, tolv::ScopeType::Global);
  // As after environment import: HOME comes from the environment.
  const char* home = std::getenv("HOME");
  (void)shell.env.update_or_add("HOME", tolv::AssignedValue::make_scalar(home ? home : "/"),
                                tolv::UpdateAdjustment::Standard, tolv::ScopeFilter::AnyScope,
                                tolv::ScopeType::Global);
  auto params = shell.default_execution_parameters();
  std::string last;
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    auto a = tolv::expand_prompt(shell, params, "+ ");
    auto b = tolv::expand_prompt(shell, params, rich);
    if (!a.ok() || !b.ok()) return 1;
    last = *b;
  }
  double ours = seconds_since(t0);

  std::string script = "x=7; a='+ '; b='" + std::string(rich) + "'; for ((i = 0; i < " + std::to_string(n) +
                       "; i++)); do r=${a@P}; r=${b@P}; done; echo \"$r\"";
  std::string cmd = "/bin/bash -c \"$BENCH_SCRIPT\"";
  ::setenv("BENCH_SCRIPT", script.c_str(), 1);
  t0 = std::chrono::steady_clock::now();
  std::string bash_out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) bash_out += buf;
    ::pclose(p);
  }
  double bash = seconds_since(t0);

  std::printf("prompt expansion, %ld iterations of two prompts\n", n);
  std::printf("  expand_prompt: %.3fs  -> %s\n", ours, last.c_str());
  std::printf("  bash ${p@P}:   %.3fs  -> %s", bash, bash_out.c_str());
  std::printf("  ratio bash/expand_prompt: %.2fx\n", bash / ours);
  return 0;
}
