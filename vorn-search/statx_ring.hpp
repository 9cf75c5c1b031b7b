#pragma once
// Metadata of many names beside one open directory for a few system calls:
// statx requests queued on a kernel submission ring and reaped together. A
// walker thread makes one for its share of a walk and drops it when done; no
// other thread may use it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn::search {

class StatxRing {
 public:
  // A ring of room for `capacity` requests (rounded up by the kernel); null
  // when none can be had (no kernel support, refused by policy or limits, or
  // switched off with VORN_WALK_RING=0, read once): stat names one by one.
  static std::unique_ptr<StatxRing> make(unsigned capacity);
  ~StatxRing();
  StatxRing(const StatxRing&) = delete;
  StatxRing& operator=(const StatxRing&) = delete;

  // Requests a batch holds at most.
  size_t capacity() const { return capacity_; }

  struct Request {
    const char* name;  // NUL-terminated, beside `dir_fd`; must stay valid until run() returns
    int flags;         // AT_* flags of statx
  };
  // statx of each request beside `dir_fd` asking for `mask`, at most
  // capacity() of them. True when all were answered: result(i) and error(i)
  // then hold answer i until the next run. False when the ring failed: no
  // answer holds and the ring takes no more work (stat one by one).
  bool run(int dir_fd, const Request* requests, size_t n, unsigned mask);
  const struct statx& result(size_t i) const { return results_[i]; }
  // 0, or the errno value of answer i.
  int error(size_t i) const { return errors_[i]; }

 private:
  StatxRing() = default;
  bool submit_all(unsigned n);
  bool reap(size_t n);

  int fd_ = -1;
  size_t capacity_ = 0;
  bool broken_ = false;
  void* sq_map_ = nullptr;
  size_t sq_map_len_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_len_ = 0;
  void* sqe_map_ = nullptr;
  size_t sqe_map_len_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  void* cqes_ = nullptr;
  // Written by the kernel while requests are in flight.
  std::unique_ptr<struct statx[]> results_;
  std::unique_ptr<int[]> errors_;
};

}  // namespace vorn::search
