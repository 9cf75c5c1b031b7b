#pragma once
// Work profiler: named regions of work, each ending as one WorkSample (the
// thread's stack of open region names, the region's length and its end time)
// in a process-wide ring of the last 10,000 samples. get_work_profile() turns
// the samples of a recent window into folded stacks, a Markdown summary by
// region and a flame-graph SVG. Always on; no timer, no output but the report.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {

// Stack of static region names, outermost first; four fit without allocating.
class RegionStack {
 public:
  RegionStack() = default;
  RegionStack(std::initializer_list<const char*> names);
  RegionStack(const RegionStack& other);
  RegionStack& operator=(const RegionStack& other);
  RegionStack(RegionStack&& other) noexcept;
  RegionStack& operator=(RegionStack&& other) noexcept;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* operator[](size_t i) const { return size_ <= kInline ? inline_[i] : heap_[i]; }
  const char* back() const { return (*this)[size_ - 1]; }
  void push_back(const char* name);
  void pop_back();

 private:
  static constexpr size_t kInline = 4;
  std::array<const char*, kInline> inline_{};
  std::vector<const char*> heap_;  // holds every name once the stack outgrows inline_
  size_t size_ = 0;
};

struct WorkSample {
  RegionStack stack;
  uint64_t duration_us = 0;
  uint64_t end_us = 0;  // since the profile epoch
};

// One open region. Ending it (end(), exit_region() or destruction) records the
// sample on the ending thread, which need not be the one that entered it. A
// moved-from or ended guard records nothing more.
class RegionGuard {
 public:
  RegionGuard() = default;
  // `name` must be a static text; it is compared by its text, not address.
  explicit RegionGuard(const char* name);
  RegionGuard(RegionGuard&& other) noexcept;
  RegionGuard& operator=(RegionGuard&& other) noexcept;
  RegionGuard(const RegionGuard&) = delete;
  RegionGuard& operator=(const RegionGuard&) = delete;
  ~RegionGuard() { end(); }

  void end() noexcept;
  bool open() const { return name_ != nullptr; }

 private:
  const char* name_ = nullptr;
  std::chrono::steady_clock::time_point start_{};
};
using ProfileRegion = RegionGuard;

inline RegionGuard enter_region(const char* name) { return RegionGuard(name); }
inline void exit_region(RegionGuard&& guard) { guard.end(); }

struct WorkProfile {
  std::string folded;
  std::string summary;
  std::optional<std::string> svg;
  double total_ms = 0;
  uint32_t sample_count = 0;
};

// The report over the samples that ended in the last `window_seconds`
// (negative or NaN: only those ending now; beyond range: all of them).
WorkProfile get_work_profile(double window_seconds);

// --- The parts the report is made of, usable on their own. ---

// Fixed-capacity ring; when full, each push replaces the oldest sample.
class SampleRing {
 public:
  static constexpr size_t kDefaultCapacity = 10000;
  explicit SampleRing(size_t capacity = kDefaultCapacity);
  void push(WorkSample sample);
  // Copies of the samples with end_us >= cutoff_us, in slot order.
  std::vector<WorkSample> since(uint64_t cutoff_us) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WorkSample> samples_;
  size_t capacity_;
  size_t next_ = 0;
};

// The process-wide ring every region end writes to.
SampleRing& work_samples();
// Microseconds since the profile epoch (taken on first use).
uint64_t profile_now_us();
// Builds the report from already selected samples.
WorkProfile build_work_profile(const std::vector<WorkSample>& samples, double window_seconds);
// Flame graph of folded-stack lines ("a;b;c 123\n"); nullopt when there is
// nothing to draw.
std::optional<std::string> render_flame_graph(std::string_view folded, std::string_view title,
                                              std::string_view count_name, double min_width);

}  // namespace vorn::base
