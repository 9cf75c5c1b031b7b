// Word expansion's own steps (brace expansion, field splitting, the
// pathname step over a 10,000-file tree, quoting forms) against the same
// words expanded by /bin/bash in one run. Each line prints both times and
// the ratio bash / ours (above 1: we are faster).
//
//   scripts/build && build/bench/bench_expansion [iterations [name-filter [--no-bash]]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tolv-core/expansion.hpp"
#include "tolv-core/interpreter.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Runs the word `iterations` times through bash (`: WORD` in a loop) and
// returns the time minus an empty loop's, so bash's start-up is not counted.
double bash_time(const std::string& dir, const std::string& setup, const std::string& word, long iterations) {
  auto run = [&](const std::string& body) {
    std::string script = setup + "; for ((i=0;i<" + std::to_string(iterations) + ";i++)); do " + body + "; done";
    std::string quoted;
    for (char c : script) {
      if (c == '\'') quoted += "'\\''";
      else quoted += c;
    }
    std::string cmd = "cd '" + dir + "' && env -i LC_ALL=C /bin/bash --norc -c '" + quoted + "'";
    auto t = clock_type::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bash failed: %s\n", body.c_str());
    return seconds_since(t);
  };
  double empty = run(":");
  double full = run(": " + word);
  return std::max(full - empty, 1e-9);
}

void report(const char* name, double ours, double bash) {
  std::printf("%-34s ours %8.3f s   bash %8.3f s   ratio %6.2fx\n", name, ours, bash, bash / ours);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200;
  std::string only = argc > 2 ? argv[2] : "";
  bool with_bash = !(argc > 3 && std::string(argv[3]) == "--no-bash");
  char t[] = "/tmp/tolv-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(t);
  for (int d = 0; d < 100; ++d) {
    auto sub = dir / ("d" + std::to_string(d));
    std::filesystem::create_directory(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub / ("f" + std::to_string(f) + ".txt"));
  }

  tolv::Interpreter shell;
  shell.working_dir = dir.string();
  auto params = shell.default_execution_parameters();
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "w" + std::to_string(i) + (i % 7 ? " " : " \t ");
  (void)shell.env.update_or_add("v", tolv::AssignedValue::make_scalar(many), tolv::UpdateAdjustment::Standard,
                                tolv::ScopeFilter::AnyScope, tolv::ScopeType::Global);

  struct Work {
    const char* name;
    std::string word;
    long iterations;
  } works[] = {
      {"brace {1..1000} x2", "a{1..1000}b{x,y}", n},
      {"quoting forms", "a'b c'\"d e\"\\ f$'\\t'g", n * 1000},
      {"split 10,000 blanks-separated", "$v", n},
      {"glob */* (10,000 files)", "*/*", n / 10 + 1},
      {"glob d1*/f1*.txt", "d1*/f1*.txt", n * 5},
  };
  for (const auto& w : works) {
    if (!only.empty() && std::string(w.name).find(only) == std::string::npos) continue;
    size_t produced = 0;
    auto start = clock_type::now();
    for (long i = 0; i < w.iterations; ++i) {
      auto r = tolv::expand_and_split_word(shell, params, w.word);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", w.name, r.error().message().c_str());
        break;
      }
      produced += r->size();
    }
    double ours = seconds_since(start);
    std::string setup = "v='" + many + "'";
    double bash = with_bash ? bash_time(dir.string(), setup, w.word, w.iterations) : 0;
    report(w.name, ours, bash);
    std::fprintf(stderr, "  (%zu fields per run)\n", w.iterations ? produced / w.iterations : 0);
  }
  std::filesystem::remove_all(dir);
}
