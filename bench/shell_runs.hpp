#pragma once
// What the benchmarks that run whole shells share: one measured run of
// `shell -c script` (its output, elapsed and processor time, peak resident
// size, minor page faults and, where the machine has the counter or when
// asked to run under callgrind, its user-space instructions), the median of
// a sample, the tolv runner next to the bench directory, and pinning.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace vorn::bench {

struct ShellRun {
  double seconds = 0;      // elapsed
  double cpu_seconds = 0;  // user + system of the shell and what it waited for
  uint64_t instructions = 0;  // 0 when not counted
  long max_rss_kb = 0;
  long minor_faults = 0;
  std::string output;
  bool ok = true;
};

struct ShellRunOptions {
  bool count_instructions = false;  // by the hardware counter, when there is one
  bool callgrind = false;           // run the shell under valgrind's callgrind and read its total
};

namespace detail {

inline int open_instruction_counter(pid_t pid) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.disabled = 1;
  attr.enable_on_exec = 1;
  attr.inherit = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// The instruction total callgrind reports on standard error ("Collected : N").
inline uint64_t collected_instructions(int fd) {
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  auto at = text.find("Collected :");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + 11, nullptr, 10);
}

}  // namespace detail

// One run of `shell -c script` with standard input from /dev/null and
// standard output captured. fork, not posix_spawn: a child that shares our
// memory until exec would count our resident size as its own peak.
inline ShellRun run_shell(const std::string& shell, const std::string& script, const ShellRunOptions& options = {}) {
  std::vector<std::string> args;
  if (options.callgrind) args = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"};
  args.push_back(shell);
  if (shell.find("bash") != std::string::npos) args.push_back("--norc");
  args.push_back("-c");
  args.push_back(script);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], go[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) std::exit(1);
  int err_fd = -1;
  if (options.callgrind) {
    char err_path[] = "/tmp/bench_shell_err_XXXXXX";
    err_fd = mkstemp(err_path);
    if (err_fd < 0) std::exit(1);
    unlink(err_path);
  }
  ShellRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Wait until the counter is open, so that it sees the exec.
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) < 0) _exit(127);
    // Every shell starts as from a terminal: a bench run in the background
    // would hand them SIGINT and SIGQUIT ignored, which a shell keeps as
    // traps of its own (and the runner then notes each command for them).
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", shell.c_str());
    std::exit(1);
  }
  int counter = options.count_instructions && !options.callgrind ? detail::open_instruction_counter(pid) : -1;
  close(go[0]);
  if (write(go[1], "x", 1) != 1) std::exit(1);
  close(go[1]);
  close(out[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds =
      double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (err_fd >= 0) {
    run.instructions = detail::collected_instructions(err_fd);
    close(err_fd);
  }
  if (counter >= 0) {
    uint64_t count = 0;
    if (read(counter, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) run.instructions = count;
    close(counter);
  }
  run.max_rss_kb = ru.ru_maxrss;
  run.minor_faults = ru.ru_minflt;
  run.ok = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  return run;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The script with every "{n}" replaced by n divided by `scale` (at least 1):
// a workload's size under the benches' --scale option.
inline std::string sized_script(std::string script, int n, int scale) {
  const std::string count = std::to_string(std::max(1, n / scale));
  for (size_t at; (at = script.find("{n}")) != std::string::npos;) script.replace(at, 3, count);
  return script;
}

// Writes `text` to a new file made from `path_template` (ending in XXXXXX,
// which is filled in place); false when it cannot.
inline bool write_scratch_file(char* path_template, const std::string& text) {
  int fd = mkstemp(path_template);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// build/tolv, seen from a bench binary in build/bench/.
inline std::string tolv_beside(const char* argv0) {
  std::string self = argv0;
  auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../tolv";
}

// Pins this process, and so every shell it starts, to one CPU.
inline void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity (running unpinned)");
}

// The options both shell benches take: [path/to/tolv] [--before path] [--cpu N] [--rounds R]
// [--callgrind] [--scale K] [--only TEXT]. The runner defaults to the one beside the bench directory; the
// process (and so every shell it starts) is pinned to the CPU asked for.
struct ShellBenchOptions {
  std::string tolv, before;
  std::string only;  // runs only the workloads whose name holds this text
  int cpu = 0, rounds = 5, scale = 1;
  bool callgrind = false;
};

inline ShellBenchOptions shell_bench_options(int argc, char** argv) {
  ShellBenchOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cpu" && i + 1 < argc) {
      o.cpu = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--callgrind") {
      o.callgrind = true;
    } else if (a == "--scale" && i + 1 < argc) {
      o.scale = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--before" && i + 1 < argc) {
      o.before = argv[++i];
    } else {
      o.tolv = a;
    }
  }
  if (o.tolv.empty()) o.tolv = tolv_beside(argv[0]);
  pin_to_cpu(o.cpu);
  return o;
}

}  // namespace vorn::bench
