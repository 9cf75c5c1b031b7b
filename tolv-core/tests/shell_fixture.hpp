#pragma once
// Helpers shared by the tests of the interpreter's system-facing state: a
// throwaway directory tree, a way to ask /bin/bash the same question, and a
// thread with the interpreter's stack.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/testing/bash.hpp"
#include "base/testing/temp_tree.hpp"
#include "tolv-core/execution_internal.hpp"

namespace tolv::testing {

using vorn::base::testing::bash_output;
using vorn::base::testing::read_file;
using vorn::base::testing::TempTree;

// Runs `body` on a thread with the stack the interpreter's own threads get, so
// a deep-recursion test checks the engine's limit and not the test runner's
// stack (sanitizer builds have frames several times larger).
template <class F>
void on_shell_stack(F body) {
  ShellThread thread(std::move(body));
  thread.join();
}

}  // namespace tolv::testing
