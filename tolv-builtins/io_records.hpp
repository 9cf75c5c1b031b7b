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

// Each record's members mirror its options (one table of fields per
// record, io_records.cpp). read, mapfile, cd, pwd, history and fc take their
// option letters from these definitions (parse_record_options); the
// directory stack's builtins read theirs through the same definitions.
#define TOLV_IO_RECORD_OPS(R)            \
  static void add_arguments(Command& c); \
  static std::optional<R> from_matches(const Matches& m, MissingField& missing);

struct ReadCommand {
  std::optional<std::string> array_variable, delimiter;
  bool use_readline = false;
  std::optional<std::string> initial_text, return_after_n_chars, return_after_n_chars_no_delimiter, prompt;
  bool raw_mode = false, silent = false;
  std::optional<std::string> timeout_in_seconds, fd;
  std::vector<std::string> variable_names;
  TOLV_IO_RECORD_OPS(ReadCommand)
};
struct MapFileCommand {
  std::optional<std::string> delimiter, max_count, origin, skip_count;
  bool remove_delimiter = false;
  std::optional<std::string> fd, callback, callback_group_size, array_var_name;
  TOLV_IO_RECORD_OPS(MapFileCommand)
};
struct CdCommand {
  bool force_follow_symlinks = false, use_physical_dir = false, exit_on_failed_cwd_resolution = false;
  std::optional<std::string> target_dir;
  TOLV_IO_RECORD_OPS(CdCommand)
};
struct PwdCommand {
  bool physical = false, allow_symlinks = false;
  TOLV_IO_RECORD_OPS(PwdCommand)
};
struct DirsCommand {
  bool clear = false, tilde_long = false, print_one_per_line = false, print_one_per_line_with_index = false;
  std::vector<std::string> positions;  // "+N" and "-N", in the order given
  TOLV_IO_RECORD_OPS(DirsCommand)
};
struct PushdCommand {
  bool no_directory_change = false;
  std::vector<std::string> positions;
  std::string dir;
  TOLV_IO_RECORD_OPS(PushdCommand)
};
struct PopdCommand {
  bool no_directory_change = false;
  std::vector<std::string> positions;
  TOLV_IO_RECORD_OPS(PopdCommand)
};
struct HistoryCommand {
  bool clear_history = false;
  std::optional<std::string> delete_offset;
  // The file is an operand (HISTFILE without one); -p and -s take every operand.
  bool append_session_to_file = false, append_rest_of_file_to_session = false, append_file_to_session = false,
       write_session_to_file = false, expand_args = false, append_args_to_session = false;
  std::vector<std::string> args;
  TOLV_IO_RECORD_OPS(HistoryCommand)
};
struct FcCommand {
  bool list = false, no_line_numbers = false, reverse = false, substitute = false;
  std::optional<std::string> editor, first, last;
  TOLV_IO_RECORD_OPS(FcCommand)
};

#undef TOLV_IO_RECORD_OPS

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
