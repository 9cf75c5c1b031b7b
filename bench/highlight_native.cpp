// highlight_code on files, without Node: the best time of a few rounds per
// file, for profiling the scope engine (perf record, callgrind).
//
//   scripts/build --bench && build/bench/bench_highlight_native LANG FILE... [-r ROUNDS]
//
// Prints one line per file: its size, the best wall and processor times (the
// latter moves less on a loaded machine) and the output's hash, so that two
// builds can be checked for identical output.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-text/highlight.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LANG FILE... [-r ROUNDS]\n", argv[0]);
    return 2;
  }
  std::string lang = argv[1];
  int rounds = 3;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-r" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  vorn::text::highlight::Colors colors = {"\x1b[90m", "\x1b[35m", "\x1b[34m", "\x1b[37m", "\x1b[32m", "\x1b[33m",
                                            "\x1b[36m", "\x1b[31m", "\x1b[37m", "",         ""};
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e300;
    double best_cpu = 1e300;
    uint64_t hash = 1469598103934665603ull;
    for (int r = 0; r < rounds; ++r) {
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto t0 = std::chrono::steady_clock::now();
      std::string out = vorn::text::highlight::highlight_code(code, lang, colors);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      double cpu = double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
      if (ms < best) best = ms;
      if (cpu < best_cpu) best_cpu = cpu;
      if (r == 0) {
        for (unsigned char c : out) hash = (hash ^ c) * 1099511628211ull;
      }
    }
    std::printf("%s: %zu bytes, %.3f ms (processor %.3f ms), output %016llx\n", f.c_str(), code.size(), best, best_cpu,
                static_cast<unsigned long long>(hash));
  }
  return 0;
}
