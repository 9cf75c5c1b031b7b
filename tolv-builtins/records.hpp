#pragma once
// Argument records: one per builtin that parses its words. add_arguments
// declares the record's arguments on a command; from_matches builds the
// record (or names the field that has no value). Both come from one table of
// fields per record (records.cpp), each field tied to its member; the
// builtins that read their words by the shell's rules take their options
// from the same declaration (scan_record_options).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolv-builtins/args.hpp"

namespace tolv::builtins {

// Set to the id of a field without value when from_matches fails.
using MissingField = std::string;

#define TOLV_RECORD_OPS(R)               \
  static void add_arguments(Command& c); \
  static std::optional<R> from_matches(const Matches& m, MissingField& missing);

struct BreakCommand {
  int8_t which_loop = 1;
  TOLV_RECORD_OPS(BreakCommand)
};
struct ContinueCommand {
  int8_t which_loop = 1;
  TOLV_RECORD_OPS(ContinueCommand)
};
struct ReturnCommand {
  std::optional<int32_t> code;
  TOLV_RECORD_OPS(ReturnCommand)
};
struct ExitCommand {
  std::optional<int64_t> code;
  TOLV_RECORD_OPS(ExitCommand)
};
struct LogoutCommand {
  std::optional<int64_t> code;
  TOLV_RECORD_OPS(LogoutCommand)
};
struct DisownCommand {
  bool all_jobs = false, keep_in_table = false, running_jobs_only = false;
  std::vector<std::string> job_specs;
  TOLV_RECORD_OPS(DisownCommand)
};
struct ShiftCommand {
  std::optional<int32_t> n;
  TOLV_RECORD_OPS(ShiftCommand)
};
struct CallerCommand {
  std::optional<uint64_t> expr;
  TOLV_RECORD_OPS(CallerCommand)
};
struct DotCommand {
  std::string script_path;
  std::vector<std::string> script_args;
  TOLV_RECORD_OPS(DotCommand)
};
struct TypeCommand {
  bool all_locations = false, suppress_func_lookup = false, force_path_search = false, show_path_only = false,
       type_only = false;
  std::vector<std::string> names;
  TOLV_RECORD_OPS(TypeCommand)
};
struct EnableCommand {
  bool print_list = false, disable = false, print_reusably = false, special_only = false;
  std::optional<std::string> shared_object_path;
  bool remove_loaded_builtin = false;
  std::vector<std::string> names;
  TOLV_RECORD_OPS(EnableCommand)
};
struct HelpCommand {
  bool short_description = false, man_page_style = false, short_usage = false;
  std::vector<std::string> topic_patterns;
  TOLV_RECORD_OPS(HelpCommand)
};
struct BuiltinCommand {
  TOLV_RECORD_OPS(BuiltinCommand)
};
struct TimesCommand {
  TOLV_RECORD_OPS(TimesCommand)
};
struct UnimplementedCommand {
  std::vector<std::string> args;
  TOLV_RECORD_OPS(UnimplementedCommand)
};
struct ExecCommand {
  std::optional<std::string> name_for_argv0;
  bool empty_environment = false, exec_as_login = false;
  std::vector<std::string> args;
  TOLV_RECORD_OPS(ExecCommand)
};
struct WaitCommand {
  bool wait_for_terminate = false, wait_for_first_or_next = false;
  std::optional<std::string> variable_to_receive_id;
  std::vector<std::string> ids;
  TOLV_RECORD_OPS(WaitCommand)
};
struct JobsCommand {
  bool also_show_pids = false, list_changed_only = false, show_pids_only = false, running_jobs_only = false,
       stopped_jobs_only = false;
  std::vector<std::string> job_specs;
  TOLV_RECORD_OPS(JobsCommand)
};
struct KillCommand {
  std::optional<std::string> signal_name;
  std::optional<uint64_t> signal_number;
  bool list_signals = false;
  std::vector<std::string> args;
  std::vector<std::string> signal_words;  // "-TERM", "-9" (without the "-") as the builtin reads its words
  TOLV_RECORD_OPS(KillCommand)
};
struct SuspendCommand {
  bool force = false;
  TOLV_RECORD_OPS(SuspendCommand)
};

struct CommandCommand {
  bool use_default_path = false, print_description = false, print_verbose_description = false;
  std::vector<std::string> command_and_args;
  TOLV_RECORD_OPS(CommandCommand)
};
struct HashCommand {
  bool remove = false, display_as_usable_input = false, remove_all = false, display_paths = false;
  std::optional<std::string> path_to_use;
  std::vector<std::string> names;
  TOLV_RECORD_OPS(HashCommand)
};
struct FgCommand {
  std::optional<std::string> job_spec;
  TOLV_RECORD_OPS(FgCommand)
};
struct BgCommand {
  std::vector<std::string> job_specs;
  TOLV_RECORD_OPS(BgCommand)
};
struct TrapCommand {
  bool list_signals = false, print_trap_commands = false;
  std::vector<std::string> args;
  TOLV_RECORD_OPS(TrapCommand)
};
struct EvalCommand {
  std::vector<std::string> args;
  TOLV_RECORD_OPS(EvalCommand)
};

struct EchoCommand {
  bool no_trailing_newline = false, interpret_backslash_escapes = false, no_interpret_backslash_escapes = false;
  std::vector<std::string> args;
  TOLV_RECORD_OPS(EchoCommand)
};
struct PrintfCommand {
  std::optional<std::string> output_variable;
  std::vector<std::string> format_and_args;
  TOLV_RECORD_OPS(PrintfCommand)
};

// ulimit's value of one resource option or of its operand.
struct LimitValue {
  enum class Kind : uint8_t { Show, Unlimited, Soft, Hard, Number } kind = Kind::Show;
  uint64_t number = 0;
  bool operator==(const LimitValue&) const = default;
};
// "", "unlimited", "soft", "hard" or an unsigned decimal number.
std::optional<std::string> parse_limit_value(std::string_view text, LimitValue* out);

inline constexpr int kResourceCount = 21;

struct ULimitCommand {
  bool soft = false, hard = false, all = false;
  // One entry per row of the resource table, in table order.
  std::optional<LimitValue> resources[kResourceCount];
  std::optional<LimitValue> limit;
  TOLV_RECORD_OPS(ULimitCommand)
};
struct UmaskCommand {
  bool print_roundtrippable = false, symbolic_output = false;
  std::optional<std::string> mode;
  TOLV_RECORD_OPS(UmaskCommand)
};

#undef TOLV_RECORD_OPS

}  // namespace tolv::builtins
