// Indexed-array workloads beside bash: appending in a loop, reading
// elements by index, expanding "${a[@]}", mapfile of a large file, and
// removing the last element over and over.
//   build/bench/bench_shell_arrays [path/to/tolv] [--before path/to/older/tolv]
//                                  [--cpu N] [--rounds R] [--callgrind] [--scale K] [--only TEXT]
// (default: the tolv runner next to the bench directory, build/tolv; CPU 0).
// Each round runs every workload under each shell back to back in a
// rotating order, pinned to one CPU; the median round counts. Times are the
// processor time (user + system) of the shell, which load on the machine
// disturbs less than the elapsed time. The user-space instructions of each
// run are counted too: by a hardware counter opened on the child before it
// starts the shell when the machine has one, or, with --callgrind, by
// running each shell under valgrind's callgrind (slow: --scale K divides
// every workload's size by K). A second tolv given with --before gets its
// own columns, so one paired run shows the change. A shell whose output
// differs from bash's is flagged.
#include <unistd.h>

#include <algorithm>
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

bool use_callgrind = false;

struct Sample {
  std::vector<double> seconds;
  std::vector<double> instructions;
  long max_rss_kb = 0;
  std::string output;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [tolv, before, only, cpu, rounds, scale, callgrind] = vorn::bench::shell_bench_options(argc, argv);
  use_callgrind = callgrind;

  // Every "{n}" in a script is the workload's size divided by --scale.
  auto sized = [&](std::string script, int n) { return vorn::bench::sized_script(std::move(script), n, scale); };

  // The file mapfile reads: 500,000 numbered lines.
  char lines_path[] = "/tmp/bench_shell_arrays_XXXXXX";
  {
    std::string text;
    for (int i = 0; i < std::max(1, 500000 / scale); ++i) text += "line " + std::to_string(i) + " of the file\n";
    if (!vorn::bench::write_scratch_file(lines_path, text)) return 1;
  }

  struct Workload {
    const char* name;
    std::string script;
  };
  const Workload workloads[] = {
      {"a+=(x) in a loop (100,000)",
       sized("a=(); for ((i=0; i<{n}; i++)); do a+=(\"item $i\"); done; echo ${#a[@]} \"${a[-1]}\"\n", 100000)},
      {"${a[i]} read in a loop (100,000)",
       sized("a=(); for ((i=0; i<1000; i++)); do a[i]=$i; done; s=0\n"
             "for ((i=0; i<{n}; i++)); do x=${a[i % 1000]}; s=$((s + x)); done; echo $s\n",
             100000)},
      {"a[i]=x then ${#a[@]} in a loop (50,000)",
       sized("n=0; for ((i=0; i<{n}; i++)); do a[i]=x; n=$((n + ${#a[@]})); done; echo $n\n", 50000)},
      {"\"${a[@]}\" and ${!a[@]} of 100,000 (x10)",
       sized("a=(); for ((i=0; i<{n}; i++)); do a[i]=$i; done\n"
             "for ((r=0; r<10; r++)); do b=(\"${a[@]}\"); c=(${!a[@]}); done; echo ${#b[@]} ${#c[@]}\n",
             100000)},
      {"mapfile of 500,000 lines",
       std::string("mapfile -t a < ") + lines_path + "; echo ${#a[@]} \"${a[${#a[@]}/2]}\" \"${a[-1]}\"\n"},
      {"unset 'a[-1]' down from 50,000",
       sized("a=(); for ((i=0; i<{n}; i++)); do a+=($i); done\n"
             "while ((${#a[@]} > 1)); do unset 'a[-1]'; done; declare -p a\n",
             50000)},
  };
  std::vector<std::string> shells = {"/bin/bash", tolv};
  if (!before.empty()) shells.push_back(before);
  const size_t kShells = shells.size();

  std::printf("pinned to CPU %d, %d rounds, median round; ms = processor time, Mi = millions of user-space "
              "instructions%s; sizes / %d\n",
              cpu, rounds, use_callgrind ? " (callgrind)" : "", scale);
  std::printf("%-42s %8s %8s %9s %9s %9s %9s", "workload", "bash ms", "ours ms", "ours/bash", "bash Mi", "ours Mi",
              "ours/bash");
  if (!before.empty()) std::printf(" %9s %9s %9s %9s", "before ms", "before Mi", "ours/bef", "ours/bef");
  std::printf(" %8s %8s\n", "bash KB", "ours KB");
  for (const auto& w : workloads) {
    if (!only.empty() && std::string_view(w.name).find(only) == std::string_view::npos) continue;
    std::vector<Sample> samples(kShells);
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < kShells; ++k) {
        size_t s = (k + static_cast<size_t>(r)) % kShells;
        ShellRun run = run_shell(shells[s], w.script, {true, use_callgrind});
        samples[s].seconds.push_back(run.cpu_seconds);
        samples[s].instructions.push_back(static_cast<double>(run.instructions));
        samples[s].max_rss_kb = std::max(samples[s].max_rss_kb, run.max_rss_kb);
        samples[s].ok = samples[s].ok && run.ok;
        samples[s].output = std::move(run.output);
      }
    }
    std::vector<double> ms(kShells), mi(kShells);
    for (size_t s = 0; s < kShells; ++s) {
      ms[s] = median(samples[s].seconds) * 1000;
      mi[s] = median(samples[s].instructions) / 1e6;
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-42s %8.1f %8.1f %8.2fx %9.1f %9.1f %8.2fx", w.name, ms[0], ms[1], ratio(ms[1], ms[0]), mi[0], mi[1],
                ratio(mi[1], mi[0]));
    if (!before.empty())
      std::printf(" %9.1f %9.1f %8.2fx %8.2fx", ms[2], mi[2], ratio(ms[1], ms[2]), ratio(mi[1], mi[2]));
    std::printf(" %8ld %8ld\n", samples[0].max_rss_kb, samples[1].max_rss_kb);
    for (size_t s = 0; s < kShells; ++s) {
      if (!samples[s].ok) std::printf("  ! %s failed\n", shells[s].c_str());
      if (samples[s].output != samples[0].output)
        std::printf("  ! %s printed %.60s, bash %.60s\n", shells[s].c_str(), samples[s].output.c_str(),
                    samples[0].output.c_str());
    }
  }
  unlink(lines_path);
  return 0;
}
