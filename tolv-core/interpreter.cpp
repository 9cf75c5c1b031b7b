#include "tolv-core/interpreter.hpp"

#include "tolv-core/arithmetic.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tolv {

Interpreter::Interpreter() : open_files(OpenFiles::standard()), umask_value(read_process_umask()) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) working_dir = buf;
  install_arithmetic_evaluator(*this);
}

int64_t epoch_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Interpreter::ArithmeticBinding::ArithmeticBinding(Interpreter* owner)
    : offset_(reinterpret_cast<char*>(this) - reinterpret_cast<char*>(owner)) {
  owner->env.owner = owner;
}

Interpreter::ArithmeticBinding::ArithmeticBinding(const ArithmeticBinding& other) : offset_(other.offset_) {
  rebind();
}

Interpreter::ArithmeticBinding& Interpreter::ArithmeticBinding::operator=(const ArithmeticBinding& other) {
  offset_ = other.offset_;
  rebind();
  return *this;
}

void Interpreter::ArithmeticBinding::rebind() {
  // `arithmetic` and `env` precede this member, so they are already copied.
  auto& owner = *reinterpret_cast<Interpreter*>(reinterpret_cast<char*>(this) - offset_);
  rebind_arithmetic_evaluator(owner);
  owner.env.owner = &owner;
}

std::vector<std::string>& Interpreter::current_positional_parameters() {
  for (auto it = call_stack.rbegin(); it != call_stack.rend(); ++it) {
    if (it->kind == CallFrameKind::Function) return it->args;
    if (it->kind == CallFrameKind::Script && (!it->args.empty() || it->script_kind != ScriptKind::Sourced)) {
      return it->args;
    }
  }
  return positional_parameters;
}

ExecutionParameters Interpreter::default_execution_parameters() const {
  ExecutionParameters p;
  p.same_process_group = !options.monitor;
  return p;
}

mode_t read_process_umask() {
  // /proc reports the mask without the set-and-restore window of umask(2).
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        unsigned v = 0;
        if (std::sscanf(line + 6, "%o", &v) == 1) {
          std::fclose(f);
          return static_cast<mode_t>(v & 0777);
        }
      }
    }
    std::fclose(f);
  }
  return 022;
}

}  // namespace tolv
