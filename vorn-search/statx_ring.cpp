#include "vorn-search/statx_ring.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vorn-search/fs_scan.hpp"

namespace vorn::search {
namespace {

// Set once a ring could not be made: later walks do not try again.
std::atomic<bool> g_unavailable{false};

bool switched_on() {
  static std::once_flag once;
  static bool on = true;
  std::call_once(once, [] { on = env_u64_setting("VORN_WALK_RING", 1) != 0; });
  return on;
}

int ring_setup(unsigned entries, struct io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

int ring_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0));
}

unsigned load_acquire(unsigned* p) { return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire); }
void store_release(unsigned* p, unsigned v) { std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release); }

void* map_ring(int fd, size_t len, off_t offset) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::unique_ptr<StatxRing> StatxRing::make(unsigned capacity) {
  if (!switched_on() || g_unavailable.load(std::memory_order_relaxed)) return nullptr;
  // Only the thread that makes a ring uses it, and it waits for whole
  // batches: the kernel then runs the completions' work when that thread
  // waits, and wakes it once per batch rather than once per answer. Kernels
  // without these modes get a plain ring.
  struct io_uring_params p;
  std::memset(&p, 0, sizeof p);
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int fd = ring_setup(capacity, &p);
  if (fd < 0 && errno == EINVAL) {
    std::memset(&p, 0, sizeof p);
    fd = ring_setup(capacity, &p);
  }
  if (fd < 0) {
    // No kernel support, a seccomp filter or a sysctl: the same for every
    // later walk. Short of memory (or of locked memory, where rings count
    // toward it), a later walk may get one.
    if (errno != ENOMEM && errno != EMFILE && errno != ENFILE) g_unavailable.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  std::unique_ptr<StatxRing> r(new StatxRing);
  r->fd_ = fd;
  r->sq_map_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  r->cq_map_len_ = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) r->sq_map_len_ = r->cq_map_len_ = std::max(r->sq_map_len_, r->cq_map_len_);
  r->sq_map_ = map_ring(fd, r->sq_map_len_, IORING_OFF_SQ_RING);
  if (!r->sq_map_) return nullptr;
  if (single) {
    r->cq_map_ = r->sq_map_;
  } else {
    r->cq_map_ = map_ring(fd, r->cq_map_len_, IORING_OFF_CQ_RING);
    if (!r->cq_map_) return nullptr;
  }
  r->sqe_map_len_ = p.sq_entries * sizeof(struct io_uring_sqe);
  r->sqe_map_ = map_ring(fd, r->sqe_map_len_, IORING_OFF_SQES);
  if (!r->sqe_map_) return nullptr;
  auto* sq = static_cast<char*>(r->sq_map_);
  auto* cq = static_cast<char*>(r->cq_map_);
  r->sq_head_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
  r->sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  r->sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  r->sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  r->cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  r->cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  r->cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  r->cqes_ = cq + p.cq_off.cqes;
  // Every request of a batch has a completion slot: the queue never overflows.
  r->capacity_ = std::min(p.sq_entries, p.cq_entries);
  r->results_ = std::make_unique_for_overwrite<struct statx[]>(r->capacity_);
  r->errors_ = std::make_unique_for_overwrite<int[]>(r->capacity_);
  return r;
}

StatxRing::~StatxRing() {
  if (sqe_map_) ::munmap(sqe_map_, sqe_map_len_);
  if (cq_map_ && cq_map_ != sq_map_) ::munmap(cq_map_, cq_map_len_);
  if (sq_map_) ::munmap(sq_map_, sq_map_len_);
  if (fd_ >= 0) ::close(fd_);
}

bool StatxRing::run(int dir_fd, const Request* requests, size_t n, unsigned mask) {
  if (broken_) return false;
  n = std::min(n, capacity_);
  if (n == 0) return true;
  auto* sqes = static_cast<struct io_uring_sqe*>(sqe_map_);
  const unsigned tail = *sq_tail_;
  for (size_t i = 0; i < n; ++i) {
    const unsigned slot = (tail + static_cast<unsigned>(i)) & sq_mask_;
    struct io_uring_sqe* s = &sqes[slot];
    std::memset(s, 0, sizeof *s);
    s->opcode = IORING_OP_STATX;
    s->fd = dir_fd;
    s->addr = reinterpret_cast<uintptr_t>(requests[i].name);
    s->len = mask;
    s->off = reinterpret_cast<uintptr_t>(&results_[i]);
    s->statx_flags = static_cast<uint32_t>(requests[i].flags);
    s->user_data = i;
    sq_array_[slot] = slot;
  }
  store_release(sq_tail_, tail + static_cast<unsigned>(n));
  // Submitted and waited for in one call where the kernel takes all of them.
  unsigned submitted = 0;
  int got = ring_enter(fd_, static_cast<unsigned>(n), static_cast<unsigned>(n), IORING_ENTER_GETEVENTS);
  if (got > 0) submitted = static_cast<unsigned>(got);
  while (submitted < n) {
    got = ring_enter(fd_, static_cast<unsigned>(n) - submitted, 0, 0);
    if (got > 0) {
      submitted += static_cast<unsigned>(got);
    } else if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
      break;
    }
  }
  bool ok = submitted == n;
  if (!ok) broken_ = true;  // requests left in the queue are never answered
  // Every request taken is waited for: the kernel writes its answer here.
  if (!reap(submitted)) return false;
  if (!ok) return false;
  // A kernel whose ring has no statx answers each request EINVAL.
  bool all_invalid = true;
  for (size_t i = 0; i < n && all_invalid; ++i) all_invalid = errors_[i] == EINVAL;
  if (all_invalid) {
    broken_ = true;
    return false;
  }
  return true;
}

bool StatxRing::reap(size_t n) {
  auto* cqes = static_cast<struct io_uring_cqe*>(cqes_);
  size_t seen = 0;
  while (seen < n) {
    unsigned head = *cq_head_;
    const unsigned tail = load_acquire(cq_tail_);
    if (head == tail) {
      int got = ring_enter(fd_, 0, static_cast<unsigned>(n - seen), IORING_ENTER_GETEVENTS);
      if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
        // Answers may still come into these buffers: they are never freed.
        broken_ = true;
        (void)results_.release();
        return false;
      }
      continue;
    }
    for (; head != tail; ++head) {
      const struct io_uring_cqe& c = cqes[head & cq_mask_];
      if (c.user_data < capacity_) errors_[c.user_data] = c.res < 0 ? -c.res : 0;
      ++seen;
    }
    store_release(cq_head_, head);
  }
  return true;
}

}  // namespace vorn::search
