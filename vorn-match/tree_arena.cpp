#include "vorn-match/tree_arena.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VORN_ARENA_ASAN)
#define VORN_ARENA_ASAN 1
#endif
#ifdef VORN_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define VORN_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VORN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VORN_POISON(p, n) ((void)(p), (void)(n))
#define VORN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vorn::match {
namespace {

// Most trees are made in chunks that every thread takes from one pool and gives back when its
// file is done: memory that one thread has touched serves the next file of any thread without
// its pages being faulted in again (each first touch of a page costs as much as parsing a few
// hundred bytes), and what the threads hold at once is about what their files need, not a
// share kept idle by each. The pool keeps up to kPoolKeep bytes (in use or idle) backed by
// memory; a chunk given back past that goes back to the system.
constexpr size_t kChunk = size_t{128} << 10;
// Address space of the pool (nothing is committed until a chunk is first taken).
constexpr size_t kPoolReserve = size_t{4} << 30;
constexpr size_t kPoolKeep = size_t{32} << 20;
// What tree_arena_trim() leaves idle: nothing, since a search's result is made into JavaScript
// values after it, the peak of a search with many matches.
constexpr size_t kPoolKeepIdle = 0;
// What each thread keeps of its chunks for its own next file instead of giving it back: memory
// that the thread wrote last is likely still in its processor's cache, where another thread's
// chunk would have to be fetched from that thread's processor line by line. The trees of most
// files fit in it; more would be memory that every thread holds idle between its big files.
constexpr size_t kThreadKeep = size_t{256} << 10;
// What one scope takes from the pool at most; past it (a file of a few hundred kilobytes, a
// minified one of a hundred), its blocks come from its thread's own range, where large pages
// save a big tree a page fault for every few dozen nodes. Blocks too large for the size classes
// come from there too.
constexpr size_t kPoolPerScope = size_t{8} << 20;

// The thread's own range (nothing is committed until touched). A tree takes some tens of times
// its text's size, and texts are capped well below this; past it, blocks come from the C
// library and are tracked so that the scope's end still frees them.
constexpr size_t kReserve = size_t{4} << 30;
// Pages are made writable in steps of this much.
constexpr size_t kCommitStep = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
// The start of the thread's range stays in small pages, for the odd large block of a file
// whose tree otherwise fits the pool.
constexpr size_t kSmallPagesFirst = size_t{2} << 20;
static_assert(kSmallPagesFirst % kHugePage == 0);
static_assert(kPoolKeep % kChunk == 0 && kPoolPerScope % kChunk == 0 && kPoolKeepIdle % kChunk == 0 &&
              kThreadKeep % kChunk == 0);

// Every block carries its size (header included) in the word before it. The runtime's largest
// alignment need is that of a pointer or a 64-bit integer.
constexpr size_t kHeader = 8;
constexpr size_t kSmallLimit = 1024;          // blocks up to this size: classes 16 bytes apart
constexpr size_t kClassLimit = size_t{64} << 10;  // up to this: four classes per doubling
constexpr size_t kClasses = kSmallLimit / 16 + 6 * 4;
static_assert(kClassLimit * 2 <= kChunk);

// The class of a block of `need` bytes (header included) and the size it is given.
size_t class_of(size_t need, size_t& size) {
  if (need <= kSmallLimit) {
    size = (need + 15) & ~size_t{15};
    return size / 16 - 1;
  }
  const unsigned e = static_cast<unsigned>(std::bit_width(need - 1)) - 1;  // 2^e < need <= 2^(e+1)
  const size_t step = size_t{1} << (e - 2);
  size = (need + step - 1) & ~(step - 1);
  return kSmallLimit / 16 + (e - 10) * 4 + (size >> (e - 2)) - 5;
}

// ---- When the system has no memory left ----
//
// The runtime cannot take a null block, so a request that the arena and the C library cannot
// meet is served from the thread's emergency reserve instead, and the thread is marked: the
// parser, whose progress check reads that mark, stops at its next check (every hundred steps or
// so), and the parse ends as failed. The reserve is address space made writable up front
// and touched only when used, so it costs no memory until then.
constexpr size_t kEmergency = size_t{16} << 20;
constexpr size_t kEmergencyHeader = 16;
// Threads that may hold a reserve at once; a thread past them parses nothing.
constexpr size_t kReserveSlots = 256;

// The reserves of all threads, so that a block freed on another thread is still known as one of
// them. A slot's `begin` is set while its reserve is mapped.
struct ReserveSlot {
  std::atomic<char*> begin{nullptr};
  std::atomic<size_t> blocks{0};  // handed out and not yet given back
};
ReserveSlot g_slots[kReserveSlots];
// Blocks out of all reserves: while none is, a free needs no look at the slots.
std::atomic<size_t> g_reserve_blocks{0};

// Set when an allocation on this thread had to come from the reserve (or could not be met at
// all); the parser's progress check reads it.
thread_local bool t_memory_failed = false;
// Where a parse that asks for more than the reserve holds gives up (see escape()).
thread_local std::jmp_buf* t_escape = nullptr;
// Tests: requests past this many bytes are refused as though the system had none left, and the
// reserve holds only this much. Looked at only while some thread has set them.
std::atomic<bool> g_test_limits{false};
// Tests: the parses of texts longer than this get no memory but the reserve's, on any thread.
std::atomic<size_t> g_test_starve_over{SIZE_MAX};
thread_local size_t t_test_budget = SIZE_MAX;
thread_local size_t t_test_reserve = kEmergency;
// Blocks that the reserve gave to the active arena scope and that are still out.
thread_local size_t t_scoped_reserve_blocks = 0;

ReserveSlot* slot_of(const void* p) {
  auto* c = static_cast<const char*>(p);
  for (ReserveSlot& s : g_slots) {
    char* b = s.begin.load(std::memory_order_acquire);
    if (b && c >= b && c < b + kEmergency) return &s;
  }
  return nullptr;
}

class Reserve {
 public:
  ~Reserve() {
    // A block still out may be freed later, on another thread: the reserve then stays.
    if (slot_ && slot_->blocks.load() == 0) {
      slot_->begin.store(nullptr, std::memory_order_release);
      ::munmap(begin_, kEmergency);
    }
  }

  // Makes the reserve on first use and takes back what earlier failures used once all of it has
  // been given back. False when there is none.
  bool arm() {
    if (!slot_) {
      void* p = ::mmap(nullptr, kEmergency, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      for (ReserveSlot& s : g_slots) {
        char* expected = nullptr;
        if (s.begin.load(std::memory_order_relaxed) == nullptr &&
            s.begin.compare_exchange_strong(expected, static_cast<char*>(p), std::memory_order_acq_rel)) {
          slot_ = &s;
          break;
        }
      }
      if (!slot_) {
        ::munmap(p, kEmergency);
        return false;
      }
      begin_ = bump_ = static_cast<char*>(p);
    }
    if (bump_ != begin_ && slot_->blocks.load(std::memory_order_acquire) == 0) {
      // Nothing of it is in use: what was touched goes back to the system.
      ::madvise(begin_, static_cast<size_t>(bump_ - begin_), MADV_DONTNEED);
      bump_ = begin_;
    }
    return true;
  }

  bool ready() const { return slot_ != nullptr; }
  ReserveSlot* slot() const { return slot_; }

  // A block of `n` bytes, or null when the reserve cannot hold it. `scoped` marks a block of an
  // arena scope, which the scope's end gives back whole.
  void* alloc(size_t n, bool scoped) {
    if (!slot_) return nullptr;
    const size_t limit =
        g_test_limits.load(std::memory_order_relaxed) && t_test_reserve < kEmergency ? t_test_reserve : kEmergency;
    const size_t left = static_cast<size_t>(begin_ + limit - bump_);
    if (n > left || ((n + kEmergencyHeader + 15) & ~size_t{15}) > left) return nullptr;
    const size_t size = (n + kEmergencyHeader + 15) & ~size_t{15};
    char* block = bump_;
    bump_ += size;
    const size_t words[2] = {size, scoped ? size_t{1} : size_t{0}};
    std::memcpy(block, words, sizeof words);
    slot_->blocks.fetch_add(1, std::memory_order_relaxed);
    g_reserve_blocks.fetch_add(1, std::memory_order_relaxed);
    return block + kEmergencyHeader;
  }

 private:
  ReserveSlot* slot_ = nullptr;
  char* begin_ = nullptr;
  char* bump_ = nullptr;
};

thread_local Reserve t_reserve;

// The scope's blocks from the reserve go back with it.
void release_scoped_reserve() {
  if (t_scoped_reserve_blocks == 0) return;
  if (ReserveSlot* s = t_reserve.slot()) s->blocks.fetch_sub(t_scoped_reserve_blocks, std::memory_order_release);
  g_reserve_blocks.fetch_sub(t_scoped_reserve_blocks, std::memory_order_relaxed);
  t_scoped_reserve_blocks = 0;
}

// The payload size of a reserve block and whether an arena scope made it.
size_t reserve_block_size(const void* p, bool* scoped = nullptr) {
  size_t words[2];
  std::memcpy(words, static_cast<const char*>(p) - kEmergencyHeader, sizeof words);
  if (scoped) *scoped = words[1] != 0;
  return words[0] - kEmergencyHeader;
}

// ---- Blocks mapped on their own ----
//
// Outside a parse the runtime makes only requests that grow with a tree's depth or a node's
// breadth (a walk's cursor stack, the stack that deleting a tree keeps). The reserve meets them
// for most trees, but a tree deep enough asks for more than all of it in one request, and there
// is then no parse to give up: such a block is mapped from the system on its own, without the
// commit accounting that a refused request ran into. Each is tracked in a fixed table (there is
// no memory to grow one), and a block of an arena scope goes back with the scope.
constexpr size_t kMappedSlots = 64;
constexpr size_t kMappedHeader = 16;

struct MappedSlot {
  std::atomic<char*> begin{nullptr};
  size_t length = 0;
  bool scoped = false;
  const void* owner = nullptr;  // the thread whose scope made it
};
MappedSlot g_mapped[kMappedSlots];
std::mutex g_mapped_mutex;
std::atomic<size_t> g_mapped_blocks{0};
thread_local char t_thread_tag;

// A block of `n` bytes mapped on its own; null when even that cannot be had.
void* map_block(size_t n, bool scoped) {
  if (n > SIZE_MAX - kMappedHeader - 4095) return nullptr;
  const size_t length = (n + kMappedHeader + 4095) & ~size_t{4095};
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::lock_guard lock(g_mapped_mutex);
  for (MappedSlot& s : g_mapped) {
    if (s.begin.load(std::memory_order_relaxed)) continue;
    s.length = length;
    s.scoped = scoped;
    s.owner = &t_thread_tag;
    s.begin.store(static_cast<char*>(p), std::memory_order_release);
    g_mapped_blocks.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(p, &n, sizeof n);
    return static_cast<char*>(p) + kMappedHeader;
  }
  ::munmap(p, length);
  return nullptr;
}

// The slot of a mapped block, or null; the caller holds the table's lock.
MappedSlot* mapped_slot_of(const void* p) {
  for (MappedSlot& s : g_mapped) {
    char* b = s.begin.load(std::memory_order_relaxed);
    if (b && static_cast<const char*>(p) == b + kMappedHeader) return &s;
  }
  return nullptr;
}

void unmap_slot(MappedSlot& s) {
  ::munmap(s.begin.load(std::memory_order_relaxed), s.length);
  s.begin.store(nullptr, std::memory_order_release);
  g_mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
}

// Gives back a mapped block; false when `p` is not one.
bool mapped_free(void* p) {
  if (g_mapped_blocks.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(g_mapped_mutex);
  MappedSlot* s = mapped_slot_of(p);
  if (!s) return false;
  unmap_slot(*s);
  return true;
}

// The payload size of a mapped block, or SIZE_MAX when `p` is not one.
size_t mapped_size(const void* p) {
  if (g_mapped_blocks.load(std::memory_order_relaxed) == 0) return SIZE_MAX;
  std::lock_guard lock(g_mapped_mutex);
  if (!mapped_slot_of(p)) return SIZE_MAX;
  size_t n;
  std::memcpy(&n, static_cast<const char*>(p) - kMappedHeader, sizeof n);
  return n;
}

// The calling thread's scope is over: its mapped blocks go with it.
void release_scoped_mapped() {
  if (g_mapped_blocks.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(g_mapped_mutex);
  for (MappedSlot& s : g_mapped)
    if (s.begin.load(std::memory_order_relaxed) && s.scoped && s.owner == &t_thread_tag) unmap_slot(s);
}

// A request that cannot be met even from the reserve. Inside a parse the parse is given up at
// once (tree_memory_escapable() returns false, and the parser, whose state is then half-made, is
// abandoned). Outside one there is no parse to stop, and the runtime cannot take a null block:
// the block is mapped on its own. Only when the system refuses even that (no address space
// left at all) does the process end, as the runtime's own allocator would end it.
void* escape(size_t n, bool scoped) {
  t_memory_failed = true;
  if (std::jmp_buf* to = t_escape) {
    t_escape = nullptr;
    std::longjmp(*to, 1);
  }
  if (n != SIZE_MAX)
    if (void* p = map_block(n, scoped)) return p;
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", n);
  std::abort();
}

// Serves a request that could not be met elsewhere.
void* rescue(size_t n, bool scoped) {
  t_memory_failed = true;
  if (!t_reserve.ready()) t_reserve.arm();
  if (void* p = t_reserve.alloc(n, scoped)) {
    if (scoped) ++t_scoped_reserve_blocks;
    return p;
  }
  return escape(n, scoped);
}

// Gives back a reserve block; false when `p` is not one.
bool reserve_free(void* p) {
  if (g_reserve_blocks.load(std::memory_order_relaxed) == 0) return false;
  ReserveSlot* s = slot_of(p);
  if (!s) return false;
  bool scoped = false;
  reserve_block_size(p, &scoped);
  if (scoped) {
    // Counted back already when its scope ended.
    if (t_scoped_reserve_blocks == 0) return true;
    --t_scoped_reserve_blocks;
  }
  s->blocks.fetch_sub(1, std::memory_order_release);
  g_reserve_blocks.fetch_sub(1, std::memory_order_relaxed);
  return true;
}


// Whether the system may be asked for `n` bytes: the test limit.
bool may_ask(size_t n) {
  if (!g_test_limits.load(std::memory_order_relaxed) || t_test_budget == SIZE_MAX) return true;
  if (n > t_test_budget) {
    t_test_budget = 0;
    return false;
  }
  t_test_budget -= n;
  return true;
}

struct FreeBlock {
  FreeBlock* next;
};

// The pool of chunks, shared by all threads. Made on first use and never destroyed: a thread
// may end its last scope while the process exits.
class ChunkPool {
 public:
  static ChunkPool& get() {
    static ChunkPool* const pool = new ChunkPool;
    return *pool;
  }

  // Reserves the address space on first use; false when it cannot be had.
  bool ready() {
    if (g_base.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(mu_);
    if (g_base.load(std::memory_order_relaxed)) return true;
    if (failed_) return false;
    void* p = ::mmap(nullptr, kPoolReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      failed_ = true;
      return false;
    }
    // Small pages whatever the system's default: a chunk given back releases exactly its pages.
    ::madvise(p, kPoolReserve, MADV_NOHUGEPAGE);
    try {
      idle_.reserve(kPoolKeep / kChunk);
      released_.reserve(64);
    } catch (const std::bad_alloc&) {
      ::munmap(p, kPoolReserve);
      failed_ = true;
      return false;
    }
    g_base.store(static_cast<char*>(p), std::memory_order_release);
    return true;
  }

  static bool reserved() { return g_base.load(std::memory_order_acquire) != nullptr; }

  size_t idle_bytes() {
    std::lock_guard lock(mu_);
    return idle_.size() * kChunk;
  }

  static bool owns(const void* p) {
    auto* c = static_cast<const char*>(p);
    char* b = g_base.load(std::memory_order_relaxed);
    return b && c >= b && c < b + kPoolReserve;
  }

  // A chunk, its pages backed by memory first; null when the pool has none left. Its blocks
  // are unpoisoned as they are handed out.
  char* take() {
    std::lock_guard lock(mu_);
    char* c = nullptr;
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (!released_.empty()) {
      c = released_.back();
      released_.pop_back();
    } else {
      char* base = g_base.load(std::memory_order_relaxed);
      if (carved_ + kChunk > kPoolReserve) return nullptr;
      if (carved_ + kChunk > committed_) {
        const size_t to = std::min(committed_ + kCommitStep, kPoolReserve);
        if (::mprotect(base + committed_, to - committed_, PROT_READ | PROT_WRITE) != 0) return nullptr;
        committed_ = to;
      }
      c = base + carved_;
      carved_ += kChunk;
    }
    backed_ += kChunk;
    return c;
  }

  // Chunks whose blocks are all given back.
  void give_back(const std::vector<char*>& chunks) {
    std::lock_guard lock(mu_);
    for (char* c : chunks) {
      VORN_POISON(c, kChunk);
      // The idle list never needs to grow past its first size: only kPoolKeep is kept.
      if (backed_ <= kPoolKeep && idle_.size() < idle_.capacity()) {
        idle_.push_back(c);
        continue;
      }
      ::madvise(c, kChunk, MADV_DONTNEED);
      backed_ -= kChunk;
      try {
        released_.push_back(c);
      } catch (const std::bad_alloc&) {
        // Not reused: its address space only is lost.
      }
    }
  }

  // Gives the idle chunks past `keep` bytes back to the system, those idle longest first.
  void trim(size_t keep) {
    std::lock_guard lock(mu_);
    const size_t kept = keep / kChunk;
    if (idle_.size() <= kept) return;
    const size_t drop = idle_.size() - kept;
    for (size_t i = 0; i < drop; ++i) {
      ::madvise(idle_[i], kChunk, MADV_DONTNEED);
      backed_ -= kChunk;
      try {
        released_.push_back(idle_[i]);
      } catch (const std::bad_alloc&) {
      }
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(drop));
  }

 private:
  ChunkPool() = default;

  static inline std::atomic<char*> g_base{nullptr};
  std::mutex mu_;
  bool failed_ = false;
  size_t carved_ = 0, committed_ = 0;
  // Bytes of the chunks that memory backs: taken ones, and idle ones not given back to the system.
  size_t backed_ = 0;
  std::vector<char*> idle_;      // backed by memory, last given back first
  std::vector<char*> released_;  // given back to the system
};

class Arena {
 public:
  ~Arena() {
    if (!kept_.empty()) ChunkPool::get().give_back(kept_);
    if (mapping_) ::munmap(mapping_, kReserve + kHugePage);
  }

  // False when the pool cannot be had.
  bool ready() {
    if (!ChunkPool::get().ready()) return false;
    if (chunks_.capacity() == 0) {
      try {
        chunks_.reserve(kPoolPerScope / kChunk);
        kept_.reserve(kThreadKeep / kChunk);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    return true;
  }

  bool owns(const void* p) const {
    if (ChunkPool::owns(p)) return true;
    auto* c = static_cast<const char*>(p);
    return base_ && c >= base_ && c < base_ + kReserve;
  }

  void* alloc(size_t n) {
    if (!may_ask(n)) return rescue(n, true);
    const size_t need = n + kHeader;
    size_t size;
    char* block = nullptr;
    if (need <= kClassLimit) {
      const size_t c = class_of(need, size);
      if (FreeBlock* f = free_[c]) {
        VORN_UNPOISON(f, size);
        free_[c] = f->next;
        block = reinterpret_cast<char*>(f);
      } else {
        block = take_pooled(size);
      }
    } else {
      size = (need + 4095) & ~size_t{4095};
      for (size_t i = 0; i < large_free_.size(); ++i) {
        if (large_free_[i].second >= size) {
          block = large_free_[i].first;
          size = large_free_[i].second;
          large_free_[i] = large_free_.back();
          large_free_.pop_back();
          VORN_UNPOISON(block, size);
          break;
        }
      }
    }
    if (!block) block = take(size);
    if (!block) return outside(n);
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }

  // The usable size of a block of the arena.
  size_t block_size(const void* p) const {
    size_t size;
    std::memcpy(&size, static_cast<const char*>(p) - kHeader, sizeof size);
    return size - kHeader;
  }

  void release_block(void* p) {
    char* block = static_cast<char*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    if (size <= kClassLimit) {
      size_t rounded;
      const size_t c = class_of(size, rounded);
      auto* f = reinterpret_cast<FreeBlock*>(block);
      f->next = free_[c];
      free_[c] = f;
    } else if (block + size == bump_) {
      bump_ = block;
    } else {
      try {
        large_free_.emplace_back(block, size);
      } catch (const std::bad_alloc&) {
        // Not kept for reuse: the scope's end takes it back with the rest.
      }
    }
    VORN_POISON(block, size);
  }

  void* resize(void* p, size_t n) {
    char* block = static_cast<char*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    const size_t need = n + kHeader;
    if (need <= size) return p;
    // The last block handed out of the thread's range grows in place.
    if (block + size == bump_ && need > kClassLimit) {
      const size_t grown = (need + 4095) & ~size_t{4095};
      if (extend(block + grown)) {
        VORN_UNPOISON(block + size, grown - size);
        bump_ = block + grown;
        if (bump_ > high_) high_ = bump_;
        std::memcpy(block, &grown, sizeof grown);
        return p;
      }
    }
    void* out = alloc(n);
    std::memcpy(out, p, size - kHeader);
    release_block(p);
    return out;
  }

  // Blocks that neither the pool nor the thread's range could hold.
  bool owns_outside(void* p) const { return !outside_.empty() && outside_.count(p) != 0; }
  void forget_outside(void* p) { outside_.erase(p); }
  // False when the block cannot be tracked (no memory for it either).
  bool track_outside(void* p) {
    try {
      outside_.insert(p);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Everything handed out goes back at once: the chunks to the pool, the touched memory of
  // the thread's range to the system.
  void reset() {
    for (void* p : outside_) std::free(p);
    outside_.clear();
    std::memset(free_, 0, sizeof free_);
    large_free_.clear();
    // The chunks written last stay with the thread; the rest go back to the pool.
    while (!chunks_.empty() && kept_.size() < kThreadKeep / kChunk) {
      VORN_POISON(chunks_.back(), kChunk);
      kept_.push_back(chunks_.back());
      chunks_.pop_back();
    }
    if (!chunks_.empty()) ChunkPool::get().give_back(chunks_);
    chunks_.clear();
    chunk_next_ = chunk_end_ = nullptr;
    const size_t used = static_cast<size_t>(high_water() - base_);
    if (used > 0) {
      ::madvise(base_, used, MADV_DONTNEED);
      VORN_POISON(base_, used);
    }
    bump_ = base_;
    high_ = base_;
  }

  // The chunks kept for the thread's next file go back to the pool.
  void give_back_kept() {
    if (kept_.empty()) return;
    ChunkPool::get().give_back(kept_);
    kept_.clear();
  }

  size_t in_use() const {
    size_t pooled = chunks_.size() * kChunk;
    if (!chunks_.empty()) pooled -= static_cast<size_t>(chunk_end_ - chunk_next_);
    return pooled + static_cast<size_t>(bump_ - base_);
  }

  bool active = false;
  TSParser* parser = nullptr;

 private:
  char* high_water() const { return bump_ > high_ ? bump_ : high_; }

  // A block of a size class from the current chunk, or from a new one while the scope may take
  // more; null otherwise.
  char* take_pooled(size_t size) {
    if (static_cast<size_t>(chunk_end_ - chunk_next_) < size) {
      // What is left of the current chunk is not used again before the scope ends.
      if (chunks_.size() >= kPoolPerScope / kChunk) return nullptr;
      char* c = nullptr;
      if (!kept_.empty()) {
        c = kept_.back();
        kept_.pop_back();
      } else {
        c = ChunkPool::get().take();
      }
      if (!c) return nullptr;
      chunks_.push_back(c);
      chunk_next_ = c;
      chunk_end_ = c + kChunk;
    }
    char* block = chunk_next_;
    VORN_UNPOISON(block, size);
    chunk_next_ += size;
    return block;
  }

  // Reserves the thread's range on first use; false when it cannot be had.
  bool range_ready() {
    if (base_) return true;
    if (range_failed_) return false;
    void* p = ::mmap(nullptr, kReserve + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      range_failed_ = true;
      return false;
    }
    mapping_ = static_cast<char*>(p);
    base_ = mapping_ + ((kHugePage - reinterpret_cast<uintptr_t>(mapping_) % kHugePage) % kHugePage);
    ::madvise(base_, kSmallPagesFirst, MADV_NOHUGEPAGE);
    ::madvise(base_ + kSmallPagesFirst, kReserve - kSmallPagesFirst, MADV_HUGEPAGE);
    bump_ = high_ = committed_ = base_;
    return true;
  }

  bool extend(char* end) {
    if (end > base_ + kReserve) return false;
    if (end > committed_) {
      char* to = base_ + ((static_cast<size_t>(end - base_) + kCommitStep - 1) / kCommitStep) * kCommitStep;
      if (to > base_ + kReserve) to = base_ + kReserve;
      if (::mprotect(committed_, static_cast<size_t>(to - committed_), PROT_READ | PROT_WRITE) != 0) return false;
      committed_ = to;
    }
    return true;
  }

  // A block from the thread's range.
  char* take(size_t size) {
    if (!range_ready()) return nullptr;
    if (static_cast<size_t>(base_ + kReserve - bump_) < size || !extend(bump_ + size)) return nullptr;
    char* block = bump_;
    VORN_UNPOISON(block, size);
    bump_ += size;
    if (bump_ > high_) high_ = bump_;
    return block;
  }

  void* outside(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p && !track_outside(p)) {
      std::free(p);
      p = nullptr;
    }
    return p ? p : rescue(n, true);
  }

  // The chunks of the scope, the last one current, and those kept from the last scope.
  std::vector<char*> chunks_;
  std::vector<char*> kept_;
  char* chunk_next_ = nullptr;
  char* chunk_end_ = nullptr;
  char* mapping_ = nullptr;
  char* base_ = nullptr;
  char* bump_ = nullptr;
  char* high_ = nullptr;
  char* committed_ = nullptr;
  bool range_failed_ = false;
  FreeBlock* free_[kClasses] = {};
  std::vector<std::pair<char*, size_t>> large_free_;
  std::unordered_set<void*> outside_;
};

thread_local Arena t_arena;
// The active arena of this thread, or null: read on every allocation of the runtime.
thread_local Arena* t_active = nullptr;

// A reserve block resized: moved to a block from the side it was made on, the active scope's
// arena or the C library, or from the reserve again.
void* reserve_resize(void* p, size_t n) {
  bool scoped = false;
  const size_t old = reserve_block_size(p, &scoped);
  if (n <= old) return p;
  void* out = nullptr;
  if (scoped && t_active) {
    out = t_active->alloc(n);
  } else {
    out = may_ask(n) ? std::malloc(n) : nullptr;
    if (!out) out = rescue(n, false);
  }
  std::memcpy(out, p, old);
  reserve_free(p);
  return out;
}

void* arena_malloc(size_t n) {
  if (Arena* a = t_active) return a->alloc(n);
  void* p = may_ask(n) ? std::malloc(n) : nullptr;
  if (n > 0 && !p) return rescue(n, false);
  return p;
}

void* arena_calloc(size_t count, size_t n) {
  const size_t total = count * n;
  if (n != 0 && total / n != count) return escape(SIZE_MAX, false);
  if (Arena* a = t_active) {
    void* p = a->alloc(total);
    std::memset(p, 0, total);
    return p;
  }
  void* p = may_ask(total) ? std::calloc(count, n) : nullptr;
  if (total > 0 && !p) {
    p = rescue(total, false);
    std::memset(p, 0, total);
  }
  return p;
}

// A block of the C library that could not grow: its content moves to the reserve.
void* rescue_resize(void* p, size_t n, bool scoped) {
  void* out = rescue(n, scoped);
  const size_t old = malloc_usable_size(p);
  std::memcpy(out, p, old < n ? old : n);
  return out;
}

// A realloc() that fails leaves the block as it was: its content then moves to the reserve.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
void* arena_realloc(void* p, size_t n) {
  Arena* a = t_active;
  if (!p) return arena_malloc(n);
  if (t_arena.owns(p)) {
    if (!may_ask(n)) {
      const size_t old = t_arena.block_size(p);
      if (n <= old) return p;
      void* out = rescue(n, true);
      std::memcpy(out, p, old);
      t_arena.release_block(p);
      return out;
    }
    return t_arena.resize(p, n);
  }
  if (g_reserve_blocks.load(std::memory_order_relaxed) != 0 && slot_of(p)) return reserve_resize(p, n);
  if (const size_t old = mapped_size(p); old != SIZE_MAX) {
    if (n <= old) return p;
    void* out = arena_malloc(n);
    std::memcpy(out, p, old);
    mapped_free(p);
    return out;
  }
  if (a && a->owns_outside(p)) {
    void* grown = may_ask(n) ? std::realloc(p, n ? n : 1) : nullptr;
    if (!grown) {
      grown = rescue_resize(p, n, true);
      a->forget_outside(p);
      std::free(p);
      return grown;
    }
    a->forget_outside(p);
    // Untracked, the block is freed only if the runtime frees it: a leak, not a fault.
    (void)a->track_outside(grown);
    return grown;
  }
  void* out = may_ask(n) ? std::realloc(p, n) : nullptr;
  if (n > 0 && !out) {
    out = rescue_resize(p, n, false);
    std::free(p);
  }
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void arena_free(void* p) {
  if (!p) return;
  if (t_arena.owns(p)) {
    t_arena.release_block(p);
    return;
  }
  if (reserve_free(p)) return;
  if (mapped_free(p)) return;
  if (Arena* a = t_active; a && a->owns_outside(p)) a->forget_outside(p);
  std::free(p);
}

// Installed before anything parses: the hooks fall back to the C library outside a scope, so
// blocks allocated before (or elsewhere) are freed where they came from.
[[maybe_unused]] const bool installed = [] {
  ts_set_allocator(arena_malloc, arena_calloc, arena_realloc, arena_free);
  return true;
}();

}  // namespace

TreeArenaScope::TreeArenaScope() {
  if (t_active || !t_arena.ready()) return;
  t_active = &t_arena;
  active_ = true;
}

TreeArenaScope::~TreeArenaScope() {
  if (!active_) return;
  if (t_arena.parser) {
    // Its external scanner's state may come from the C library.
    ts_parser_delete(t_arena.parser);
    t_arena.parser = nullptr;
  }
  t_active = nullptr;
  t_arena.reset();
  release_scoped_reserve();
  release_scoped_mapped();
}

bool tree_arena_active() { return t_active != nullptr; }

TSParser*& tree_arena_parser() {
  if (t_active && !t_arena.parser) t_arena.parser = ts_parser_new();
  return t_arena.parser;
}

size_t tree_arena_bytes_in_use() { return t_arena.in_use(); }

void tree_arena_release_kept() {
  if (!t_active) t_arena.give_back_kept();
}

void tree_arena_trim() {
  if (ChunkPool::reserved()) ChunkPool::get().trim(kPoolKeepIdle);
}

size_t tree_arena_idle_bytes() { return ChunkPool::reserved() ? ChunkPool::get().idle_bytes() : 0; }

bool tree_memory_arm() {
  t_memory_failed = false;
  if (t_reserve.arm()) return true;
  t_memory_failed = true;
  return false;
}

bool tree_memory_failed() { return t_memory_failed; }

bool tree_memory_escapable(void (*run)(void*), void* context, size_t text_bytes) {
  const size_t budget = t_test_budget;
  if (g_test_limits.load(std::memory_order_relaxed) && text_bytes > g_test_starve_over.load()) t_test_budget = 0;
  std::jmp_buf here;
  std::jmp_buf* const outer = t_escape;
  if (setjmp(here) != 0) {
    t_escape = outer;
    t_test_budget = budget;
    return false;
  }
  t_escape = &here;
  run(context);
  t_escape = outer;
  t_test_budget = budget;
  return true;
}

void tree_memory_test_limits(size_t budget, size_t reserve) {
  if (budget != SIZE_MAX || reserve < kEmergency) g_test_limits.store(true);
  t_test_budget = budget;
  t_test_reserve = reserve;
}

void tree_memory_test_starve_texts_over(size_t bytes) {
  if (bytes != SIZE_MAX) g_test_limits.store(true);
  g_test_starve_over.store(bytes);
}

size_t tree_memory_reserve_blocks() {
  const ReserveSlot* s = t_reserve.slot();
  return s ? s->blocks.load() : 0;
}

size_t tree_memory_mapped_blocks() { return g_mapped_blocks.load(); }

}  // namespace vorn::match
