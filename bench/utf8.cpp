// Lossy UTF-8 decoding (the output pump's per-chunk work) over mostly-ASCII
// text with some multi-byte and some invalid bytes.
//
//   scripts/build && build/bench/bench_utf8 [megabytes]
//
// With --json FILE it also writes the input to FILE and prints one JSON
// object; bench/utf8.mjs uses that to time Node's TextDecoder on the same
// bytes in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace {

std::string make_input(size_t bytes) {
  const std::string pieces[] = {"plain ascii line of build output\n", "caf\xC3\xA9 \xE2\x82\xAC 5\n",
                                "emoji \xF0\x9F\x98\x80 ok\n", "bad \xFF\xC0 byte\n", "tab\tseparated\tfields\n"};
  std::string s;
  s.reserve(bytes + 64);
  unsigned x = 1;
  while (s.size() < bytes) {
    x = x * 1103515245u + 12345u;
    unsigned k = (x >> 16) % 20;
    s += pieces[k < 14 ? 0 : k < 16 ? 1 : k < 18 ? 2 : k < 19 ? 4 : 3];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 64;
  const char* json_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
      json_file = argv[++i];
    } else {
      mb = static_cast<size_t>(std::max(1, std::atoi(argv[i])));
    }
  }
  std::string input = make_input(mb << 20);
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) sink += vorn::base::utf8::decode_lossy(input).size();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  double mbps = static_cast<double>(input.size()) / (1 << 20) / secs;
  if (json_file) {
    FILE* f = std::fopen(json_file, "wb");
    if (!f || std::fwrite(input.data(), 1, input.size(), f) != input.size()) return 1;
    std::fclose(f);
    std::printf("{\"bytes\":%zu,\"base_mb_s\":%.1f,\"sink\":%zu}\n", input.size(), mbps, sink);
    return 0;
  }
  std::printf("lossy UTF-8 decode of %zu MiB: %.1f MiB/s (sink %zu)\n", mb, mbps, sink);
  return 0;
}
