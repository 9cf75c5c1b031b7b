// Command search: PATH walks (cache cleared before each lookup) and cache
// hits, beside bash doing the same lookups with `hash -r; type -P`.
// Run: cmake -DVORN_BUILD_BENCH=ON build && ninja -C build bench_command_search && build/bench/bench_command_search
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolv-core/command_search.hpp"
#include "tolv-core/interpreter.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr int kLookups = 20000;
  const std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  tolv::Interpreter interp;
  (void)interp.env.add("PATH", tolv::ShellVariable(path), tolv::ScopeType::Global);

  auto t0 = std::chrono::steady_clock::now();
  size_t found = 0;
  for (int i = 0; i < kLookups; ++i) {
    interp.program_location_cache.reset();
    found += tolv::find_executables_in_path(interp, "true").has_value();
  }
  double walk = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kLookups; ++i) found += tolv::find_executables_in_path(interp, "true").has_value();
  double hits = seconds_since(t0);

  std::string script = "/bin/bash -c 'PATH=" + path + "; for ((i=0;i<" + std::to_string(kLookups) +
                       ";i++)); do hash -r; type -P true >/dev/null; done'";
  t0 = std::chrono::steady_clock::now();
  int rc = std::system(script.c_str());
  double bash = seconds_since(t0);

  std::printf("lookups: %d (found %zu)\n", kLookups, found);
  std::printf("tolv walk: %.3fs  cache hits: %.4fs\n", walk, hits);
  std::printf("bash hash -r; type -P: %.3fs (rc %d)\n", bash, rc);
  std::printf("ratio bash/tolv walk: %.2fx\n", walk > 0 ? bash / walk : 0.0);
  return 0;
}
