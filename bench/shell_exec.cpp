// Shell execution speed: `tolv -c` against `bash -c` on the same scripts.
//   build/bench/bench_shell_exec [path/to/tolv]
// (default: the tolv runner next to the bench directory, build/tolv).
// Each workload runs three times per shell; the best wall time counts. The
// line-reading workloads read 100,000 lines, the large-array ones 500,000.
// Prints one line per workload with both times and tolv/bash as a ratio.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

// Writes two temporary files of numbered lines, builds a table of scripts, some of which read
// those files, and times each script under bash and then under tolv. run_once starts one shell
// process and measures until it has exited, so shell startup is part of every figure; best_of
// keeps the lowest of three such runs. A script that fails is reported on stderr but its time
// still counts, while a shell that cannot be started ends the program.
extern char** environ;

namespace {

double run_once(const std::string& shell, const std::string& script) {
  std::vector<std::string> args = {shell};
  // Keeps a user's bashrc from adding work to bash's side. The test is on the exact path, so main
  // must pass "/bin/bash" as written here.
  if (shell == "/bin/bash") args.push_back("--norc");
  args.push_back("-c");
  args.push_back(script);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop: a later
  // push_back could move the strings and leave the pointers dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With empty input a script cannot wait on the terminal, and discarding the output keeps
  // terminal speed out of the times.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", shell.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // The script is cut to 60 characters because the call-chain one runs to about a thousand lines.
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) std::fprintf(stderr, "%s failed on: %.60s\n", shell.c_str(), script.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best_of(const std::string& shell, const std::string& script) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, run_once(shell, script));
  return best;
}

// Defines stages + 1 functions, each calling the next, and ends with one call of the first. For
// stages = 2, f0 calls f1, f1 calls f2, and f2 does nothing.
std::string chain_script(int stages) {
  std::string s;
  for (int i = 0; i < stages; ++i) s += "f" + std::to_string(i) + "() { f" + std::to_string(i + 1) + "; }\n";
  s += "f" + std::to_string(stages) + "() { :; }\nf0\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolv;
  if (argc > 1) {
    tolv = argv[1];
  } else {
    // The default path is built from argv[0]: build/bench/bench_shell_exec gives
    // build/bench/../tolv. Without a slash, the current directory stands for the bench directory.
    std::string self = argv[0];
    auto slash = self.rfind('/');
    std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    tolv = dir + "/../tolv";
  }
  // 100,000 numbered lines for the line-reading workloads.
  char lines_path[] = "/tmp/bench-shell-lines-XXXXXX";
  // mkstemp replaces the X characters in place, so lines_path holds the real file name only after
  // this call.
  int lines_fd = mkstemp(lines_path);
  if (lines_fd < 0) {
    std::fprintf(stderr, "cannot create a temporary file\n");
    return 1;
  }
  {
    std::string text;
    for (int i = 1; i <= 100000; ++i) text += "line " + std::to_string(i) + " of the input\n";
    // A short write counts as failure, since a truncated file would change the workload its name
    // promises.
    if (write(lines_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    close(lines_fd);
  }
  const std::string lines = lines_path;
  // The same lines five times over, for the large-array workloads.
  char big_path[] = "/tmp/bench-shell-big-XXXXXX";
  int big_fd = mkstemp(big_path);
  if (big_fd < 0) {
    std::fprintf(stderr, "cannot create a temporary file\n");
    return 1;
  }
  {
    std::string text;
    // The numbering runs on to 500,000, so the first 100,000 lines equal the smaller file and the
    // rest are new.
    for (int i = 1; i <= 500000; ++i) text += "line " + std::to_string(i) + " of the input\n";
    if (write(big_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    close(big_fd);
  }
  const std::string big = big_path;
  struct Workload {
    const char* name;
    std::string script;
  };
  const Workload workloads[] = {
      {"loop of 100,000 builtin-only iterations",
       "i=0; while (( i < 100000 )); do i=$((i + 1)); : x; done"},
      {"1,000-stage function-call chain (x20)", [] {
         std::string s = chain_script(1000);
         std::string body = "for r in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do f0; done\n";
         // Cuts off the single f0 call that ends the chain script and puts the loop in its place.
         // Each f0 runs 1,001 functions, so twenty rounds make 20,020 calls from one set of
         // definitions.
         return s.substr(0, s.rfind("f0\n")) + body;
       }()},
      {"1,000 external /bin/true spawns", "for i in $(seq 1000); do /bin/true; done"},
      {"while read -r over a 100,000-line file", "n=0; while read -r l; do n=$((n + 1)); done < " + lines},
      {"while read -r over a 100,000-line pipe", "/bin/cat " + lines + " | while read -r l; do :; done"},
      {"IFS=' ' read -ra of 100,000 lines", "while IFS=' ' read -ra w; do :; done < " + lines},
      {"mapfile -t of 100,000 lines", "mapfile -t a < " + lines + "; echo ${#a[@]}"},
      {"mapfile -t of 500,000 lines", "mapfile -t a < " + big + "; echo ${#a[@]}"},
      {"readarray of 100,000 lines from a pipe", "/bin/cat " + lines + " | { readarray a; echo ${#a[@]}; }"},
      {"mapfile of 500,000 lines, ${#a[@]} x200",
       "mapfile -t a < " + big + "; for ((k = 0; k < 200; k++)); do n=${#a[@]}; done; echo $n"},
      {"mapfile of 500,000 lines, 100,000 ${a[i]} reads",
       "mapfile -t a < " + big + "; for ((i = 0; i < 100000; i++)); do x=${a[i*5]}; done; echo $x ${a[-1]}"},
  };
  std::printf("%-44s %10s %10s %8s\n", "workload", "bash s", "tolv s", "ratio");
  for (const auto& w : workloads) {
    double b = best_of("/bin/bash", w.script);
    double t = best_of(tolv, w.script);
    // The ratio is tolv over bash, so lower is better for tolv: 0.300 s against 0.200 s prints
    // 1.50x.
    std::printf("%-44s %10.3f %10.3f %7.2fx\n", w.name, b, t, t / b);
  }
  // The scripts open both files by name on every run, so they can go only after the last workload.
  unlink(lines_path);
  unlink(big_path);
  return 0;
}
