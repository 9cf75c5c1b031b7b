#pragma once
// The memory a command's output is captured into for the minimizer.
//
// Fresh pages are dear: on a virtual machine the first write to a page can
// cost a hundred times what copying the page does. A capture therefore takes
// its memory from a small pool of mappings that earlier captures filled and
// gave back, whose pages are still in place, and it grows by moving its
// mapping (mremap) rather than by copying. The pool is bounded: a few
// mappings and kPoolBytes of filled pages in all, a mapping cut back to
// kKeepBytes when it comes back, nothing kept while the machine is short of
// free memory. A mapping idle for kHotFor is left to the kernel to take back
// under memory pressure (its pages then read as zeros), and one idle for
// kIdleFor is unmapped. Large mappings ask for huge pages.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace vorn::shell {

class CaptureBuffer {
 public:
  CaptureBuffer() = default;
  ~CaptureBuffer() { release(); }
  CaptureBuffer(CaptureBuffer&& other) noexcept;
  CaptureBuffer& operator=(CaptureBuffer&& other) noexcept;
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;

  const char* data() const { return base_; }
  size_t size() const { return size_; }
  std::string_view view() const { return base_ ? std::string_view(base_, size_) : std::string_view(); }

  // Room for at least `n` more bytes past the end; false without memory.
  bool make_room(size_t n);
  // Address space for `n` bytes in all, so that the text does not move while it grows to
  // that size (pages still come as they are written); false when it cannot be had.
  bool reserve(size_t n);
  char* end() { return base_ + size_; }
  size_t room() const { return mapped_ - size_; }
  // The address space the buffer has taken.
  size_t mapped() const { return mapped_; }
  // The `n` bytes written at end() join the text.
  void extend(size_t n);
  // False without memory (the text is then unchanged).
  bool append(std::string_view text);
  // Replaces the text; false without memory (the buffer is then empty).
  bool assign(std::string_view text);
  // Gives the memory back to the pool; the buffer is empty after.
  void release();
  // Whether the writer found the text all ASCII (false: not known).
  bool known_ascii() const { return known_ascii_; }
  void set_known_ascii(bool ascii) { known_ascii_ = ascii; }

 private:
  void take_pooled_mapping();
  bool grow_mapping(size_t need);
  void populate_for(size_t end);

  char* base_ = nullptr;
  size_t mapped_ = 0;
  size_t size_ = 0;
  size_t filled_ = 0;  // bytes in place (written or asked for) since the mapping was made
  bool known_ascii_ = false;
};

inline constexpr size_t kCapturePoolMappings = 8;
inline constexpr size_t kCapturePoolBytes = size_t{128} << 20;
inline constexpr size_t kCaptureKeepBytes = size_t{32} << 20;
inline constexpr std::chrono::seconds kCaptureHotFor{5};
inline constexpr std::chrono::seconds kCaptureIdleFor{30};

// What the pool holds now: its mappings and their filled bytes.
struct CapturePoolStats {
  size_t mappings = 0;
  size_t filled = 0;
};
CapturePoolStats capture_pool_stats();
// Unmaps every mapping the pool holds.
void clear_capture_pool();
// Has a mapping of `mapped` bytes with `bytes` in place (up to kCaptureKeepBytes) made ready
// for a later capture in the background, unless the pool holds one already or is full: a
// capture handed on keeps its memory until its holder lets go of it, and a capture on fresh
// pages pays for each of them while it reads. Small captures need none.
void warm_capture_pool(size_t mapped, size_t bytes);

}  // namespace vorn::shell
