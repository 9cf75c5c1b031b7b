#pragma once
// A shell made by Interpreter::create with every builtin, its standard
// output and error captured in files, for tests that run shell text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tolv-builtins/framework.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"

namespace tolv::builtins::testing {

// A file that captures what the shell writes to one descriptor.
class Capture {
 public:
  Capture() {
    char tmpl[] = "/tmp/tolv-exec-test-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
  }
  ~Capture() { ::close(fd_); }
  OpenFile file() const { return OpenFile::file(UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 3))); }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

struct Shell {
  Capture out, err;
  std::unique_ptr<Interpreter> shell;

  explicit Shell(InterpreterCreateOptions o = {}) {
    o.builtins = builtins::default_builtins(true);
    o.skip_environment_import = o.environment ? false : true;
    o.open_files.set(1, out.file());
    o.open_files.set(2, err.file());
    auto created = Interpreter::create(o);
    EXPECT_TRUE(created.ok());
    shell = std::move(*created);
  }
  uint8_t run(const std::string& text) {
    auto params = shell->default_execution_parameters();
    return run_script_text(*shell, text, "test", params);
  }
  uint8_t run_plain(const std::string& text) {
    auto params = shell->default_execution_parameters();
    auto r = run_string(*shell, text, params);
    return r.ok() ? r->exit_code.status() : 255;
  }
  void trap(int n, std::string text) { shell->traps[n] = TrapHandler{std::move(text), "test"}; }
};

}  // namespace tolv::builtins::testing
