// Interim recorder of work regions until the shared profiler is available:
// a per-thread stack of names and a ring of the last 10,000 samples.
#include "napi/profile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::napi::profile {

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  // Outermost region first. The names are pointers, not copies, so each must outlive its sample;
  // string literals do.
  std::vector<const char*> stack;
  uint64_t duration_us = 0;
  uint64_t end_us = 0;
};

constexpr size_t kCapacity = 10000;

struct Ring {
  std::mutex mu;
  std::vector<Sample> samples;
  size_t next = 0;
};

Ring& ring() {
  // Never destroyed, so a thread that ends a region while the process exits still finds a valid
  // ring.
  static Ring* r = [] {
    auto* x = new Ring;
    x->samples.reserve(kCapacity);
    return x;
  }();
  return *r;
}

Clock::time_point epoch() {
  static Clock::time_point e = Clock::now();
  return e;
}

uint64_t micros(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

thread_local std::vector<const char*> t_stack;

std::string fixed(double v, int places) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

}  // namespace

RegionGuard enter_region(const char* name) {
  t_stack.push_back(name);
  return RegionGuard{name, Clock::now()};
}

void exit_region(const RegionGuard& guard) {
  // Read before the bookkeeping below, so that copying the stack and waiting for the lock do not
  // count as work.
  auto now = Clock::now();
  Sample s;
  s.duration_us = micros(now - guard.start);
  s.end_us = micros(now - epoch());
  // Copied before the pop, so the sample's last name is normally the region that is ending.
  s.stack = t_stack;
  // Pops only when the top has this guard's name, compared by content; a guard ended out of order
  // leaves the stack as it is.
  if (!t_stack.empty() && std::strcmp(t_stack.back(), guard.name) == 0) t_stack.pop_back();
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  // `next` advances while the ring fills too: after the 10,000th push it is back at 0, the oldest
  // sample, which is the next one overwritten.
  if (r.samples.size() < kCapacity) r.samples.push_back(std::move(s));
  else r.samples[r.next] = std::move(s);
  r.next = (r.next + 1) % kCapacity;
}

engine::WorkProfile report(double window_seconds) {
  double w = window_seconds * 1e6;
  uint64_t window = 0;
  // Converting a double outside the integer's range is undefined, so NaN and negative windows
  // become 0 and huge ones the maximum.
  if (std::isnan(w) || w <= 0) window = 0;
  else if (w >= 18446744073709551615.0) window = std::numeric_limits<uint64_t>::max();
  else window = static_cast<uint64_t>(w);
  uint64_t now = micros(Clock::now() - epoch());
  // Avoids unsigned wrap-around: with now at 3,000,000 µs, a window of 5,000,000 gives cutoff 0
  // and takes everything; a window of 1,000,000 gives cutoff 2,000,000.
  uint64_t cutoff = window > now ? 0 : now - window;
  std::vector<Sample> copies;
  {
    // Only the copying holds the lock; threads ending regions need not wait for the sorting and
    // formatting.
    Ring& r = ring();
    std::lock_guard lock(r.mu);
    for (const auto& s : r.samples)
      if (s.end_us >= cutoff) copies.push_back(s);
  }
  std::unordered_map<std::string, uint64_t> folded_totals;
  struct Region { uint64_t total = 0; uint64_t calls = 0; };
  std::unordered_map<std::string, Region> regions;
  double total_ms = 0;
  // A sample spans its whole region, nested ones included: an outer region of 5 ms around an inner
  // one of 2 ms adds 7 ms to the total.
  for (const auto& s : copies) {
    total_ms += static_cast<double>(s.duration_us) * 0.001;
    // A sample without a stack still counts in total_ms and in the number of samples, but gets no
    // row.
    if (s.stack.empty()) continue;
    std::string key;
    for (size_t i = 0; i < s.stack.size(); ++i) {
      if (i) key += ';';
      key += s.stack[i];
    }
    folded_totals[key] += s.duration_us;
    auto& reg = regions[s.stack.back()];
    reg.total += s.duration_us;
    reg.calls += 1;
  }
  std::vector<std::pair<std::string, uint64_t>> folded(folded_totals.begin(), folded_totals.end());
  std::stable_sort(folded.begin(), folded.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::vector<std::pair<std::string, Region>> rows(regions.begin(), regions.end());
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.total > b.second.total; });
  uint64_t sum = 0;
  for (auto& [_, reg] : rows) sum += reg.total;

  engine::WorkProfile out;
  for (auto& [k, t] : folded) out.folded += k + " " + std::to_string(t) + "\n";
  std::string sm = "# Work Profile Summary\n\nWindow: " + fixed(window_seconds * 1000, 1) + "ms\nTotal work time: " +
                   fixed(static_cast<double>(sum) / 1000, 1) + "ms\nSamples: " + std::to_string(copies.size()) +
                   "\n\n## Time by Region\n\n| Region | Time (ms) | % | Calls |\n|--------|-----------|---|-------|";
  for (auto& [name, reg] : rows) {
    // Percentages are shares of the summed region times, not of the window; the test avoids
    // dividing by zero when no time was recorded.
    double pct = sum ? static_cast<double>(reg.total) / static_cast<double>(sum) * 100 : 0;
    sm += "\n| " + name + " | " + fixed(static_cast<double>(reg.total) / 1000, 2) + " | " + fixed(pct, 1) + "% | " +
          std::to_string(reg.calls) + " |";
  }
  out.summary = std::move(sm);
  out.total_ms = total_ms;
  out.sample_count = static_cast<uint32_t>(copies.size());
  return out;
}

}  // namespace vorn::napi::profile
