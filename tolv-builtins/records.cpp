#include "tolv-builtins/records.hpp"


#include "tolv-builtins/resources.hpp"

namespace tolv::builtins {

namespace {

// Default texts made once per process.
const std::string& default_one_i8() {
  static const std::string text = std::to_string(static_cast<int>(int8_t{1}));
  return text;
}
const std::string& default_continue_one_i8() {
  static const std::string text = std::to_string(static_cast<int>(int8_t{1}));
  return text;
}

ValueCheck i8_check() { return signed_range(INT8_MIN, INT8_MAX); }
ValueCheck i32_check() { return signed_range(INT32_MIN, INT32_MAX); }
ValueCheck i64_check() { return signed_range(INT64_MIN, INT64_MAX); }

int64_t as_signed(const std::string& t) {
  int64_t v = 0;
  parse_signed(t, INT64_MIN, INT64_MAX, &v);
  return v;
}
uint64_t as_unsigned(const std::string& t) {
  uint64_t v = 0;
  parse_unsigned(t, &v);
  return v;
}

}  // namespace

void BreakCommand::add_arguments(Command& c) {
  c.about = "Breaks out of a control-flow loop";
  c.arg(Arg::positional_one("which_loop", "WHICH_LOOP", "If specified, indicates which nested loop to break out of")
            .with_check(i8_check())
            .with_default(default_one_i8()));
}
std::optional<BreakCommand> BreakCommand::from_matches(const Matches& m, MissingField& missing) {
  auto v = m.one("which_loop");
  if (!v) {
    missing = "which_loop";
    return std::nullopt;
  }
  return BreakCommand{static_cast<int8_t>(as_signed(*v))};
}

void ContinueCommand::add_arguments(Command& c) {
  c.about = "Continue to the next iteration of a control-flow loop";
  c.arg(Arg::positional_one("which_loop", "WHICH_LOOP",
                            "If specified, indicates which nested loop to continue to the next iteration of")
            .with_check(i8_check())
            .with_default(default_continue_one_i8()));
}
std::optional<ContinueCommand> ContinueCommand::from_matches(const Matches& m, MissingField& missing) {
  auto v = m.one("which_loop");
  if (!v) {
    missing = "which_loop";
    return std::nullopt;
  }
  return ContinueCommand{static_cast<int8_t>(as_signed(*v))};
}

void ReturnCommand::add_arguments(Command& c) {
  c.about = "Return from the current function";
  // bash takes a negative status (return -1 gives 255).
  c.arg(Arg::positional_one("code", "CODE", "The exit code to return").with_check(i32_check()).negative_numbers());
}
std::optional<ReturnCommand> ReturnCommand::from_matches(const Matches& m, MissingField&) {
  ReturnCommand r;
  if (auto v = m.one("code")) r.code = static_cast<int32_t>(as_signed(*v));
  return r;
}

void ExitCommand::add_arguments(Command& c) {
  c.about = "Exit the shell";
  c.arg(Arg::positional_one("code", "CODE", "The exit code to return").with_check(i64_check()).hyphen_values());
}
std::optional<ExitCommand> ExitCommand::from_matches(const Matches& m, MissingField&) {
  ExitCommand r;
  if (auto v = m.one("code")) r.code = as_signed(*v);
  return r;
}

void LogoutCommand::add_arguments(Command& c) {
  c.about = "Exit a login shell";
  c.arg(Arg::positional_one("code", "CODE", "The exit code to return").with_check(i64_check()).hyphen_values());
}
std::optional<LogoutCommand> LogoutCommand::from_matches(const Matches& m, MissingField&) {
  LogoutCommand r;
  if (auto v = m.one("code")) r.code = as_signed(*v);
  return r;
}

void DisownCommand::add_arguments(Command& c) {
  c.about = "Remove jobs from the current shell";
  c.arg(Arg::flag("all_jobs", U'a', "Remove all jobs when no job spec is given"));
  c.arg(Arg::flag("keep_in_table", U'h', "Keep the jobs in the table; a hangup is never passed on to them"));
  c.arg(Arg::flag("running_jobs_only", U'r', "Remove only running jobs"));
  c.arg(Arg::positional_list("job_specs", "JOB_SPECS", "Job specs or process IDs of the jobs to remove"));
}
std::optional<DisownCommand> DisownCommand::from_matches(const Matches& m, MissingField&) {
  DisownCommand r;
  r.all_jobs = m.flag("all_jobs");
  r.keep_in_table = m.flag("keep_in_table");
  r.running_jobs_only = m.flag("running_jobs_only");
  r.job_specs = m.many("job_specs");
  return r;
}

void ShiftCommand::add_arguments(Command& c) {
  c.about = "Shift positional arguments";
  c.arg(Arg::positional_one("n", "N", "Number of positions to shift the arguments by (defaults to 1)")
            .with_check(i32_check()));
}
std::optional<ShiftCommand> ShiftCommand::from_matches(const Matches& m, MissingField&) {
  ShiftCommand r;
  if (auto v = m.one("n")) r.n = static_cast<int32_t>(as_signed(*v));
  return r;
}

void CallerCommand::add_arguments(Command& c) {
  c.about = "Return the context of the current subroutine call";
  c.arg(Arg::positional_one("expr", "EXPR", "The number of call frames to go back").with_check(unsigned_word()));
}
std::optional<CallerCommand> CallerCommand::from_matches(const Matches& m, MissingField&) {
  CallerCommand r;
  if (auto v = m.one("expr")) r.expr = as_unsigned(*v);
  return r;
}

void DotCommand::add_arguments(Command& c) {
  c.about = "Evaluate the provided script in the current shell environment";
  c.arg(Arg::positional_one("script_path", "SCRIPT_PATH", "Path to the script to evaluate").make_required());
  c.arg(Arg::positional_list("script_args", "SCRIPT_ARGS",
                             "Any arguments to be passed as positional parameters to the script")
            .hyphen_values()
            .make_trailing());
}
std::optional<DotCommand> DotCommand::from_matches(const Matches& m, MissingField& missing) {
  auto p = m.one("script_path");
  if (!p) {
    missing = "script_path";
    return std::nullopt;
  }
  return DotCommand{*p, m.many("script_args")};
}

void TypeCommand::add_arguments(Command& c) {
  c.about = "Inspect the type of a named shell item";
  c.arg(Arg::flag("all_locations", U'a', "Display all locations of the specified name, not just the first"));
  c.arg(Arg::flag("suppress_func_lookup", U'f', "Don't consider functions when resolving the name"));
  c.arg(Arg::flag("force_path_search", U'P',
                  "Force searching by file path, even if the name is an alias, built-in command, or shell function"));
  c.arg(Arg::flag("show_path_only", U'p', "Show file path only"));
  c.arg(Arg::flag("type_only", U't', "Only display the type of the specified name"));
  c.arg(Arg::positional_list("names", "NAMES", "Names to search for"));
}
std::optional<TypeCommand> TypeCommand::from_matches(const Matches& m, MissingField&) {
  TypeCommand r;
  r.all_locations = m.flag("all_locations");
  r.suppress_func_lookup = m.flag("suppress_func_lookup");
  r.force_path_search = m.flag("force_path_search");
  r.show_path_only = m.flag("show_path_only");
  r.type_only = m.flag("type_only");
  r.names = m.many("names");
  return r;
}

void EnableCommand::add_arguments(Command& c) {
  c.about = "Enable, disable, or display built-in commands";
  c.arg(Arg::flag("print_list", U'a', "Print a list of built-in commands"));
  c.arg(Arg::flag("disable", U'n', "Disables the specified built-in commands"));
  c.arg(Arg::flag("print_reusably", U'p', "Print a list of built-in commands with reusable output"));
  c.arg(Arg::flag("special_only", U's', "Only operate on special built-in commands"));
  c.arg(Arg::option("shared_object_path", U'f', "PATH",
                    "Path to a shared object from which built-in commands will be loaded"));
  c.arg(Arg::flag("remove_loaded_builtin", U'd', "Remove the built-in commands loaded from the indicated object path"));
  c.arg(Arg::positional_list("names", "NAMES", "Names of built-in commands to operate on"));
}
std::optional<EnableCommand> EnableCommand::from_matches(const Matches& m, MissingField&) {
  EnableCommand r;
  r.print_list = m.flag("print_list");
  r.disable = m.flag("disable");
  r.print_reusably = m.flag("print_reusably");
  r.special_only = m.flag("special_only");
  r.shared_object_path = m.one("shared_object_path");
  r.remove_loaded_builtin = m.flag("remove_loaded_builtin");
  r.names = m.many("names");
  return r;
}

void HelpCommand::add_arguments(Command& c) {
  c.about = "Display command help";
  c.arg(Arg::flag("short_description", U'd', "Display a short description for the commands"));
  c.arg(Arg::flag("man_page_style", U'm', "Display a man-style page of documentation for the commands"));
  c.arg(Arg::flag("short_usage", U's', "Display a short usage summary for the commands"));
  c.arg(Arg::positional_list("topic_patterns", "TOPIC_PATTERNS", "Patterns of topics to display help for"));
}
std::optional<HelpCommand> HelpCommand::from_matches(const Matches& m, MissingField&) {
  HelpCommand r;
  r.short_description = m.flag("short_description");
  r.man_page_style = m.flag("man_page_style");
  r.short_usage = m.flag("short_usage");
  r.topic_patterns = m.many("topic_patterns");
  return r;
}

void BuiltinCommand::add_arguments(Command& c) {
  c.about = "Directly invokes a built-in, without going through typical search order";
}
std::optional<BuiltinCommand> BuiltinCommand::from_matches(const Matches&, MissingField&) { return BuiltinCommand{}; }

void TimesCommand::add_arguments(Command& c) { c.about = "Report on usage time"; }
std::optional<TimesCommand> TimesCommand::from_matches(const Matches&, MissingField&) { return TimesCommand{}; }

void UnimplementedCommand::add_arguments(Command& c) {
  c.about = "(UNIMPLEMENTED COMMAND)";
  c.arg(Arg::positional_list("args", "ARGS", "").hyphen_values());
}
std::optional<UnimplementedCommand> UnimplementedCommand::from_matches(const Matches& m, MissingField&) {
  return UnimplementedCommand{m.many("args")};
}

void ExecCommand::add_arguments(Command& c) {
  c.about = "Exec the provided command";
  c.arg(Arg::option("name_for_argv0", U'a', "NAME", "Pass given name as zeroth argument to command"));
  c.arg(Arg::flag("empty_environment", U'c', "Exec command with an empty environment"));
  c.arg(Arg::flag("exec_as_login", U'l', "Exec command as a login shell"));
  c.arg(Arg::positional_list("args", "ARGS", "Command and args").hyphen_values().make_trailing());
}
std::optional<ExecCommand> ExecCommand::from_matches(const Matches& m, MissingField&) {
  ExecCommand r;
  r.name_for_argv0 = m.one("name_for_argv0");
  r.empty_environment = m.flag("empty_environment");
  r.exec_as_login = m.flag("exec_as_login");
  r.args = m.many("args");
  return r;
}

void WaitCommand::add_arguments(Command& c) {
  c.about = "Wait for jobs to terminate";
  c.arg(Arg::flag("wait_for_terminate", U'f', "Wait for specified job to terminate (instead of change status)"));
  c.arg(Arg::flag("wait_for_first_or_next", U'n',
                  "Wait for a single job to change status; if jobs are specified, waits for the first to change "
                  "status, and otherwise waits for the next change"));
  c.arg(Arg::option("variable_to_receive_id", U'p', "VAR_NAME",
                    "Name of variable to receive the job ID of the job whose status is indicated"));
  c.arg(Arg::positional_list("ids", "IDS", "Process IDs or job specs to wait for"));
}
std::optional<WaitCommand> WaitCommand::from_matches(const Matches& m, MissingField&) {
  WaitCommand r;
  r.wait_for_terminate = m.flag("wait_for_terminate");
  r.wait_for_first_or_next = m.flag("wait_for_first_or_next");
  r.variable_to_receive_id = m.one("variable_to_receive_id");
  r.ids = m.many("ids");
  return r;
}

void JobsCommand::add_arguments(Command& c) {
  c.about = "Manage jobs";
  c.arg(Arg::flag("also_show_pids", U'l', "Also show process IDs"));
  c.arg(Arg::flag("list_changed_only", U'n', "List only jobs that have changed status since the last notification"));
  c.arg(Arg::flag("show_pids_only", U'p', "Show only process IDs"));
  c.arg(Arg::flag("running_jobs_only", U'r', "Show only running jobs"));
  c.arg(Arg::flag("stopped_jobs_only", U's', "Show only stopped jobs"));
  c.arg(Arg::positional_list("job_specs", "JOB_SPECS", "Job specs to list"));
}
std::optional<JobsCommand> JobsCommand::from_matches(const Matches& m, MissingField&) {
  JobsCommand r;
  r.also_show_pids = m.flag("also_show_pids");
  r.list_changed_only = m.flag("list_changed_only");
  r.show_pids_only = m.flag("show_pids_only");
  r.running_jobs_only = m.flag("running_jobs_only");
  r.stopped_jobs_only = m.flag("stopped_jobs_only");
  r.job_specs = m.many("job_specs");
  return r;
}

void KillCommand::add_arguments(Command& c) {
  c.about = "Signal a job or process";
  c.arg(Arg::option("signal_name", U's', "SIG_NAME", "Name of the signal to send"));
  c.arg(Arg::option("signal_number", U'n', "SIG_NUM", "Number of the signal to send").with_check(unsigned_word()));
  Arg l = Arg::flag("list_signals", U'l', "List known signal names");
  l.hidden_short_aliases.push_back(U'L');
  c.arg(std::move(l));
  c.arg(Arg::positional_list("args", "ARGS", "").hyphen_values());
  // As the builtin reads its words: "-l", "-s NAME", "-n NUM" are whole
  // words, any other hyphen word names a signal ("-9", "-TERM", "-sNAME").
  c.whole_word_options = true;
  Arg word;
  word.id = "signal_word";
  word.hidden = true;
  word.takes_option_words = true;
  c.arg(std::move(word));
}
std::optional<KillCommand> KillCommand::from_matches(const Matches& m, MissingField&) {
  KillCommand r;
  r.signal_name = m.one("signal_name");
  if (auto v = m.one("signal_number")) r.signal_number = as_unsigned(*v);
  r.list_signals = m.flag("list_signals");
  r.args = m.many("args");
  return r;
}

void SuspendCommand::add_arguments(Command& c) {
  c.about = "Suspend the shell";
  c.arg(Arg::flag("force", U'f', "Force suspend login shells"));
}
std::optional<SuspendCommand> SuspendCommand::from_matches(const Matches& m, MissingField&) {
  return SuspendCommand{m.flag("force")};
}

void CommandCommand::add_arguments(Command& c) {
  c.about = "Directly invokes an external command, without going through typical search order";
  c.arg(Arg::flag("use_default_path", U'p', "Use default PATH value"));
  c.arg(Arg::flag("print_description", U'v', "Display a short description of the command"));
  c.arg(Arg::flag("print_verbose_description", U'V', "Display a more verbose description of the command"));
  c.arg(Arg::positional_list("command_and_args", "COMMAND_AND_ARGS", "Command and arguments")
            .hyphen_values()
            .make_trailing());
}
std::optional<CommandCommand> CommandCommand::from_matches(const Matches& m, MissingField&) {
  CommandCommand r;
  r.use_default_path = m.flag("use_default_path");
  r.print_description = m.flag("print_description");
  r.print_verbose_description = m.flag("print_verbose_description");
  r.command_and_args = m.many("command_and_args");
  return r;
}

void HashCommand::add_arguments(Command& c) {
  c.arg(Arg::flag("remove", U'd', "Remove entries associated with the given names"));
  c.arg(Arg::flag("display_as_usable_input", U'l', "Display paths in a format usable for input"));
  c.arg(Arg::option("path_to_use", U'p', "PATH", "The path to associate with the names"));
  c.arg(Arg::flag("remove_all", U'r', "Remove all entries"));
  c.arg(Arg::flag("display_paths", U't', "Display the paths associated with the names"));
  c.arg(Arg::positional_list("names", "NAMES", "Names to process"));
}
std::optional<HashCommand> HashCommand::from_matches(const Matches& m, MissingField&) {
  HashCommand r;
  r.remove = m.flag("remove");
  r.display_as_usable_input = m.flag("display_as_usable_input");
  r.path_to_use = m.one("path_to_use");
  r.remove_all = m.flag("remove_all");
  r.display_paths = m.flag("display_paths");
  r.names = m.many("names");
  return r;
}

void FgCommand::add_arguments(Command& c) {
  c.about = "Move a specified job to the foreground";
  c.arg(Arg::positional_one("job_spec", "JOB_SPEC",
                            "Job spec for the job to move to the foreground; if not specified, the current job is "
                            "moved"));
}
std::optional<FgCommand> FgCommand::from_matches(const Matches& m, MissingField&) {
  return FgCommand{m.one("job_spec")};
}

void BgCommand::add_arguments(Command& c) {
  c.about = "Moves a job to run in the background";
  c.arg(Arg::positional_list("job_specs", "JOB_SPECS", "List of job specs to move to background"));
}
std::optional<BgCommand> BgCommand::from_matches(const Matches& m, MissingField&) {
  return BgCommand{m.many("job_specs")};
}

void TrapCommand::add_arguments(Command& c) {
  c.about = "Manage signal traps";
  c.arg(Arg::flag("list_signals", U'l', "List all signal names"));
  c.arg(Arg::flag("print_trap_commands", U'p', "Print registered trap commands"));
  c.arg(Arg::positional_list("args", "ARGS", ""));
}
std::optional<TrapCommand> TrapCommand::from_matches(const Matches& m, MissingField&) {
  TrapCommand r;
  r.list_signals = m.flag("list_signals");
  r.print_trap_commands = m.flag("print_trap_commands");
  r.args = m.many("args");
  return r;
}

void EvalCommand::add_arguments(Command& c) {
  c.about = "Evaluate the given string as script";
  c.arg(Arg::positional_list("args", "ARGS", "The script to evaluate").hyphen_values());
}
std::optional<EvalCommand> EvalCommand::from_matches(const Matches& m, MissingField&) {
  return EvalCommand{m.many("args")};
}

void EchoCommand::add_arguments(Command& c) {
  c.about = "Echo text to standard output";
  c.help_flag = false;
  c.arg(Arg::flag("no_trailing_newline", U'n', "Suppress the trailing newline from the output"));
  c.arg(Arg::flag("interpret_backslash_escapes", U'e', "Interpret backslash escapes in the provided text"));
  c.arg(Arg::flag("no_interpret_backslash_escapes", U'E', "Do not interpret backslash escapes in the provided text"));
  c.arg(Arg::positional_list("args", "ARGS", "Tokens to echo to standard output").hyphen_values().make_trailing());
}
std::optional<EchoCommand> EchoCommand::from_matches(const Matches& m, MissingField&) {
  EchoCommand r;
  r.no_trailing_newline = m.flag("no_trailing_newline");
  r.interpret_backslash_escapes = m.flag("interpret_backslash_escapes");
  r.no_interpret_backslash_escapes = m.flag("no_interpret_backslash_escapes");
  r.args = m.many("args");
  return r;
}

void PrintfCommand::add_arguments(Command& c) {
  c.about = "Format a string";
  c.help_flag = false;
  c.arg(Arg::option("output_variable", U'v', "OUTPUT_VARIABLE",
                    "If specified, the output of the command is assigned to this variable"));
  c.arg(Arg::positional_list("format_and_args", "FORMAT_AND_ARGS", "Format string + arguments to the format string")
            .make_required()
            .hyphen_values()
            .make_trailing());
}
std::optional<PrintfCommand> PrintfCommand::from_matches(const Matches& m, MissingField&) {
  PrintfCommand r;
  r.output_variable = m.one("output_variable");
  r.format_and_args = m.many("format_and_args");
  return r;
}

std::optional<std::string> parse_limit_value(std::string_view t, LimitValue* out) {
  LimitValue v;
  if (t.empty()) {
    v.kind = LimitValue::Kind::Show;
  } else if (t == "unlimited") {
    v.kind = LimitValue::Kind::Unlimited;
  } else if (t == "soft") {
    v.kind = LimitValue::Kind::Soft;
  } else if (t == "hard") {
    v.kind = LimitValue::Kind::Hard;
  } else {
    if (t == "-") return "invalid digit found in string";
    if (auto e = parse_unsigned(t, &v.number)) return e;
    v.kind = LimitValue::Kind::Number;
  }
  if (out) *out = v;
  return std::nullopt;
}

namespace {

const char* const kResourceHelp[kResourceCount] = {
    "the maximum socket buffer size",
    "the maximum size of core files created",
    "the maximum size of a process's data segment",
    "the maximum size of files written by the shell and its children",
    "the maximum number of pending signals",
    "the maximum number of kqueues allocated for this process",
    "the maximum size a process may lock into memory",
    "the maximum resident set size",
    "the maximum number of file locks",
    "the maximum number of open file descriptors",
    "the pipe buffer size",
    "the maximum number of pseudoterminals",
    "the maximum scheduling priority (`nice`)",
    "the maximum number of bytes in POSIX message queues",
    "the maximum real-time scheduling priority",
    "real-time non-blocking time",
    "the maximum stack size",
    "the maximum number of threads",
    "the maximum amount of cpu time in seconds",
    "the maximum number of user processes",
    "the size of virtual memory",
};

// The options are declared in this letter order; the table is in listing order.
constexpr const char* kOptionFields[] = {"sbsize",   "core",     "data",   "nice",   "file_size", "sigpending",
                                         "memlock",  "kqueues",  "rss",    "file_open", "pipe",   "msgqueue",
                                         "rtprio",   "stack",    "cpu",    "nproc",  "vmem",      "file_lock",
                                         "npts",     "rttime",   "threads"};

ValueCheck limit_check() {
  return [](std::string_view t) { return parse_limit_value(t, nullptr); };
}

}  // namespace

void ULimitCommand::add_arguments(Command& c) {
  c.about = "Modify shell resource limits";
  c.long_about =
      "Modify shell resource limits.\n\nProvides control over the resources available to the shell and processes it "
      "creates, on systems that allow such control.";
  c.arg(Arg::flag("soft", U'S', "use the `soft` resource limit"));
  c.arg(Arg::flag("hard", U'H', "use the `hard` resource limit"));
  c.arg(Arg::flag("all", U'a', "all current limits are reported"));
  const ResourceDescriptor* table = ulimit_resources();
  for (const char* field : kOptionFields) {
    for (int i = 0; i < kResourceCount; ++i) {
      const auto& d = table[i];
      if (std::string_view(d.field) != field) continue;
      bool supported = d.kind.type != ResourceKind::Type::Os || d.kind.number >= 0;
      std::string upper;
      for (const char* p = d.field; *p; ++p) upper += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
      c.arg(Arg::option(d.field, static_cast<char32_t>(d.letter), upper,
                        std::string(kResourceHelp[i]) + (supported ? " (supported)" : " (unsupported)"))
                .with_check(limit_check())
                .value_optional());
    }
  }
  c.arg(Arg::positional_one("limit", "LIMIT", "argument for the implicit limit (`-f`)").with_check(limit_check()));
}
std::optional<ULimitCommand> ULimitCommand::from_matches(const Matches& m, MissingField&) {
  ULimitCommand r;
  r.soft = m.flag("soft");
  r.hard = m.flag("hard");
  r.all = m.flag("all");
  const ResourceDescriptor* table = ulimit_resources();
  for (int i = 0; i < kResourceCount; ++i) {
    if (auto v = m.one(table[i].field)) {
      LimitValue lv;
      parse_limit_value(*v, &lv);
      r.resources[i] = lv;
    }
  }
  if (auto v = m.one("limit")) {
    LimitValue lv;
    parse_limit_value(*v, &lv);
    r.limit = lv;
  }
  return r;
}

void UmaskCommand::add_arguments(Command& c) {
  c.about = "Manage the process umask";
  c.arg(Arg::flag("print_roundtrippable", U'p', "If MODE is omitted, output in a form that may be reused as input"));
  c.arg(Arg::flag("symbolic_output", U'S', "Makes the output symbolic; otherwise an octal number is given"));
  c.arg(Arg::positional_one("mode", "MODE", "Mode mask"));
}
std::optional<UmaskCommand> UmaskCommand::from_matches(const Matches& m, MissingField&) {
  UmaskCommand r;
  r.print_roundtrippable = m.flag("print_roundtrippable");
  r.symbolic_output = m.flag("symbolic_output");
  r.mode = m.one("mode");
  return r;
}

}  // namespace tolv::builtins
