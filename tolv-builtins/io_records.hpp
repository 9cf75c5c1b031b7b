#pragma once
// The argument records of read, mapfile, cd, pwd, the directory stack,
// history and fc: the options their help shows. The builtins read their
// words the way bash's own builtins do (grouped letters, "+N"/"-N" stack
// positions, counts that begin with "-").
#include <optional>
#include <string>
#include <vector>

#include "tolv-builtins/framework.hpp"

namespace tolv::builtins {

struct ReadCommand {
  static void add_arguments(Command& c);
};
struct MapFileCommand {
  static void add_arguments(Command& c);
};
struct CdCommand {
  static void add_arguments(Command& c);
};
struct PwdCommand {
  static void add_arguments(Command& c);
};
struct DirsCommand {
  static void add_arguments(Command& c);
};
struct PushdCommand {
  static void add_arguments(Command& c);
};
struct PopdCommand {
  static void add_arguments(Command& c);
};
struct HistoryCommand {
  static void add_arguments(Command& c);
};
struct FcCommand {
  static void add_arguments(Command& c);
};

// "--help" as the first word (after the name): the builtin's help on
// standard error and status 2, as every builtin answers it.
template <class R>
std::optional<ExecutionResult> answer_help_request(ExecutionContext& ctx, const std::vector<std::string>& words) {
  if (words.size() < 2 || words[1] != "--help") return std::nullopt;
  auto text = render_builtin_content<R>(ctx.command_name, HelpContentKind::FullHelp, {});
  OpenFile err = ctx.stderr_();
  if (text.ok()) (void)err.write_all(*text);
  return ExecutionResult{{}, ExitCode::invalid_usage()};
}

}  // namespace tolv::builtins
