/*
 * Compares the address of a local variable with per-thread bounds, looked up on the first query
 * unless note_thread_stack stored them before. Both queries rely on a stack that grows downwards.
 */
#include "base/stack_depth.hpp"

#include <pthread.h>

#include <algorithm>

namespace vorn::base {

namespace {

thread_local uintptr_t t_stack_floor = 0;
thread_local uintptr_t t_stack_top = 0;

// An 8 MiB stack keeps 512 KiB free, a 1 MiB one 256 KiB. The added 1 keeps the floor nonzero,
// since zero means not yet learned.
uintptr_t stack_floor_of(uintptr_t low, size_t size) { return low + std::min<size_t>(size / 4, 512 * 1024) + 1; }

void note_bounds(uintptr_t low, size_t size) {
  t_stack_floor = stack_floor_of(low, size);
  t_stack_top = low + size;
}

void learn_bounds() {
  if (t_stack_floor != 0) return;
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  // After a failed lookup low and size are 0, so the floor becomes 1 and the lookup is not
  // repeated.
  note_bounds(reinterpret_cast<uintptr_t>(low), size);
}

}  // namespace

void note_thread_stack(uintptr_t low, size_t size) { note_bounds(low, size); }

bool stack_nearly_exhausted() {
  learn_bounds();
  char probe;
  return reinterpret_cast<uintptr_t>(&probe) < t_stack_floor;
}

size_t stack_in_use() {
  learn_bounds();
  char probe;
  auto at = reinterpret_cast<uintptr_t>(&probe);
  return at < t_stack_top ? t_stack_top - at : 0;
}

}  // namespace vorn::base
