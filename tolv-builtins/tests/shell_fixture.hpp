#pragma once
// A shell made by Interpreter::create with every builtin, its standard
// output and error captured in files, for tests that run shell text; and one
// builtin called directly, for tests of a builtin alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolv-builtins/framework.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"

namespace tolv::builtins::testing {

// A file that captures what the shell writes to one descriptor.
class Capture {
 public:
  Capture() {
    char tmpl[] = "/tmp/tolv-exec-test-XXXXXX";
    fd_.reset(::mkstemp(tmpl));
    ::unlink(tmpl);
  }
  int fd() const { return fd_.get(); }
  OpenFile file() const { return OpenFile::file(UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3))); }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_.get(), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

// What one builtin did when called directly.
struct BuiltinCall {
  ExecutionResult result;       // what it returned (left default when it failed)
  std::optional<Error> error;   // set when it failed with an error
  std::string out, err;
  // The status the shell takes from it: the result's, or the one its error maps to.
  uint8_t status() const { return error ? exit_status_for_error(*error).status() : result.exit_code.status(); }
};

// Calls the builtin `words[0]` of `shell`'s table with `words` as its arguments.
inline BuiltinCall call_builtin(Interpreter& shell, const std::vector<std::string>& words) {
  Capture out, err;
  ExecutionParameters params;
  params.open_files.set(1, out.file());
  params.open_files.set(2, err.file());
  ExecutionContext ctx{shell, params, words[0]};
  auto r = invoke_builtin(shell.builtins.at(words[0]), ctx, ArgumentList(words.begin(), words.end()));
  BuiltinCall call;
  if (r.ok()) call.result = *r;
  else call.error = r.error();
  call.out = out.text();
  call.err = err.text();
  return call;
}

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
