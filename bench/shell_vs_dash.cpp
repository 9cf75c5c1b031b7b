// Interpreter speed and memory beside dash and bash: recursive function
// calls, a POSIX `while [ ... ]` loop, string building with ${...}, and
// start-up of `-c true`.
//   build/bench/bench_shell_vs_dash [path/to/tolv] [--cpu N] [--rounds R]
// (default: the tolv runner next to the bench directory, build/tolv; CPU 0).
// The bench pins itself, and so every shell it starts, to one CPU. Each
// round runs every workload under the three shells back to back in a
// rotating order, so load on the machine falls on all of them alike; the
// median round counts. Prints both times, ours/dash and ours/bash, and the
// peak resident size and minor page faults per run of each shell (from
// wait4's resource usage). A shell whose output differs from bash's is flagged.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/shell_runs.hpp"

namespace {

using vorn::bench::median;
using vorn::bench::run_shell;
using vorn::bench::ShellRun;

struct Workload {
  const char* name;
  std::string script;
  int repeat;  // runs per measurement (start-up: many short runs)
};

struct Sample {
  std::vector<double> seconds;
  long max_rss_kb = 0;
  long minor_faults = 0;
  std::string output;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  std::string tolv;
  int cpu = 0, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cpu" && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      tolv = a;
    }
  }
  if (tolv.empty()) tolv = vorn::bench::tolv_beside(argv[0]);
  vorn::bench::pin_to_cpu(cpu);

  const Workload workloads[] = {
      {"recursive fib 20 (function calls, local)",
       "fib() { if [ \"$1\" -lt 2 ]; then r=$1; return; fi; fib $(( $1 - 1 )); local a=$r;"
       " fib $(( $1 - 2 )); r=$(( a + r )); }\nfib 20; echo $r\n",
       1},
      {"while [ $i -lt 200000 ] loop", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; echo $i\n", 1},
      {"string building with ${...} (50,000 rounds)",
       "i=0; s=; n=0\n"
       "while [ $i -lt 50000 ]; do\n"
       "  s=\"${s}ab-\"\n"
       "  if [ ${#s} -gt 60 ]; then s=${s#???}; fi\n"
       "  t=${s%-*}; u=${t##*-}; n=$((n + ${#u}))\n"
       "  i=$((i+1))\n"
       "done\n"
       "echo \"$s $t $u $n\"\n",
       1},
      {"start-up: -c true (x100)", "true", 100},
  };
  const std::string shells[] = {"/usr/bin/dash", "/bin/bash", tolv};
  constexpr size_t kShells = 3;

  std::printf("pinned to CPU %d, %d rounds, median round\n", cpu, rounds);
  std::printf("%-44s %9s %9s %9s %8s %8s %8s %8s %8s %7s %7s %7s\n", "workload", "dash ms", "bash ms", "ours ms",
              "ours/dash", "ours/bash", "dash KB", "bash KB", "ours KB", "dash pf", "bash pf", "ours pf");
  for (const auto& w : workloads) {
    Sample samples[kShells];
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < kShells; ++k) {
        size_t s = (k + static_cast<size_t>(r)) % kShells;
        double total = 0;
        for (int rep = 0; rep < w.repeat; ++rep) {
          ShellRun run = run_shell(shells[s], w.script);
          total += run.seconds;
          samples[s].max_rss_kb = std::max(samples[s].max_rss_kb, run.max_rss_kb);
          samples[s].minor_faults = std::max(samples[s].minor_faults, run.minor_faults);
          samples[s].ok = samples[s].ok && run.ok;
          samples[s].output = std::move(run.output);
        }
        samples[s].seconds.push_back(total);
      }
    }
    double ms[kShells];
    for (size_t s = 0; s < kShells; ++s) ms[s] = median(samples[s].seconds) * 1000;
    std::printf("%-44s %9.1f %9.1f %9.1f %8.2fx %8.2fx %8ld %8ld %8ld %7ld %7ld %7ld\n", w.name, ms[0], ms[1], ms[2],
                ms[2] / ms[0], ms[2] / ms[1], samples[0].max_rss_kb, samples[1].max_rss_kb, samples[2].max_rss_kb,
                samples[0].minor_faults, samples[1].minor_faults, samples[2].minor_faults);
    for (size_t s = 0; s < kShells; ++s) {
      if (!samples[s].ok) std::printf("  ! %s failed\n", shells[s].c_str());
      if (samples[s].output != samples[1].output)
        std::printf("  ! %s printed %.60s, bash %.60s\n", shells[s].c_str(), samples[s].output.c_str(),
                    samples[1].output.c_str());
    }
  }
  return 0;
}
