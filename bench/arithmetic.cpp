// Arithmetic-heavy loop: the interpreter's evaluator against /bin/bash in
// the same run, printing both times and the ratio.
//
//   BUILD_JOBS=3 scripts/build && build/bench/bench_arithmetic [iterations]
//
// Each iteration evaluates the same expressions bash evaluates in
//   for ((i = 0; i < N; i++)); do ((s += i * 3 % 7, t = (t << 1 ^ i) & 0xffff, a[i & 7] += i)); done
// Our side calls the evaluator directly for the loop test, the increment and
// the body (no command execution around it), so the ratio measures
// arithmetic, with bash's loop overhead counted on its side. When a `tolv`
// runner is found next to this program (../tolv) the same script also runs
// through it for an end-to-end comparison.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolv-core/arithmetic.hpp"
#include "tolv-core/interpreter.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `program -c script`, returning wall seconds and its output.
double run_shell(const std::string& program, const std::string& script, std::string& out) {
  std::string cmd = program + " -c '" + script + "'";
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  out.clear();
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int st = ::pclose(p);
  if (st != 0) out += "(exit " + std::to_string(st) + ")";
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string loop = "for ((i = 0; i < " + std::to_string(n) +
                     "; i++)); do ((s += i * 3 % 7, t = (t << 1 ^ i) & 0xffff, a[i & 7] += i)); done; "
                     "echo $s $t ${a[5]}";

  tolv::Interpreter shell;
  auto t0 = std::chrono::steady_clock::now();
  std::string limit = "i < " + std::to_string(n);
  if (!tolv::evaluate_arithmetic(shell, "i = 0").ok()) return 1;
  for (;;) {
    auto c = tolv::evaluate_arithmetic(shell, limit);
    if (!c.ok()) return 1;
    if (*c == 0) break;
    if (!tolv::evaluate_arithmetic(shell, "s += i * 3 % 7, t = (t << 1 ^ i) & 0xffff, a[i & 7] += i").ok()) return 1;
    if (!tolv::evaluate_arithmetic(shell, "i++").ok()) return 1;
  }
  double ours = seconds_since(t0);
  std::string ours_out = std::to_string(*tolv::evaluate_arithmetic(shell, "s")) + " " +
                         std::to_string(*tolv::evaluate_arithmetic(shell, "t")) + " " +
                         std::to_string(*tolv::evaluate_arithmetic(shell, "a[5]")) + "\n";

  std::string bash_out;
  double bash = run_shell("/bin/bash", loop, bash_out);

  std::printf("arithmetic loop, %ld iterations\n", n);
  std::printf("  evaluator: %.3fs  -> %s", ours, ours_out.c_str());
  std::printf("  bash:      %.3fs  -> %s", bash, bash_out.c_str());
  std::printf("  ratio bash/evaluator: %.2fx\n", bash / ours);

  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string tolv = dir + "../tolv";
  if (::access(tolv.c_str(), X_OK) == 0) {
    std::string tolv_out;
    double t = run_shell(tolv, loop, tolv_out);
    std::printf("  tolv:      %.3fs  -> %s", t, tolv_out.c_str());
    std::printf("  ratio bash/tolv: %.2fx\n", bash / t);
  }
  return 0;
}
