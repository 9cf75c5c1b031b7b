#include "vorn-match/tree_arena.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Address space reserved per thread (nothing is committed until touched). A tree takes some
// tens of times its text's size, and texts are capped well below this; past it, blocks come
// from the C library and are tracked so that the scope's end still frees them.
constexpr size_t kReserve = size_t{4} << 30;
// Pages are made writable in steps of this much.
constexpr size_t kCommitStep = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
// What a scope's end keeps of the memory it touched, for the next file; the rest is given back.
// A whole number of large pages.
constexpr size_t kRetain = size_t{2} << 20;
static_assert(kRetain % kHugePage == 0);

// Every block carries its size (header included) in the word before it. The runtime's largest
// alignment need is that of a pointer or a 64-bit integer.
constexpr size_t kHeader = 8;
constexpr size_t kSmallLimit = 1024;          // blocks up to this size: classes 16 bytes apart
constexpr size_t kClassLimit = size_t{64} << 10;  // up to this: four classes per doubling
constexpr size_t kClasses = kSmallLimit / 16 + 6 * 4;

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

struct FreeBlock {
  FreeBlock* next;
};

class Arena {
 public:
  ~Arena() {
    if (mapping_) ::munmap(mapping_, kReserve + kHugePage);
  }

  // Reserves the address space on first use; false when it cannot be had.
  bool ready() {
    if (base_) return true;
    if (failed_) return false;
    void* p = ::mmap(nullptr, kReserve + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      failed_ = true;
      return false;
    }
    mapping_ = static_cast<char*>(p);
    // Past the part kept between files, large pages where the system offers them: a big file's
    // tree would otherwise take a page fault for every few dozen nodes. The kept part stays in
    // small pages, so that a thread that only ever sees small files holds only what it touched.
    base_ = mapping_ + ((kHugePage - reinterpret_cast<uintptr_t>(mapping_) % kHugePage) % kHugePage);
    ::madvise(base_ + kRetain, kReserve - kRetain, MADV_HUGEPAGE);
    bump_ = high_ = committed_ = base_;
    return true;
  }

  bool owns(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return base_ && c >= base_ && c < base_ + kReserve;
  }

  void* alloc(size_t n) {
    const size_t need = n + kHeader;
    size_t size;
    char* block = nullptr;
    if (need <= kClassLimit) {
      const size_t c = class_of(need, size);
      if (FreeBlock* f = free_[c]) {
        VORN_UNPOISON(f, size);
        free_[c] = f->next;
        block = reinterpret_cast<char*>(f);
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
      large_free_.emplace_back(block, size);
    }
    VORN_POISON(block, size);
  }

  void* resize(void* p, size_t n) {
    char* block = static_cast<char*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    const size_t need = n + kHeader;
    if (need <= size) return p;
    // The last block handed out grows in place.
    if (block + size == bump_ && need > kClassLimit) {
      const size_t grown = (need + 4095) & ~size_t{4095};
      if (extend(block + grown)) {
        VORN_UNPOISON(block + size, grown - size);
        bump_ = block + grown;
        std::memcpy(block, &grown, sizeof grown);
        return p;
      }
    }
    void* out = alloc(n);
    std::memcpy(out, p, size - kHeader);
    release_block(p);
    return out;
  }

  // Blocks that the reservation could not hold.
  bool owns_outside(void* p) const { return !outside_.empty() && outside_.count(p) != 0; }
  void forget_outside(void* p) { outside_.erase(p); }
  void track_outside(void* p) { outside_.insert(p); }

  // Everything handed out goes back at once; the touched memory past kRetain goes back to the
  // system.
  void reset() {
    for (void* p : outside_) std::free(p);
    outside_.clear();
    std::memset(free_, 0, sizeof free_);
    large_free_.clear();
    const size_t used = static_cast<size_t>(high_water() - base_);
    if (used > kRetain) ::madvise(base_ + kRetain, used - kRetain, MADV_DONTNEED);
    VORN_POISON(base_, used);
    bump_ = base_;
    high_ = base_;
  }

  size_t in_use() const { return static_cast<size_t>(bump_ - base_); }

  bool active = false;
  TSParser* parser = nullptr;

 private:
  char* high_water() const { return bump_ > high_ ? bump_ : high_; }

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

  char* take(size_t size) {
    if (static_cast<size_t>(base_ + kReserve - bump_) < size || !extend(bump_ + size)) return nullptr;
    char* block = bump_;
    VORN_UNPOISON(block, size);
    bump_ += size;
    if (bump_ > high_) high_ = bump_;
    return block;
  }

  void* outside(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) {
      std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", n);
      std::abort();
    }
    outside_.insert(p);
    return p;
  }

  char* mapping_ = nullptr;
  char* base_ = nullptr;
  char* bump_ = nullptr;
  char* high_ = nullptr;
  char* committed_ = nullptr;
  bool failed_ = false;
  FreeBlock* free_[kClasses] = {};
  std::vector<std::pair<char*, size_t>> large_free_;
  std::unordered_set<void*> outside_;
};

thread_local Arena t_arena;
// The active arena of this thread, or null: read on every allocation of the runtime.
thread_local Arena* t_active = nullptr;

[[noreturn]] void out_of_memory(size_t n) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", n);
  std::abort();
}

void* arena_malloc(size_t n) {
  if (Arena* a = t_active) return a->alloc(n);
  void* p = std::malloc(n);
  if (n > 0 && !p) out_of_memory(n);
  return p;
}

void* arena_calloc(size_t count, size_t n) {
  if (Arena* a = t_active) {
    const size_t total = count * n;
    if (n != 0 && total / n != count) out_of_memory(SIZE_MAX);
    void* p = a->alloc(total);
    std::memset(p, 0, total);
    return p;
  }
  void* p = std::calloc(count, n);
  if (count > 0 && n > 0 && !p) out_of_memory(count * n);
  return p;
}

void* arena_realloc(void* p, size_t n) {
  Arena* a = t_active;
  if (!p) return arena_malloc(n);
  if (t_arena.owns(p)) return t_arena.resize(p, n);
  if (a && a->owns_outside(p)) {
    a->forget_outside(p);
    void* grown = std::realloc(p, n ? n : 1);
    if (!grown) out_of_memory(n);
    a->track_outside(grown);
    return grown;
  }
  void* out = std::realloc(p, n);
  if (n > 0 && !out) out_of_memory(n);
  return out;
}

void arena_free(void* p) {
  if (!p) return;
  if (t_arena.owns(p)) {
    t_arena.release_block(p);
    return;
  }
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
}

bool tree_arena_active() { return t_active != nullptr; }

TSParser* tree_arena_parser() {
  if (!t_active) return nullptr;
  if (!t_arena.parser) t_arena.parser = ts_parser_new();
  return t_arena.parser;
}

size_t tree_arena_bytes_in_use() { return t_arena.in_use(); }

}  // namespace vorn::match
