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
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  long minor_faults = 0;
  std::string output;
  bool ok = true;
};

// One run of `shell -c script`, standard output captured.
Run run_once(const std::string& shell, const std::string& script) {
  std::vector<std::string> args = {shell};
  if (shell.find("bash") != std::string::npos) args.push_back("--norc");
  args.push_back("-c");
  args.push_back(script);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  Run run;
  auto start = std::chrono::steady_clock::now();
  // fork, not posix_spawn: a child that shares our memory until exec would
  // count our resident size as its own peak.
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(fds[1], 1);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", shell.c_str());
    std::exit(1);
  }
  close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.max_rss_kb = ru.ru_maxrss;
  run.minor_faults = ru.ru_minflt;
  run.ok = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  return run;
}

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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
  if (tolv.empty()) {
    std::string self = argv[0];
    auto slash = self.rfind('/');
    tolv = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../tolv";
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity (running unpinned)");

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
          Run run = run_once(shells[s], w.script);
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
