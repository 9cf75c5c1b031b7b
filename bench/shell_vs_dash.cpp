// Interpreter speed and memory beside dash and bash: recursive function
// calls, a POSIX `while [ ... ]` loop, string building with ${...}, a
// `while read` line loop taking lines apart, the string operators only
// bash has (beside bash alone), 1,000 spawns of /bin/true, and start-up of
// `-c true`.
//   build/bench/bench_shell_vs_dash [path/to/tolv] [--cpu N] [--rounds R]
//                                   [--callgrind] [--scale K] [--before path/to/older/tolv] [--only TEXT]
// (default: the tolv runner next to the bench directory, build/tolv; CPU 0).
// The bench pins itself, and so every shell it starts, to one CPU. Each
// round runs every workload under the shells back to back in a rotating
// order, so load on the machine falls on all of them alike; the median
// round counts. Prints both times, ours/dash and ours/bash, and the peak
// resident size and minor page faults per run of each shell (from wait4's
// resource usage). With --callgrind every shell runs under valgrind's
// callgrind instead and the columns are user-space instructions with the
// shell's own start-up (`-c true`) subtracted; --scale K divides every
// workload's size by K. A second tolv given with --before gets its own
// column, so one paired run shows a change. A shell whose output differs
// from bash's is flagged.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/shell_runs.hpp"

namespace {

using vorn::bench::median;
using vorn::bench::run_shell;
using vorn::bench::ShellRun;

struct Workload {
  const char* name;
  std::string script;
  int repeat;               // runs per measurement (start-up: many short runs)
  bool posix = true;        // dash runs it too
  bool net_of_start = true;  // under callgrind, the shell's start-up is subtracted
};

struct Sample {
  std::vector<double> values;  // seconds, or instructions under callgrind
  long max_rss_kb = 0;
  long minor_faults = 0;
  std::string output;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [tolv, before, only, cpu, rounds, scale, callgrind] = vorn::bench::shell_bench_options(argc, argv);

  // Every "{n}" in a script is the workload's size divided by --scale.
  auto sized = [&](std::string script, int n) { return vorn::bench::sized_script(std::move(script), n, scale); };

  // The lines the `while read` loop takes apart: records of seven fields.
  char lines_path[] = "/tmp/bench_shell_vs_dash_XXXXXX";
  {
    std::string text;
    for (int i = 0; i < std::max(1, 20000 / scale); ++i) {
      std::string n = std::to_string(i);
      text += "user" + n + ":x:" + n + ":100:User " + n + ":/home/user" + n + (i % 3 ? ":/bin/sh\n" : ":/bin/bash\n");
    }
    if (!vorn::bench::write_scratch_file(lines_path, text)) return 1;
  }

  // fib n makes about phi^n calls: --scale K takes log_phi(K) off the depth.
  const int fib_depth = std::max(1, 20 - static_cast<int>(std::lround(std::log(scale) / std::log(1.618))));

  const Workload workloads[] = {
      {"recursive fib 20 (function calls, local)",
       "fib() { if [ \"$1\" -lt 2 ]; then r=$1; return; fi; fib $(( $1 - 1 )); local a=$r;"
       " fib $(( $1 - 2 )); r=$(( a + r )); }\nfib " + std::to_string(fib_depth) + "; echo $r\n",
       1},
      {"while [ $i -lt 200000 ] loop", sized("i=0; while [ $i -lt {n} ]; do i=$((i+1)); done; echo $i\n", 200000), 1},
      {"string building with ${...} (50,000 rounds)",
       sized("i=0; s=; n=0\n"
             "while [ $i -lt {n} ]; do\n"
             "  s=\"${s}ab-\"\n"
             "  if [ ${#s} -gt 60 ]; then s=${s#???}; fi\n"
             "  t=${s%-*}; u=${t##*-}; n=$((n + ${#u}))\n"
             "  i=$((i+1))\n"
             "done\n"
             "echo \"$s $t $u $n\"\n",
             50000),
       1},
      {"while read: fields by ${line%%:*} (20,000)",
       std::string("n=0; names=\n"
                   "while IFS= read -r line; do\n"
                   "  name=${line%%:*}; rest=${line#*:}; home=${rest%:*}; home=${home##*:}\n"
                   "  case ${line##*/} in bash) n=$((n+1)) ;; esac\n"
                   "  names=\"$names${name#user},\"\n"
                   "done < ") +
           lines_path + "\necho ${#names} $n \"$home\"\n",
       1},
      {"bash only: ${x/a/b} ${x:1:4} ${x^^} += (50,000)",
       sized("s=; i=0\n"
             "while (( i < {n} )); do\n"
             "  x=\"item-$i.txt\"; s+=\"${x/item/it}\"; y=${x//[0-9]/#}; z=${x:2:4}; u=${x^^}\n"
             "  (( i++ ))\n"
             "done\n"
             "echo ${#s} \"$y $z $u\"\n",
             50000),
       1, false},
      {"1,000 spawns of /bin/true", sized("i=0; while [ $i -lt {n} ]; do /bin/true; i=$((i+1)); done; echo $i\n", 1000),
       1},
      {"start-up: -c true (x100)", "true", callgrind ? 1 : 100, true, false},
  };
  std::vector<std::string> shells = {"/usr/bin/dash", "/bin/bash", tolv};
  if (!before.empty()) shells.push_back(before);
  const size_t kShells = shells.size();
  constexpr size_t kDash = 0, kBash = 1, kOurs = 2, kBefore = 3;

  // Under callgrind, each shell's own start-up, subtracted from its runs.
  std::vector<double> start_up(kShells, 0);
  if (callgrind)
    for (size_t s = 0; s < kShells; ++s) start_up[s] = double(run_shell(shells[s], "true", {true, true}).instructions);

  const char* unit = callgrind ? "Mi" : "ms";
  std::printf("pinned to CPU %d, %d rounds, median round; %s%s; sizes / %d\n", cpu, rounds,
              callgrind ? "Mi = millions of user-space instructions (callgrind), start-up subtracted" : "ms = elapsed",
              before.empty() ? "" : "; before = the --before runner", scale);
  std::printf("%-44s %7s%s %7s%s %7s%s %9s %9s", "workload", "dash", unit, "bash", unit, "ours", unit, "ours/dash",
              "ours/bash");
  if (!before.empty()) std::printf(" %7s%s %9s %9s", "bef", unit, "bef/dash", "bef/bash");
  if (!callgrind)
    std::printf(" %8s %8s %8s %7s %7s %7s", "dash KB", "bash KB", "ours KB", "dash pf", "bash pf", "ours pf");
  std::printf("\n");
  for (const auto& w : workloads) {
    if (!only.empty() && std::string_view(w.name).find(only) == std::string_view::npos) continue;
    std::vector<Sample> samples(kShells);
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < kShells; ++k) {
        size_t s = (k + static_cast<size_t>(r)) % kShells;
        if (s == kDash && !w.posix) continue;
        double total = 0;
        for (int rep = 0; rep < w.repeat; ++rep) {
          ShellRun run = run_shell(shells[s], w.script, {callgrind, callgrind});
          total += callgrind ? double(run.instructions) - (w.net_of_start ? start_up[s] : 0) : run.seconds;
          samples[s].max_rss_kb = std::max(samples[s].max_rss_kb, run.max_rss_kb);
          samples[s].minor_faults = std::max(samples[s].minor_faults, run.minor_faults);
          samples[s].ok = samples[s].ok && run.ok;
          samples[s].output = std::move(run.output);
        }
        samples[s].values.push_back(total);
      }
    }
    std::vector<double> v(kShells);
    for (size_t s = 0; s < kShells; ++s) v[s] = median(samples[s].values) / (callgrind ? 1e6 : 1e-3);
    // A ratio to dash only where dash ran the workload.
    auto versus = [&](double a, double b) {
      if (b > 0) {
        std::printf(" %8.2fx", a / b);
      } else {
        std::printf(" %9s", "-");
      }
    };
    std::printf("%-44s", w.name);
    if (w.posix) {
      std::printf(" %9.1f", v[kDash]);
    } else {
      std::printf(" %9s", "-");
    }
    std::printf(" %9.1f %9.1f", v[kBash], v[kOurs]);
    versus(v[kOurs], w.posix ? v[kDash] : 0);
    versus(v[kOurs], v[kBash]);
    if (!before.empty()) {
      std::printf(" %9.1f", v[kBefore]);
      versus(v[kBefore], w.posix ? v[kDash] : 0);
      versus(v[kBefore], v[kBash]);
    }
    if (!callgrind) {
      std::printf(" %8ld %8ld %8ld %7ld %7ld %7ld", samples[kDash].max_rss_kb, samples[kBash].max_rss_kb,
                  samples[kOurs].max_rss_kb, samples[kDash].minor_faults, samples[kBash].minor_faults,
                  samples[kOurs].minor_faults);
    }
    std::printf("\n");
    for (size_t s = 0; s < kShells; ++s) {
      if (s == kDash && !w.posix) continue;
      if (!samples[s].ok) std::printf("  ! %s failed\n", shells[s].c_str());
      if (samples[s].output != samples[kBash].output)
        std::printf("  ! %s printed %.60s, bash %.60s\n", shells[s].c_str(), samples[s].output.c_str(),
                    samples[kBash].output.c_str());
    }
  }
  unlink(lines_path);
  return 0;
}
