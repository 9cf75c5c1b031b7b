// File and integer test predicates, the leaves of every `test`/`[[ ]]`,
// against the same loop of `test` calls in /bin/bash in one run.
//
//   scripts/build && build/bench/bench_test_predicates [iterations]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tolv-core/extendedtests.hpp"
#include "tolv-core/interpreter.hpp"

// Times three predicates called directly on a shell object, then the same three tests in a bash
// loop, and prints both times with their ratio. Both sides use one scratch directory holding a
// file and a subdirectory, which is made first and removed only after bash has finished.
int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200000;
  char t[] = "/tmp/tolv-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(t);
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory(dir / "sub");

  tolv::Interpreter shell;
  // The predicates get the bare names "file" and "sub", so the shell must point at the scratch
  // directory.
  shell.working_dir = dir.string();
  tolv::ExecutionParameters params;
  using clock = std::chrono::steady_clock;
  // Counts the tests that held: 200000 iterations give 600000 when all three hold each time.
  long hits = 0;
  auto start = clock::now();
  for (long i = 0; i < n; ++i) {
    hits += *tolv::evaluate_unary_test_predicate(tolv::UnaryPredicate::RegularFile, "file", shell, params);
    hits += *tolv::evaluate_unary_test_predicate(tolv::UnaryPredicate::Directory, "sub", shell, params);
    hits += *tolv::evaluate_binary_test_predicate(tolv::BinaryPredicate::IntLess, "17", " 42 ", shell);
  }
  double ours = std::chrono::duration<double>(clock::now() - start).count();

  std::string cmd = "cd '" + dir.string() + "' && /bin/bash -c 'for ((i=0;i<" + std::to_string(n) +
                    ";i++)); do test -f file; test -d sub; test 17 -lt \" 42 \"; done'";
  // The clock restarts before std::system, so bash's own start-up counts in its time.
  start = clock::now();
  int rc = std::system(cmd.c_str());
  double theirs = std::chrono::duration<double>(clock::now() - start).count();
  std::filesystem::remove_all(dir);
  std::printf("iterations %ld (3 tests each), hits %ld, bash rc %d\n", n, hits, rc);
  std::printf("tolv %.3fs  bash %.3fs  ratio bash/tolv %.2f\n", ours, theirs, theirs / ours);
  return 0;
}
