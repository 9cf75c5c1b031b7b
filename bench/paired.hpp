#pragma once
// What the C++ benchmarks that run beside another tool share: a paired timer
// (our side and the peer alternate, so that both meet the same machine load)
// and a line counter for the peer's output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace vorn::bench {

inline double time_ms(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The best time of each side over `runs` rounds, one run of each per round.
inline std::pair<double, double> paired_best_ms(int runs, const std::function<void()>& ours,
                                                const std::function<void()>& theirs) {
  double a = 1e18, b = 1e18;
  for (int i = 0; i < runs; ++i) {
    a = std::min(a, time_ms(ours));
    b = std::min(b, time_ms(theirs));
  }
  return {a, b};
}

// Reads all of a command's output (so that it cannot stop early) and counts its lines.
inline size_t count_output_lines(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  size_t n = 0;
  char buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) n += std::count(buf, buf + got, '\n');
  ::pclose(p);
  return n;
}

}  // namespace vorn::bench
