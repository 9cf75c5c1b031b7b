/*
 * Times named regions of code and turns the finished ones into a text summary and an SVG flame
 * graph. A guard pushes its name on the calling thread's own stack; when it ends, a sample with
 * that stack, the duration and the end time goes into one mutex-guarded ring shared between
 * threads. A report copies the samples that ended inside the window and tallies them by full stack
 * and by innermost region. The stack totals become folded lines such as "outer;inner 1200", which
 * the graph code parses back into a tree and draws. End times are microseconds since an epoch
 * fixed at first use.
 */
#include "base/profiler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/utf8.hpp"

namespace vorn::base {

using SteadyClock = std::chrono::steady_clock;

// ---- RegionStack ----

RegionStack::RegionStack(std::initializer_list<const char*> names) {
  for (const char* n : names) push_back(n);
}

// Only the name pointers are copied, never the text, so a name must outlive every stack and sample
// that holds it.
RegionStack::RegionStack(const RegionStack& other) : inline_(other.inline_), size_(other.size_) {
  if (other.size_ > kInline) heap_ = other.heap_;
}

RegionStack& RegionStack::operator=(const RegionStack& other) {
  if (this != &other) {
    inline_ = other.inline_;
    size_ = other.size_;
    if (other.size_ > kInline) {
      heap_ = other.heap_;
    } else {
      heap_.clear();
    }
  }
  return *this;
}

RegionStack::RegionStack(RegionStack&& other) noexcept
    : inline_(other.inline_), heap_(std::move(other.heap_)), size_(other.size_) {
  other.heap_.clear();
  // With the size at zero the moved-from stack is a valid empty one; the pointers left in inline_
  // are no longer counted.
  other.size_ = 0;
}

RegionStack& RegionStack::operator=(RegionStack&& other) noexcept {
  if (this != &other) {
    inline_ = other.inline_;
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    other.heap_.clear();
    other.size_ = 0;
  }
  return *this;
}

void RegionStack::push_back(const char* name) {
  if (size_ < kInline) {
    inline_[size_++] = name;
    return;
  }
  // Once the size passes kInline, heap_ holds the whole stack and not just the overflow, so the
  // inline frames are copied over first. size_ grows last: an allocation that throws leaves the
  // old size, and with it the old contents, in force.
  if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
  heap_.push_back(name);
  ++size_;
}

void RegionStack::pop_back() {
  if (size_ == 0) return;
  if (size_ > kInline) {
    heap_.pop_back();
    // The stack fits inline again, so the remaining kInline frames return to inline_. clear()
    // keeps the vector's capacity, so a stack that hovers around the limit does not allocate on
    // each crossing.
    if (size_ - 1 == kInline) {
      std::copy(heap_.begin(), heap_.end(), inline_.begin());
      heap_.clear();
    }
  }
  --size_;
}

// ---- clock, ring, per-thread stack ----

namespace {

// The first caller fixes the epoch. A time point taken just before that call lies earlier than the
// epoch, which is why to_us turns negative durations into 0 instead of letting them wrap to a huge
// unsigned value.
SteadyClock::time_point profile_epoch() {
  static const SteadyClock::time_point epoch = SteadyClock::now();
  return epoch;
}

uint64_t to_us(SteadyClock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// One stack per thread, so pushing and popping need no lock.
RegionStack& region_stack() {
  thread_local RegionStack stack;
  return stack;
}

}  // namespace

uint64_t profile_now_us() { return to_us(SteadyClock::now() - profile_epoch()); }

// A capacity of 0 becomes 1, which keeps the modulo in push() from dividing by zero. Reserving up
// front means that later pushes never grow the vector.
SampleRing::SampleRing(size_t capacity) : capacity_(capacity ? capacity : 1) { samples_.reserve(capacity_); }

void SampleRing::push(WorkSample sample) {
  std::lock_guard lock(mutex_);
  if (samples_.size() < capacity_) {
    samples_.push_back(std::move(sample));
  } else {
    samples_[next_] = std::move(sample);
  }
  // The index also advances while the ring fills, so it is back at the oldest sample when the ring
  // is full: with capacity 3, the fourth push replaces the first sample.
  next_ = (next_ + 1) % capacity_;
}

// Checks every slot and copies the matches under the lock; a sample that ended exactly at the
// cutoff is included. The result is in slot order, which is not time order once the ring has
// wrapped.
std::vector<WorkSample> SampleRing::since(uint64_t cutoff_us) const {
  std::lock_guard lock(mutex_);
  std::vector<WorkSample> out;
  for (const auto& s : samples_) {
    if (s.end_us >= cutoff_us) out.push_back(s);
  }
  return out;
}

size_t SampleRing::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

SampleRing& work_samples() {
  // Never destroyed: regions may end on threads that outlive static teardown.
  static SampleRing* ring = new SampleRing(SampleRing::kDefaultCapacity);
  return *ring;
}

// ---- regions ----

RegionGuard::RegionGuard(const char* name) : name_(name) {
  // Pushed before the clock is read, so the push is not counted in the region's time. If it
  // throws, the stack keeps its old size and no guard exists.
  region_stack().push_back(name);
  start_ = SteadyClock::now();
}

RegionGuard::RegionGuard(RegionGuard&& other) noexcept : name_(other.name_), start_(other.start_) {
  // A null name marks a guard that has nothing to end, so the region is recorded once, by the new
  // owner.
  other.name_ = nullptr;
}

RegionGuard& RegionGuard::operator=(RegionGuard&& other) noexcept {
  if (this != &other) {
    // The region this guard already holds is finished and recorded before the other one is taken
    // over.
    end();
    name_ = other.name_;
    start_ = other.start_;
    other.name_ = nullptr;
  }
  return *this;
}

void RegionGuard::end() noexcept {
  if (!name_) return;
  const char* name = name_;
  // Cleared first, so a second call records nothing.
  name_ = nullptr;
  auto now = SteadyClock::now();
  WorkSample sample;
  sample.duration_us = to_us(now - start_);
  sample.end_us = to_us(now - profile_epoch());
  RegionStack& stack = region_stack();
  // The sample shows the stack before the pop, so the region is the
  // innermost frame of its own sample. A region ended on another thread than
  // the one that entered it leaves this thread's stack alone.
  try {
    sample.stack = stack;
  } catch (...) {
    // Out of memory copying a deep stack: record the sample without it.
  }
  // Compares text, not pointers, because equal literals in different source files may have
  // different addresses.
  if (!stack.empty() && std::strcmp(stack.back(), name) == 0) stack.pop_back();
  try {
    work_samples().push(std::move(sample));
  } catch (...) {
  }
}

// ---- the report ----

namespace {

// Rounds the exact binary value, ties to even; non-finite values print as
// NaN, inf and -inf.
std::string fixed(double v, int places) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", places, v);
  if (n < 0) return {};
  // snprintf returns the length the full text needs, even when it was cut. The largest double has
  // 309 digits before the point, so only a large `places` reaches the second, exactly sized
  // attempt.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", places, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

uint64_t saturating_window_us(double window_seconds) {
  double us = window_seconds * 1000000.0;
  if (std::isnan(us) || us <= 0) return 0;
  // The bound is one above the largest uint64_t; converting a double that large would be undefined
  // behaviour. A window of 2.5 seconds gives 2500000.
  if (us >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(us);
}

// Totals keyed by text, kept in first-seen order so that equal totals come
// out in a stable order after the sort.
struct Tally {
  // Maps a key to its position in `rows`. sort() moves rows without updating this map, so every
  // add() must come before the sort.
  std::unordered_map<std::string, size_t> index;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows;  // key, {total, calls}

  void add(std::string key, uint64_t value) {
    auto [it, inserted] = index.try_emplace(key, rows.size());
    if (inserted) rows.push_back({std::move(key), {0, 0}});
    auto& r = rows[it->second].second;
    r.first += value;
    r.second += 1;
  }
  void sort() {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  }
};

}  // namespace

WorkProfile build_work_profile(const std::vector<WorkSample>& samples, double window_seconds) {
  WorkProfile p;
  Tally stacks;
  Tally regions;
  for (const auto& s : samples) {
    // Samples without a stack count here and in sample_count, but enter neither tally, so the
    // summary's total can be smaller than total_ms.
    p.total_ms += static_cast<double>(s.duration_us) * 0.001;
    if (s.stack.empty()) continue;
    std::string key;
    for (size_t i = 0; i < s.stack.size(); ++i) {
      if (i) key += ';';
      key += s.stack[i];
    }
    stacks.add(std::move(key), s.duration_us);
    // The time goes to the innermost region only. A sample's duration spans the regions nested in
    // it, so a 10 ms outer region around a 4 ms inner one adds 10 ms and 4 ms to their own rows.
    regions.add(s.stack.back(), s.duration_us);
  }
  p.sample_count = static_cast<uint32_t>(samples.size());

  stacks.sort();
  for (const auto& [key, v] : stacks.rows) {
    p.folded += key;
    p.folded += ' ';
    p.folded += std::to_string(v.first);
    p.folded += '\n';
  }

  regions.sort();
  uint64_t sum = 0;
  for (const auto& r : regions.rows) sum += r.second.first;
  std::string& out = p.summary;
  out += "# Work Profile Summary\n\n";
  out += "Window: " + fixed(window_seconds * 1000.0, 1) + "ms\n";
  out += "Total work time: " + fixed(static_cast<double>(sum) / 1000.0, 1) + "ms\n";
  out += "Samples: " + std::to_string(samples.size()) + "\n\n";
  out += "## Time by Region\n\n";
  out += "| Region | Time (ms) | % | Calls |\n";
  out += "|--------|-----------|---|-------|";
  for (const auto& [name, v] : regions.rows) {
    // The sum is 0 when every duration was below one microsecond; the check avoids printing 0/0 as
    // NaN.
    double pct = sum == 0 ? 0.0 : static_cast<double>(v.first) / static_cast<double>(sum) * 100.0;
    out += "\n| " + name + " | " + fixed(static_cast<double>(v.first) / 1000.0, 2) + " | " + fixed(pct, 1) +
           "% | " + std::to_string(v.second) + " |";
  }

  if (!p.folded.empty()) {
    try {
      auto svg = render_flame_graph(p.folded, "Work Profile", "\xce\xbcs", 0.1);
      // Region names are arbitrary bytes, so the graph is kept only when its whole text passes the
      // UTF-8 check.
      if (svg && utf8::valid_up_to(*svg) == svg->size()) p.svg = std::move(svg);
    } catch (...) {
      // A graph that cannot be drawn leaves the report without one.
    }
  }
  return p;
}

WorkProfile get_work_profile(double window_seconds) {
  uint64_t window = saturating_window_us(window_seconds);
  uint64_t now = profile_now_us();
  // A window longer than the time since the epoch takes every sample; the plain subtraction would
  // wrap. At 3 seconds, a 5 second window gives cutoff 0 and a 2 second one gives 1000000.
  uint64_t cutoff = window > now ? 0 : now - window;
  return build_work_profile(work_samples().since(cutoff), window_seconds);
}

// ---- flame graph ----

namespace {

struct Frame {
  std::string name;
  // Counts samples that ended in this frame or in any frame below it, so it is at least the sum of
  // the children's totals.
  uint64_t total = 0;
  std::map<std::string, std::unique_ptr<Frame>> children;  // drawn in name order
};

// Bytes from 0x80 up pass through unchanged, which keeps multi-byte characters whole.
void xml_escape(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
}

// Warm colours, chosen by the name so that a region keeps its colour between
// reports.
std::string frame_colour(std::string_view name) {
  // A 32-bit FNV-1a hash. Different bits of it feed the three channels, giving red 205 to 254,
  // green 80 to 229 and blue 0 to 54.
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  unsigned r = 205 + (h % 50);
  unsigned g = 80 + ((h >> 8) % 150);
  unsigned b = (h >> 16) % 55;
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb(%u,%u,%u)", r, g, b);
  return buf;
}

// Levels below `f`, not counting `f` itself: a root with the single path a;b;c gives 3.
int depth_of(const Frame& f) {
  int d = 0;
  for (const auto& [_, c] : f.children) d = std::max(d, 1 + depth_of(*c));
  return d;
}

struct Layout {
  double width = 1200;
  double pad = 10;
  double frame_height = 16;
  double top = 40;
  double scale = 1;  // pixels per count
  double min_width = 0.1;
  int depth = 0;
  std::string_view count_name;
  uint64_t grand_total = 0;
};

void draw(std::string& out, const Frame& f, double x, int level, const Layout& L) {
  double w = static_cast<double>(f.total) * L.scale;
  // Children are never wider than their parent, so a frame too narrow to draw takes its whole
  // subtree with it.
  if (w < L.min_width) return;
  if (level >= 0) {
    // Level 0 sits at the bottom and callees stack upwards: with depth 3, level 0 is at y = 40 + 2
    // * 16 = 72 and level 2 at y = 40.
    double y = L.top + (L.depth - 1 - level) * L.frame_height;
    char num[160];
    double pct = L.grand_total ? static_cast<double>(f.total) * 100.0 / static_cast<double>(L.grand_total) : 0;
    out += "<g><title>";
    // Names go straight into `out`, since they can have any length; the fixed buffer only formats
    // numbers.
    xml_escape(out, f.name);
    std::snprintf(num, sizeof num, " (%llu ", static_cast<unsigned long long>(f.total));
    out += num;
    xml_escape(out, L.count_name);
    std::snprintf(num, sizeof num, ", %.2f%%)</title>", pct);
    out += num;
    std::snprintf(num, sizeof num, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"", x, y, w,
                  L.frame_height - 1);
    out += num;
    out += frame_colour(f.name);
    out += "\" rx=\"2\" ry=\"2\"/>";
    // About 7 pixels per character at the font size below.
    size_t fit = w > 6 ? static_cast<size_t>((w - 6) / 7) : 0;
    // A frame 62 pixels wide fits (62 - 6) / 7 = 8 bytes, so a 12-byte name is cut to 6 bytes plus
    // "..". Below 3 there is no room for a character beside the dots.
    if (fit >= 3) {
      std::string label = f.name;
      if (label.size() > fit) {
        label.resize(fit - 2);
        // Do not cut a multi-byte character in half.
        while (!label.empty() && (static_cast<unsigned char>(label.back()) & 0xC0) == 0x80) label.pop_back();
        if (!label.empty() && static_cast<unsigned char>(label.back()) >= 0xC0) label.pop_back();
        label += "..";
      }
      std::snprintf(num, sizeof num, "<text x=\"%.1f\" y=\"%.1f\">", x + 3, y + L.frame_height - 4.5);
      out += num;
      xml_escape(out, label);
      out += "</text>";
    }
    out += "</g>\n";
  }
  double cx = x;
  for (const auto& [_, c] : f.children) {
    draw(out, *c, cx, level + 1, L);
    // Advances even when the child was too narrow to draw, so later siblings keep their true
    // position.
    cx += static_cast<double>(c->total) * L.scale;
  }
}

}  // namespace

std::optional<std::string> render_flame_graph(std::string_view folded, std::string_view title,
                                              std::string_view count_name, double min_width) {
  Frame root;
  while (!folded.empty()) {
    size_t nl = folded.find('\n');
    std::string_view line = folded.substr(0, nl);
    // The last line may lack a newline; without this case npos + 1 would wrap to 0 and the loop
    // would never end.
    folded = nl == std::string_view::npos ? std::string_view{} : folded.substr(nl + 1);
    // The count follows the last space, so region names may contain spaces. A line with no space,
    // or with nothing before it, is skipped.
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos || sp == 0) continue;
    std::string_view count_text = line.substr(sp + 1);
    uint64_t count = 0;
    bool ok = !count_text.empty();
    for (char c : count_text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      count = count * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || count == 0) continue;
    Frame* node = &root;
    root.total += count;
    std::string_view stack = line.substr(0, sp);
    while (true) {
      size_t semi = stack.find(';');
      std::string name(stack.substr(0, semi));
      auto& child = node->children[name];
      if (!child) {
        child = std::make_unique<Frame>();
        child->name = name;
      }
      // Each frame on the path gets the full count: "a 2" and "a;b 3" give a total of 5 for a and
      // 3 for b.
      child->total += count;
      node = child.get();
      if (semi == std::string_view::npos) break;
      stack = stack.substr(semi + 1);
    }
  }
  // Nothing usable was parsed; going on would divide by zero in the scale.
  if (root.total == 0) return std::nullopt;

  Layout L;
  L.depth = depth_of(root);
  // The root spans the width between the pads: a total of 2360 over 1180 pixels gives 0.5 pixels
  // per count, so a frame of 300 is 150 wide.
  L.scale = (L.width - 2 * L.pad) / static_cast<double>(root.total);
  L.min_width = min_width;
  L.count_name = count_name;
  L.grand_total = root.total;
  // Space for the title above and the total line below the frames: depth 3 gives 40 + 48 + 30 =
  // 118.
  double height = L.top + L.depth * L.frame_height + 30;

  std::string out;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                "<svg version=\"1.1\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "xmlns=\"http://www.w3.org/2000/svg\">\n",
                L.width, height, L.width, height);
  out += buf;
  out += "<style>text{font-family:monospace;font-size:12px;fill:#000}"
         ".title{font-size:17px;text-anchor:middle}.note{fill:#555}</style>\n";
  std::snprintf(buf, sizeof buf, "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#f8f8f0\"/>\n", L.width,
                height);
  out += buf;
  std::snprintf(buf, sizeof buf, "<text class=\"title\" x=\"%.1f\" y=\"24\">", L.width / 2);
  out += buf;
  xml_escape(out, title);
  out += "</text>\n";
  // Level -1 keeps the unnamed root itself from being drawn while its children start at level 0.
  draw(out, root, L.pad, -1, L);
  std::snprintf(buf, sizeof buf, "<text class=\"note\" x=\"%.1f\" y=\"%.1f\">total %llu ", L.pad, height - 10,
                static_cast<unsigned long long>(root.total));
  out += buf;
  xml_escape(out, count_name);
  out += "</text>\n</svg>\n";
  return out;
}

}  // namespace vorn::base
