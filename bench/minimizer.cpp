// The minimizer's dispatcher alone over about 10 MB of mixed tool output
// (the samples of bench/minimizer.mjs): classification, identification,
// filter selection and the TOML steps, without the shell and the pipe.
// Prints MB/s, best of several runs. bench/minimizer.mjs compares the whole
// road with a JavaScript regex strip. The "mask" lines time the search for
// a run's secret values alone over the same outputs, against the whole
// minimizer on them (which includes it): credentials by shape, then the values.
//
// Run:  build/bench/bench_minimizer [rounds] [only]   (configure with -DVORN_BUILD_BENCH=ON)
// `only` (mixed, ls, find, grep or env) times that output alone.
// Instructions alone: valgrind --tool=callgrind --toggle-collect='*minimize_capture*' build/bench/bench_minimizer 1 ls
// (--toggle-collect='*minimize_kept*' counts what is left once a command whose lines were read
// as they came ends; the "read as it comes" lines time both parts).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vorn-shell/minimizer/filters/credentials.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/minimize.hpp"

using namespace vorn::shell::minimizer;

int main(int argc, char** argv) {
  // The rounds of each measurement (1 under callgrind).
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const std::string& what) { return only.empty() || only == what; };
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
  // A run's variables: a few dozen secrets, one of them a PEM key.
  SecretValues secrets;
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 26; ++i) pem += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" + std::to_string(100 + i) + "x\n";
  pem += "-----END PRIVATE KEY-----";
  secrets.add_variable("PRIVATE_KEY", pem);
  secrets.add_variable("GITHUB_TOKEN", "ghp_a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8");
  secrets.add_variable("DATABASE_URL", "postgres://admin:hunter2hunter2@db:5432/app");
  for (int i = 0; i < 40; ++i)
    secrets.add_variable("SERVICE_" + std::to_string(i) + "_API_KEY", "k" + std::to_string(i * 7919) + "Zq8xW3vR1tY6uP0s");
  auto mask_line = [&](const char* what, const std::string& body, double minimize_seconds) {
    double fastest = 1e300, shapes_part = 0;
    size_t hits = 0;
    for (int round = 0; round < rounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto shapes = mask_credentials(body);
      auto t1 = std::chrono::steady_clock::now();
      auto masked = mask_secret_values(shapes ? std::string_view(*shapes) : std::string_view(body), &secrets, body);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (took < fastest) fastest = took, shapes_part = std::chrono::duration<double>(t1 - t0).count();
      hits = masked || shapes ? 1 : 0;
    }
    double size = static_cast<double>(body.size()) / (1 << 20);
    std::printf("mask  %-5s %.1f MB in %.2f ms (shapes %.2f) = %.0f MB/s, %.1f %% of the minimizer's %.1f ms (%s)\n",
                what, size, fastest * 1000, shapes_part * 1000, size / fastest, 100 * fastest / minimize_seconds,
                minimize_seconds * 1000, hits ? "masked" : "nothing to mask");
  };
  std::vector<std::pair<std::string, std::pair<std::string, double>>> mask_bodies;

  double best = 1e300;
  size_t kept = 0;
  for (int round = 0; round < rounds && wanted("mixed"); ++round) {
    // A session hands its capture over; the copies stand in for fresh captures.
    std::vector<std::string> captures;
    for (const auto& run : runs) captures.push_back(run.second);
    auto t0 = std::chrono::steady_clock::now();
    kept = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      kept += minimize_capture(runs[i].first, std::move(captures[i]), 0, state, &secrets).output_bytes;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double mb = static_cast<double>(total) / (1 << 20);
  if (wanted("mixed")) std::printf("dispatcher: %.1f MB in %.1f ms = %.1f MB/s (%zu bytes kept)\n", mb, best * 1000, mb / best, kept);
  if (wanted("mixed")) {
    std::string mixed;
    for (const auto& run : runs) mixed += run.second;
    mask_bodies.push_back({"mixed", {std::move(mixed), best}});
  }

  // The listing tools, 10 MB each: lines shaped like bench/minimizer_listing.mjs's.
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* words[] = {"src", "lib", "test", "util", "core", "api", "index", "main", "config", "render", "parse", "node"};
  auto pick = [&](size_t i, size_t k) { return std::string(words[(i * 7 + k * 13) % 12]); };
  auto line_of = [&](const std::string& tool, size_t i) {
    if (tool == "ls") {
      char time[16];
      std::snprintf(time, sizeof time, "%zu:%02zu", 10 + i % 13, i % 60);
      return std::string(i % 5 ? "-rw-r--r--" : "drwxr-xr-x") + " 1 user staff " + std::to_string(i * 7919 % 99999) +
             " " + months[i % 12] + " " + std::to_string(1 + i % 28) + " " + time + " " + pick(i, 1) + "_" +
             std::to_string(i) + (i % 3 ? ".js" : ".ts");
    }
    if (tool == "env") {
      // A listing where one line in forty prints a secret, another one a PEM line.
      if (i % 40 == 0) return "SERVICE_" + std::to_string(i % 37) + "_API_KEY=k" + std::to_string(i % 37 * 7919) + "Zq8xW3vR1tY6uP0s";
      if (i % 40 == 20) return std::string("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7") + std::to_string(100 + i % 26) + "x";
      return "APP_" + pick(i, 1) + "_" + std::to_string(i) + "=" + pick(i, 2) + "/" + pick(i, 3) + ":" + std::to_string(i % 8000);
    }
    if (tool == "find") {
      return "./" + pick(i, 1) + "/" + pick(i, 2) + "/" + pick(i, 3) + "/" + pick(i, 4) + "_" + std::to_string(i) +
             (i % 3 ? ".js" : ".json");
    }
    return pick(i, 1) + "/" + pick(i, 2) + "_" + std::to_string(i % 997) + ".js:" + std::to_string(1 + i % 400) +
           ":  const " + pick(i, 3) + " = require('" + pick(i, 4) + "'); // " + std::to_string(i);
  };
  for (const auto& [tool, command] : std::vector<std::pair<std::string, std::string>>{
           {"ls", "ls -la"}, {"find", "find . -type f"}, {"grep", "grep -rn require ."}, {"env", "env"}}) {
    if (!wanted(tool)) continue;
    std::string body;
    for (size_t i = 0; body.size() < (10u << 20); ++i) body += line_of(tool, i) + "\n";
    double fastest = 1e300;
    size_t out = 0;
    for (int round = 0; round < rounds; ++round) {
      std::string capture = body;
      auto t0 = std::chrono::steady_clock::now();
      out = minimize_capture(command, std::move(capture), 0, state, &secrets).output_bytes;
      fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    double size = static_cast<double>(body.size()) / (1 << 20);
    std::printf("%-5s %.1f MB in %.1f ms = %.1f MB/s (%zu bytes kept)\n", tool.c_str(), size, fastest * 1000,
                size / fastest, out);
    // As a session runs it: the lines read in steps of a pipe read while the command writes,
    // and what is left once it ends (the time a run then still waits for).
    if (auto probe = OutputLines::open(command, state)) {
      double reading = 1e300, tail = 1e300;
      size_t kept_too = 0;
      for (int round = 0; round < rounds; ++round) {
        auto lines = OutputLines::open(command, state, &secrets);
        auto t0 = std::chrono::steady_clock::now();
        for (size_t at = 65536; at < body.size(); at += 65536) lines->advance(std::string_view(body).substr(0, at));
        lines->advance(body);
        auto t1 = std::chrono::steady_clock::now();
        kept_too = minimize_kept(command, body, 0, state, &secrets, lines.get()).output_bytes;
        auto t2 = std::chrono::steady_clock::now();
        reading = std::min(reading, std::chrono::duration<double>(t1 - t0).count());
        tail = std::min(tail, std::chrono::duration<double>(t2 - t1).count());
      }
      std::printf("      read as it comes: %.1f ms while it runs, %.1f ms after it ends (%zu bytes kept)\n",
                  reading * 1000, tail * 1000, kept_too);
    }
    mask_bodies.push_back({tool, {std::move(body), fastest}});
  }
  for (const auto& [what, body] : mask_bodies) mask_line(what.c_str(), body.first, body.second);
  return 0;
}
