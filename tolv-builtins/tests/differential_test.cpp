// Differential cases: every tests/cases/*.cases script runs under /bin/bash
// and under the tolv runner, each in a fresh directory with an empty
// environment and /dev/null as input; standard output and exit status must
// be equal. Cases marked "@@deviation" only have to finish. A case marked
// "@@from file" runs as a script file named on the command line, one marked
// "@@from stdin" as a script read from standard input.
// TOLV_CASES_DIR=<dir> in the environment runs the cases of another directory.
// A differing case whose tolv run reported "not yet implemented" waits for
// that part of the shell: it is counted in the summary, not failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_tree.hpp"

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string file;
  std::string name;
  std::vector<std::string> flags;
  std::string deviation;
  std::string from;  // "", "file" or "stdin"
  std::string script;
};

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::vector<Case> read_cases(const fs::path& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  bool in_directives = false;
  while (std::getline(in, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      Case c;
      c.file = path.filename().string();
      c.name = line.substr(3);
      cases.push_back(std::move(c));
      in_directives = true;
      continue;
    }
    if (cases.empty()) continue;  // header comments
    Case& c = cases.back();
    if (in_directives && line.rfind("@@flags ", 0) == 0) {
      auto words = split_words(line.substr(8));
      c.flags.insert(c.flags.end(), words.begin(), words.end());
      continue;
    }
    if (in_directives && line.rfind("@@from ", 0) == 0) {
      c.from = line.substr(7);
      continue;
    }
    if (in_directives && line.rfind("@@deviation", 0) == 0) {
      c.deviation = line.size() > 12 ? line.substr(12) : "unspecified";
      continue;
    }
    in_directives = false;
    c.script += line;
    c.script += '\n';
  }
  for (auto& c : cases) {
    while (!c.script.empty() && c.script.back() == '\n') c.script.pop_back();
  }
  return cases;
}

// A bound that only keeps a hanging case from holding the run, far above what a case takes even
// on a loaded machine. Instrumented builds run deep recursion several times slower, so they get
// more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCaseLimitSeconds = 240;
#else
constexpr int kCaseLimitSeconds = 60;
#endif

struct RunOutcome {
  std::string out;
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  bool crashed = false;  // ended by a signal nobody sent it
};

// `script_path` holds the case's script, for the cases run from a file.
RunOutcome run_shell(const std::string& shell, const Case& c, const fs::path& dir, const fs::path& err_path,
                     const fs::path& script_path) {
  RunOutcome o;
  std::vector<std::string> args = {"/usr/bin/env", "-i", "LC_ALL=C", shell};
  if (shell == "/bin/bash") args.push_back("--norc");
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  if (c.from == "file") {
    args.push_back(script_path.string());
  } else if (c.from != "stdin") {
    args.push_back("-c");
    args.push_back(c.script);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, c.from == "stdin" ? script_path.c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return o;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCaseLimitSeconds);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (o.out.size() < (size_t{64} << 20)) o.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  if (o.timed_out) ::kill(-pid, SIGKILL);
  // Output ended; the shell itself may still be finishing. It is waited for
  // without being reaped: while it is unreaped its id, which is also its
  // group's, cannot be handed to a new process (another case's shell), so
  // the group signal below reaches only what this case left running.
  for (int tries = 0;; ++tries) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (o.timed_out || tries > 3000 ? 0 : WNOHANG);
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (w == 0 && info.si_pid == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (tries == 3000) {
      o.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever the case left running in its group goes too.
  ::kill(-pid, SIGKILL);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    o.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    o.status = 128 + WTERMSIG(ws);
    int sig = WTERMSIG(ws);
    o.crashed = sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  }
  return o;
}

// The runner reports what is not built yet as "not yet implemented: ...".
bool mentions_unimplemented(const std::string& err) { return err.find("not yet implemented") != std::string::npos; }

// A sanitized runner's report (the cases run with a clean environment, so its
// options are the defaults: a report ends the run with status 1, which a case
// that fails in bash as well would not show). Empty when there is none.
std::string sanitizer_report(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    size_t at = err.find(mark);
    if (at == std::string::npos) continue;
    size_t start = err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return err.substr(start, 2000);
  }
  return {};
}

std::string show_escaped(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\n') out += "\\n\n    ";
    else if (static_cast<unsigned char>(ch) < 32 || ch == 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(ch));
      out += b;
    } else out += ch;
  }
  return out;
}

// The case files, each its own test (and CTest entry), so that they run side by side under
// CTest and the slow sanitized runner gets through them in parallel. TOLV_CASES_DIR in the
// environment runs another directory of cases (for trying new cases before they join the suite).
std::vector<std::string> case_files() {
  std::vector<std::string> files;
  const char* dir_override = std::getenv("TOLV_CASES_DIR");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_override ? dir_override : TOLV_CASES_DIR, ec)) {
    if (entry.path().extension() == ".cases") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class DifferentialCases : public ::testing::TestWithParam<std::string> {};

TEST_P(DifferentialCases, ScriptsBehaveAsInBash) {
  std::vector<Case> cases = read_cases(GetParam());
  ASSERT_FALSE(cases.empty());
  // One scratch root for the whole run; every case gets two fresh
  // directories under it.
  char tmpl[] = "/tmp/tolv-diff-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;

  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<size_t> next{0};
  std::atomic<size_t> pending{0};
  // CTest runs the case files side by side, so each keeps to about one case per core it may use
  // (not the machine's count: CI pins the run to two cores); more only makes the cases, and
  // bash beside them, slow enough to reach their limit on a loaded machine.
  cpu_set_t allowed;
  size_t cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 2;
  size_t workers = std::min<size_t>(cases.size(), std::max<size_t>(2, cores));
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        size_t i = next++;
        if (i >= cases.size()) return;
        const Case& c = cases[i];
        fs::path tdir = root / ("t" + std::to_string(i));
        fs::create_directories(tdir);
        fs::path terr = root / ("e" + std::to_string(i));
        fs::path script_path = root / ("s" + std::to_string(i) + ".sh");
        if (!c.from.empty()) vorn::base::testing::write_file(script_path.string(), c.script + "\n");
        RunOutcome t = run_shell(TOLV_RUNNER_PATH, c, tdir, terr, script_path);
        const std::string t_err = vorn::base::testing::read_file(terr.string());
        std::string problem;
        if (t.timed_out) problem = "tolv timed out";
        else if (t.crashed || t.status < 0) problem = "tolv crashed (status " + std::to_string(t.status) + ")";
        else if (auto report = sanitizer_report(t_err); !report.empty()) problem = "sanitizer report:\n" + report;
        RunOutcome b;
        if (problem.empty() && c.deviation.empty()) {
          fs::path bdir = root / ("b" + std::to_string(i));
          fs::create_directories(bdir);
          b = run_shell("/bin/bash", c, bdir, root / ("f" + std::to_string(i)), script_path);
          if (b.out != t.out || b.status != t.status) problem = "differs from bash";
        }
        if (problem == "differs from bash" && mentions_unimplemented(t_err)) {
          // A part of the shell that is not built yet: counted, not failed.
          ++pending;
          continue;
        }
        if (problem.empty()) continue;
        std::string flags;
        for (const auto& f : c.flags) flags += " " + f;
        if (!c.from.empty()) flags += " (from " + c.from + ")";
        std::string report = c.file + ": " + c.name + ": " + problem + "\n  flags:" + flags + "\n  script:\n    " +
                             show_escaped(c.script) + "\n  bash (status " + std::to_string(b.status) + "):\n    " + show_escaped(b.out) +
                             "\n  tolv (status " + std::to_string(t.status) + "):\n    " + show_escaped(t.out) + "\n";
        std::lock_guard lock(mu);
        failures.push_back(std::move(report));
      }
    });
  }
  for (auto& t : pool) t.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::sort(failures.begin(), failures.end());
  for (const auto& f : failures) ADD_FAILURE() << f;
  std::printf("%zu differential cases, %zu failing, %zu waiting for parts not built yet\n", cases.size(),
              failures.size(), pending.load());
}

std::string case_file_test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).stem().string();
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, DifferentialCases, ::testing::ValuesIn(case_files()), case_file_test_name);

}  // namespace
