#pragma once
// Helpers shared by the tests of the interpreter's system-facing state: a
// throwaway directory tree, a way to ask /bin/bash the same question, and a
// thread with the interpreter's stack.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "tolv-core/execution_internal.hpp"

namespace tolv::testing {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/tolv-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~TempTree() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void dir(const std::string& rel) const { ::mkdir(path(rel).c_str(), 0755); }
  void file(const std::string& rel, mode_t mode) const {
    std::string p = path(rel);
    if (FILE* f = std::fopen(p.c_str(), "w")) {
      std::fputs("#!/bin/sh\n", f);
      std::fclose(f);
    }
    ::chmod(p.c_str(), mode);
  }

 private:
  std::string root_;
};

// A whole file's bytes ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a script under /bin/bash and returns its standard output, with the
// trailing newline removed.
inline std::string bash_output(const std::string& script) {
  std::string quoted = "'";
  for (char c : script) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  std::string out;
  if (FILE* p = ::popen(("/bin/bash -c " + quoted).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs `body` on a thread with the stack the interpreter's own threads get, so
// a deep-recursion test checks the engine's limit and not the test runner's
// stack (sanitizer builds have frames several times larger).
template <class F>
void on_shell_stack(F body) {
  ShellThread thread(std::move(body));
  thread.join();
}

}  // namespace tolv::testing
