// Listing every process with its parent and name: the engine's process table
// (one status record per process, read from /proc) against
// `ps -e -o pid,ppid,comm`, the tool a user would run instead, in one run.
//
//   scripts/build && build/bench/bench_process_table [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn-shell/process_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double per_call_us(Clock::time_point start, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n <= 0) n = 200;
  size_t seen = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) seen += vorn::base::platform::list_processes().size();
  double table_us = per_call_us(start, n);

  start = Clock::now();
  for (int i = 0; i < n; ++i) seen += vorn::shell::build_parent_child_map().size();
  double map_us = per_call_us(start, n);

  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (std::system("ps -e -o pid,ppid,comm >/dev/null") != 0) {
      std::fprintf(stderr, "ps failed\n");
      return 1;
    }
  }
  double ps_us = per_call_us(start, n);

  std::printf("process listing, %d iterations (%zu processes per listing on average)\n", n,
              seen / (2 * static_cast<size_t>(n)));
  std::printf("  list_processes:          %10.1f us\n", table_us);
  std::printf("  build_parent_child_map:  %10.1f us\n", map_us);
  std::printf("  ps -e -o pid,ppid,comm:  %10.1f us\n", ps_us);
  std::printf("  ratio list_processes / ps: %8.3f\n", table_us / ps_us);
  return 0;
}
