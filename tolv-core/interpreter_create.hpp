#pragma once
// What a new interpreter is made from: options, the starting directory and
// streams, the builtin table and extra variables.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolv-core/builtin_api.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

struct InterpreterCreateOptions {
  std::optional<size_t> max_function_call_depth;
  std::vector<std::string> set_options_on;
  std::vector<std::string> set_options_off;
  std::vector<std::string> shopt_options_on;
  std::vector<std::string> shopt_options_off;
  std::optional<std::string> working_dir;
  std::optional<std::string> shell_name;
  std::optional<std::vector<std::string>> positional_parameters;
  std::optional<std::string> product_text;
  std::optional<std::string> version_text;
  BuiltinTable builtins;
  std::map<std::string, ShellVariable> extra_variables;
  // Merged over descriptors 0, 1 and 2, which are /dev/null unless given
  // here: a new interpreter never touches the host's own streams on its own.
  OpenFiles open_files;
  // The process environment to import; absent: the host process's.
  std::optional<std::vector<std::string>> environment;
  // Signals the process ignored on entry (bit n for signal n); a host
  // that is not a shell's own process leaves this empty.
  uint64_t signals_ignored_on_entry = 0;
  // The process's file-creation mask, when the caller already knows it (a
  // shell's own process, before it starts threads); otherwise it is read.
  std::optional<mode_t> umask;
  bool noclobber = false;
  bool noexec = false;
  bool onecmd = false;
  bool interactive = false;
  bool login_shell = false;
  bool line_editing_off = false;
  bool skip_environment_import = false;
  bool no_default_variables = false;
  bool terminal_session_leader = false;
  bool posix = false;
  bool xtrace = false;
  bool commands_from_stdin = false;
  bool sh_emulation = false;
  bool nounset = false;
  bool errexit = false;
  bool noglob = false;
  bool verbose = false;
  bool commands_from_string = false;
};

}  // namespace tolv
