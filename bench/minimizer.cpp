// The minimizer's dispatcher alone over about 10 MB of mixed tool output
// (the samples of bench/minimizer.mjs): classification, identification,
// filter selection and the TOML steps, without the shell and the pipe.
// Prints MB/s, best of several runs. bench/minimizer.mjs compares the whole
// road with a JavaScript regex strip.
//
// Run:  build/bench/bench_minimizer   (configure with -DVORN_BUILD_BENCH=ON)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vorn-shell/minimizer/minimize.hpp"

using namespace vorn::shell::minimizer;

int main() {
  std::vector<std::pair<std::string, std::string>> units = {
      {"gcc -c src/app.c",
       "In file included from src/main.c:3:\n                 from src/app.c:1:\nsrc/util.h:7:1: error: unknown "
       "type name 'size'\n    7 | size count;\n      |\n\n"},
      {"make", "make[1]: Entering directory '/src/lib'\ncc -O2 -c a.c\nmake[1]: Leaving directory '/src/lib'\n\n"},
      {"terraform apply",
       "Acquiring state lock. This may take a few moments...\n\x1b[1mterraform_data.x: Creating...\x1b[0m\n\n"
       "Releasing state lock. This may take a few moments...\n"},
      {"mvn package",
       "[INFO] Downloading from central: https://repo.maven.apache.org/maven2/junit/junit/4.13.2/junit-4.13.2.pom\n"
       "[INFO] \n[INFO] Building demo 1.0\n[INFO] ---------------------------------------------------------------\n"},
      {"ping example.com",
       "64 bytes from 93.184.216.34: icmp_seq=1 ttl=56 time=11.2 ms\n--- example.com ping statistics ---\n"
       "2 packets transmitted, 2 received, 0% packet loss, time 1001ms\n"},
      {"gradle build", "> Task :compileJava UP-TO-DATE\n> Task :test\nAppTest > adds() FAILED\n\nBUILD SUCCESSFUL in 4s\n"},
  };
  size_t per_tool = (10u << 20) / units.size();
  std::vector<std::pair<std::string, std::string>> runs;
  size_t total = 0;
  for (auto& [command, unit] : units) {
    std::string body;
    while (body.size() < per_tool) body += unit;
    total += body.size();
    runs.emplace_back(command, std::move(body));
  }
  MinimizerState state;
  state.enabled = true;
  state.max_capture_bytes = 64u << 20;
  double best = 1e300;
  size_t kept = 0;
  for (int round = 0; round < 5; ++round) {
    // A session hands its capture over; the copies stand in for fresh captures.
    std::vector<std::string> captures;
    for (const auto& run : runs) captures.push_back(run.second);
    auto t0 = std::chrono::steady_clock::now();
    kept = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      kept += minimize_capture(runs[i].first, std::move(captures[i]), 0, state).output_bytes;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double mb = static_cast<double>(total) / (1 << 20);
  std::printf("dispatcher: %.1f MB in %.1f ms = %.1f MB/s (%zu bytes kept)\n", mb, best * 1000, mb / best, kept);
  return 0;
}
