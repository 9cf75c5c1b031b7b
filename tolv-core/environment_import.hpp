#pragma once
// Filling a new interpreter's global scope: the process environment first,
// then the shell's well-known variables (fixed ones and dynamic ones whose
// value is computed on every read).
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

class Interpreter;

// Copies "NAME=value" entries in as exported strings. "BASH_FUNC_<name>%%"
// entries are exported functions: their text is kept in
// `Interpreter::imported_functions` for the execution core to parse. OLDPWD
// is never imported. Entries that are not valid UTF-8 are imported with the
// invalid sequences replaced by U+FFFD; an entry without '=' is skipped.
Status import_environment(Interpreter& interp, const std::vector<std::string>& entries);
// The same over the host process's environment.
Status import_process_environment(Interpreter& interp);

// The function name an environment entry name carries, when it is one.
std::optional<std::string_view> exported_function_name(std::string_view env_name);

struct WellKnownOptions {
  std::optional<std::string> version_text;  // TOLV_VERSION
};

Status initialize_well_known_variables(Interpreter& interp, const WellKnownOptions& opts = {});

// DIRSTACK edits the directory stack: element k (k >= 1) is the k-th newest
// entry. Element 0 (the working directory) and elements past the end change
// nothing; a negative index counts back from the end.
bool is_directory_stack_variable(const ShellVariable& var, std::string_view name);
// After the posix option changed: POSIXLY_CORRECT is "y" while it is on and
// unset when it is turned off (assigning or unsetting the variable turns
// the option itself, in the variable environment).
void sync_posix_variable(Interpreter& interp);
void assign_directory_stack_element(Interpreter& interp, int64_t index, std::string_view text, bool append);

// The shared setter of every dynamic variable: assignments are ignored.
void ignore_assignment_setter(Interpreter&, std::string_view);
// PIPESTATUS comes back, global and live, after the script unset or assigned it.
void reinstate_pipestatus(Interpreter& interp);

// The per-thread random source behind RANDOM and SRANDOM, seeded from the
// operating system; shared by every interpreter on the thread.
uint32_t next_random_word();
ShellValue random_getter(InterpreterAccess* access);
ShellValue srandom_getter(InterpreterAccess* access);

// Seconds since the epoch with six digits of microseconds ("1700000000.250000").
std::string format_epoch_realtime(int64_t nanoseconds);
// SHLVL of a new shell from the inherited text (none: unset).
std::string next_shell_level(std::optional<std::string_view> inherited);

}  // namespace tolv
