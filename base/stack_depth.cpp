#include "base/stack_depth.hpp"

#include <pthread.h>

#include <algorithm>

namespace vorn::base {

namespace {

thread_local uintptr_t t_stack_floor = 0;

uintptr_t stack_floor_of(uintptr_t low, size_t size) { return low + std::min<size_t>(size / 4, 512 * 1024) + 1; }

}  // namespace

void note_thread_stack(uintptr_t low, size_t size) { t_stack_floor = stack_floor_of(low, size); }

bool stack_nearly_exhausted() {
  if (t_stack_floor == 0) {
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
    }
    t_stack_floor = stack_floor_of(reinterpret_cast<uintptr_t>(low), size);
  }
  char probe;
  return reinterpret_cast<uintptr_t>(&probe) < t_stack_floor;
}

}  // namespace vorn::base
