#pragma once
// How close the calling thread is to the end of its stack, for readers and
// evaluators that recurse on nested input: they stop with an error of their
// own while a quarter of the stack (at most 512 KiB) is still free for the
// code that reports it.
#include <cstddef>
#include <cstdint>

namespace vorn::base {

bool stack_nearly_exhausted();

// Bytes of the calling thread's stack in use below its top.
size_t stack_in_use();

// Records the calling thread's stack bounds when its starter already knows
// them, saving the system call the first check would make.
void note_thread_stack(uintptr_t low, size_t size);

}  // namespace vorn::base
