#pragma once
// The read-only view of an interpreter that dynamic variables' getters get.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tolv-core/interpreter.hpp"

namespace tolv {

class InterpreterAccess {
 public:
  explicit InterpreterAccess(const Interpreter& interp) : interp_(interp) {}

  const Interpreter& interpreter() const { return interp_; }
  const ShellOptionFlags& options() const { return interp_.options; }

  // $0: the source of the innermost frame running a script as the main
  // program, else the shell name; none when neither exists.
  std::optional<std::string> dollar_zero() const;
  // The current line of `frame_index` (0 = outermost) as LINENO reports it.
  uint32_t frame_line(size_t frame_index) const;
  uint32_t current_line() const;
  // The line of the running command of a text run with no frame (a session's command text).
  uint32_t current_line_at_top() const;

 private:
  const Interpreter& interp_;
};

}  // namespace tolv
