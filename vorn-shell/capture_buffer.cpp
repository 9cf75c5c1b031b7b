#include "vorn-shell/capture_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_guard.hpp"

namespace vorn::shell {

namespace {

using PoolClock = std::chrono::steady_clock;

// A new mapping is at least this large (address space only: pages come as
// they are written).
constexpr size_t kFirstMapping = size_t{1} << 20;
// A mapping comes back to the pool only while the machine has this much
// memory available beyond what the pool may hold.
constexpr size_t kSpareMemory = size_t{512} << 20;
constexpr size_t kPopulateLeast = size_t{64} << 10;
constexpr size_t kPopulateMost = size_t{2} << 20;
// MADV_POPULATE_WRITE, which older headers lack; an older kernel refuses it
// and the pages come by faults as before.
constexpr int kPopulateWrite = 23;
// Large mappings start at a multiple of this and ask for huge pages, which come
// many times cheaper than as many small ones.
constexpr size_t kHugePage = size_t{2} << 20;

size_t page_size() {
  static const size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

size_t round_to_pages(size_t n) {
  size_t page = page_size();
  return (n + page - 1) / page * page;
}

// Address space for `size` bytes (a multiple of pages); one of at least a huge page starts
// at a multiple of it and asks for huge pages. Null when it cannot be had.
char* map_capture(size_t size) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (size < kHugePage) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  size_t span = size + kHugePage;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto raw = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = (raw + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (start > raw) ::munmap(p, start - raw);
  if (size_t tail = raw + span - (start + size)) ::munmap(reinterpret_cast<void*>(start + size), tail);
  auto* base = reinterpret_cast<char*>(start);
  ::madvise(base, size, MADV_HUGEPAGE);
  return base;
}

// The bytes a mapping holds in place once `filled` were written: counted in whole huge pages
// in one that may have them.
size_t held_bytes(size_t mapped, size_t filled) {
  size_t held = round_to_pages(filled);
  if (mapped >= kHugePage) held = (held + kHugePage - 1) / kHugePage * kHugePage;
  return std::min(held, mapped);
}

// MemAvailable of /proc/meminfo; the free memory of sysinfo where that file
// cannot be read.
size_t available_memory() {
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[4096];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
      text[n] = '\0';
      if (const char* at = std::strstr(text, "MemAvailable:")) {
        return static_cast<size_t>(std::strtoull(at + 13, nullptr, 10)) * 1024;
      }
    }
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<size_t>((info.freeram + info.bufferram) * info.mem_unit);
}

struct Mapping {
  char* base = nullptr;
  size_t mapped = 0;
  size_t filled = 0;
  PoolClock::time_point since;
  bool lazy = false;  // left to the kernel to take back under pressure
};

// Pages asked for at a time for a mapping made ready ahead: one huge page, so that a capture
// that wants the mapping meanwhile waits for no more than that.
constexpr size_t kWarmStep = kHugePage;

void unmap(const Mapping& m) {
  if (m.base) ::munmap(m.base, m.mapped);
}

// Never destroyed: its keeper thread may still wait when the process ends.
class Pool {
 public:
  Mapping take() {
    std::unique_lock lock(mutex_);
    settle(lock);
    if (idle_.empty()) return {};
    // The one with the most pages in place, the newest of equals.
    size_t best = idle_.size() - 1;
    for (size_t i = idle_.size() - 1; i-- > 0;)
      if (idle_[i].filled > idle_[best].filled) best = i;
    Mapping m = idle_[best];
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
    filled_ -= m.filled;
    if (m.base == warming_) warming_ = nullptr;
    return m;
  }

  void give(Mapping m) {
    if (m.filled > kCaptureKeepBytes) {
      ::madvise(m.base + kCaptureKeepBytes, m.filled - kCaptureKeepBytes, MADV_DONTNEED);
      m.filled = kCaptureKeepBytes;
    }
    if (m.filled >= kFirstMapping && available_memory() < kSpareMemory + kCapturePoolBytes) {
      unmap(m);
      return;
    }
    m.since = PoolClock::now();
    m.lazy = false;
    std::vector<Mapping> dropped;
    {
      std::unique_lock lock(mutex_);
      settle(lock);
      // The oldest make way.
      while (!idle_.empty() &&
             (idle_.size() >= kCapturePoolMappings || filled_ + m.filled > kCapturePoolBytes)) {
        dropped.push_back(idle_.front());
        filled_ -= idle_.front().filled;
        if (idle_.front().base == warming_) warming_ = nullptr;
        idle_.erase(idle_.begin());
      }
      if (m.filled <= kCapturePoolBytes) {
        filled_ += m.filled;
        idle_.push_back(m);
        m = {};
        if (!keeper_running_) start_keeper();
        else cv_.notify_all();
      }
    }
    unmap(m);
    for (const Mapping& d : dropped) unmap(d);
  }

  // Sees to it that a mapping of `mapped` bytes with `bytes` in place (up to the keep) waits
  // for the next capture. The pages are asked for by the keeper a huge page at a time; a
  // capture that takes the mapping meanwhile gets it with the pages in place so far.
  void warm(size_t mapped, size_t bytes) noexcept {
    if (bytes < kFirstMapping) return;
    const size_t target = held_bytes(mapped, std::min(bytes, kCaptureKeepBytes));
    // Nothing to do when a mapping as large waits already, one is being made ready, or the
    // pool has no room for one more.
    auto provided = [&] {
      if (warming_ || idle_.size() >= kCapturePoolMappings || filled_ + target > kCapturePoolBytes) return true;
      for (const Mapping& m : idle_)
        if (m.filled >= target && m.mapped >= mapped) return true;
      return false;
    };
    {
      std::lock_guard lock(mutex_);
      if (provided()) return;
    }
    if (available_memory() < kSpareMemory + kCapturePoolBytes) return;
    char* base = map_capture(mapped);
    if (!base) return;
    {
      std::lock_guard lock(mutex_);
      if (!provided()) {
        bool kept = false;
        try {
          idle_.push_back(Mapping{base, mapped, 0, PoolClock::now(), false});
          kept = true;
        } catch (...) {
        }
        if (kept) {
          warming_ = base;
          warm_target_ = target;
          if (!keeper_running_) start_keeper();
          else cv_.notify_all();
          // Without a keeper the pool let go of it already.
          return;
        }
      }
    }
    ::munmap(base, mapped);
  }

  CapturePoolStats stats() {
    std::lock_guard lock(mutex_);
    return {idle_.size(), filled_};
  }

  void clear() {
    std::vector<Mapping> dropped;
    {
      std::unique_lock lock(mutex_);
      settle(lock);
      dropped.swap(idle_);
      filled_ = 0;
      warming_ = nullptr;
      cv_.notify_all();
    }
    for (const Mapping& d : dropped) unmap(d);
  }

 private:
  // Waits, with the lock held, until no step of warming runs outside it: the mapping it fills
  // may be taken or dropped only then.
  void settle(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return !warm_busy_; });
  }

  // Called with the lock held. Without a thread nothing is kept.
  void start_keeper() {
    try {
      std::thread([this] { keep_guarded(); }).detach();
      keeper_running_ = true;
    } catch (...) {
      for (const Mapping& m : idle_) unmap(m);
      idle_.clear();
      filled_ = 0;
      warming_ = nullptr;
    }
  }

  // A keeper that fails lets go of every idle mapping: nothing is kept
  // without one.
  void keep_guarded() noexcept {
    try {
      keep();
      return;
    } catch (...) {
      base::report_current_exception("the capture keeper");
    }
    std::vector<Mapping> dropped;
    {
      std::unique_lock lock(mutex_);
      settle(lock);
      dropped.swap(idle_);
      filled_ = 0;
      warming_ = nullptr;
      keeper_running_ = false;
    }
    for (const Mapping& d : dropped) unmap(d);
  }

  // Asks for the next huge page of the mapping being made ready, outside the lock (which is
  // held on entry and on return); done with it once its pages are all in place or it is gone.
  void warm_step(std::unique_lock<std::mutex>& lock) {
    auto find = [&] {
      return std::find_if(idle_.begin(), idle_.end(), [&](const Mapping& m) { return m.base == warming_; });
    };
    auto at = find();
    if (at == idle_.end() || at->filled >= warm_target_) {
      warming_ = nullptr;
      return;
    }
    char* from = at->base + at->filled;
    size_t step = std::min(warm_target_ - at->filled, kWarmStep);
    warm_busy_ = true;
    lock.unlock();
    bool done = ::madvise(from, step, kPopulateWrite) == 0;
    lock.lock();
    warm_busy_ = false;
    cv_.notify_all();
    // Nothing took or dropped the mapping meanwhile (they wait for the step), but the list may
    // have grown.
    at = find();
    if (!done || at == idle_.end()) {
      warming_ = nullptr;
      return;
    }
    at->filled += step;
    filled_ += step;
    at->since = PoolClock::now();
  }

  // Ages the idle mappings until none is left.
  void keep() {
    std::unique_lock lock(mutex_);
    while (!idle_.empty()) {
      if (warming_) {
        warm_step(lock);
        continue;
      }
      auto now = PoolClock::now();
      auto next = PoolClock::time_point::max();
      std::vector<Mapping> dropped;
      for (size_t i = 0; i < idle_.size();) {
        Mapping& m = idle_[i];
        if (now - m.since >= kCaptureIdleFor) {
          dropped.push_back(m);
          filled_ -= m.filled;
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (!m.lazy && now - m.since >= kCaptureHotFor) {
          // Under the lock: a mapping taken meanwhile must not lose what
          // its new capture writes.
          if (m.filled) ::madvise(m.base, m.filled, MADV_FREE);
          m.lazy = true;
        }
        next = std::min(next, m.since + (m.lazy ? kCaptureIdleFor : kCaptureHotFor));
        ++i;
      }
      if (!dropped.empty()) {
        lock.unlock();
        for (const Mapping& d : dropped) unmap(d);
        lock.lock();
        continue;
      }
      if (next != PoolClock::time_point::max()) cv_.wait_until(lock, next);
    }
    keeper_running_ = false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Mapping> idle_;  // oldest first
  size_t filled_ = 0;
  bool keeper_running_ = false;
  // The mapping whose pages the keeper asks for, how many it asks for in all, and whether a
  // step of it runs outside the lock.
  const char* warming_ = nullptr;
  size_t warm_target_ = 0;
  bool warm_busy_ = false;
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

CaptureBuffer::CaptureBuffer(CaptureBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)),
      filled_(std::exchange(other.filled_, 0)),
      known_ascii_(std::exchange(other.known_ascii_, false)) {}

CaptureBuffer& CaptureBuffer::operator=(CaptureBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
    filled_ = std::exchange(other.filled_, 0);
    known_ascii_ = std::exchange(other.known_ascii_, false);
  }
  return *this;
}

bool CaptureBuffer::make_room(size_t n) {
  if (n > SIZE_MAX / 2 - size_) return false;
  size_t need = size_ + n;
  if (need <= mapped_) {
    if (need > filled_) populate_for(need);
    return true;
  }
  take_pooled_mapping();
  if (!grow_mapping(need)) return false;
  if (need > filled_) populate_for(need);
  return true;
}

bool CaptureBuffer::reserve(size_t n) {
  if (n <= mapped_) return true;
  take_pooled_mapping();
  return grow_mapping(n);
}

// A buffer with no memory yet starts from a mapping of the pool.
void CaptureBuffer::take_pooled_mapping() {
  if (base_) return;
  Mapping m = pool().take();
  base_ = m.base;
  mapped_ = m.mapped;
  filled_ = m.filled;
  size_ = 0;
}

bool CaptureBuffer::grow_mapping(size_t need) {
  if (need > mapped_) {
    size_t want = round_to_pages(std::max({need, mapped_ * 2, kFirstMapping}));
    if (base_) {
      void* p = ::mremap(base_, mapped_, want, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) return false;
      base_ = static_cast<char*>(p);
      if (want >= kHugePage && reinterpret_cast<uintptr_t>(base_) % kHugePage == 0)
        ::madvise(base_, want, MADV_HUGEPAGE);
    } else {
      base_ = map_capture(want);
      if (!base_) return false;
    }
    mapped_ = want;
  }
  return true;
}

void CaptureBuffer::populate_for(size_t end) {
  // Pages asked for in one call cost a fraction of the faults of first
  // writes; ahead of the writes by as much as is filled already, between
  // kPopulateLeast and kPopulateMost.
  size_t from = round_to_pages(filled_);
  if (end <= from || from >= mapped_) return;
  size_t ahead = std::clamp(from, kPopulateLeast, kPopulateMost);
  size_t to = std::min(mapped_, round_to_pages(std::max(end, from + ahead)));
  static std::atomic<bool> refused{false};
  if (refused.load(std::memory_order_relaxed)) return;
  if (::madvise(base_ + from, to - from, kPopulateWrite) == 0) filled_ = to;
  else if (errno == EINVAL) refused.store(true, std::memory_order_relaxed);
}

void CaptureBuffer::extend(size_t n) {
  size_ += n;
  filled_ = std::max(filled_, size_);
}

bool CaptureBuffer::append(std::string_view text) {
  if (text.empty()) return true;
  if (!make_room(text.size())) return false;
  std::memcpy(end(), text.data(), text.size());
  extend(text.size());
  return true;
}

bool CaptureBuffer::assign(std::string_view text) {
  size_ = 0;
  known_ascii_ = false;
  return append(text);
}

void CaptureBuffer::release() {
  if (!base_) return;
  Mapping m{base_, mapped_, held_bytes(mapped_, filled_), {}, false};
  base_ = nullptr;
  mapped_ = size_ = filled_ = 0;
  known_ascii_ = false;
  pool().give(m);
}

CapturePoolStats capture_pool_stats() { return pool().stats(); }

void clear_capture_pool() { pool().clear(); }

void warm_capture_pool(size_t mapped, size_t bytes) { pool().warm(mapped, bytes); }

}  // namespace vorn::shell
