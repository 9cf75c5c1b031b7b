/*
 * Describes the command-line arguments of the builtins' records. Each record in records.hpp gets a
 * RecordFields specialisation that ties flags, options and operands to its members, and the
 * mapping lines near the end turn these descriptions into the add_arguments and from_matches
 * functions that the header declares. Most descriptions are compile-time tuples; the one for
 * ulimit is built at run time from the resource table in resources.cpp, and its values are read by
 * parse_limit_value. A new record therefore needs its struct, a description inside the unnamed
 * namespace and a mapping line after it.
 */
#include "tolv-builtins/records.hpp"

#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/resources.hpp"

namespace tolv::builtins {

namespace {

using namespace fields;

// The primary template is declared but never defined, so mapping a record that has no
// specialisation fails to compile instead of yielding a command without arguments. `fields` may be
// a constexpr tuple or, as for ULimitCommand, a static function that returns one.
template <class R>
struct RecordFields;  // one per record below: about, fields, and optionally help_flag, whole_word_options

// Only names the specialisation; the expansion happens at the mapping lines near the end. By then
// every specialisation must have been seen, because C++ does not allow one to be declared after
// its first use.
#define TOLV_RECORD_MAPPING(R) TOLV_TABLE_MAPPING(R, RecordFields<R>)

// ---------------------------------------------------------------------------
// The records.

#define TOLV_FIELDS(R, ABOUT, ...)                       \
  template <>                                            \
  struct RecordFields<R> {                               \
    static constexpr const char* about = ABOUT;          \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// The variadic part of TOLV_FIELDS becomes the tuple, so a record listed with just its
// description, such as TimesCommand, gets an empty one. In this entry which_loop is a plain
// int8_t, not an optional, so it cannot show that the operand was left out. The default text "1"
// stands in for that case and agrees with the member's initialiser in records.hpp; change the two
// together.
TOLV_FIELDS(BreakCommand, "Breaks out of a control-flow loop",
            operand("which_loop", "WHICH_LOOP", &BreakCommand::which_loop,
                    "If specified, indicates which nested loop to break out of")
                .with_default("1"))

TOLV_FIELDS(ContinueCommand, "Continue to the next iteration of a control-flow loop",
            operand("which_loop", "WHICH_LOOP", &ContinueCommand::which_loop,
                    "If specified, indicates which nested loop to continue to the next iteration of")
                .with_default("1"))

// bash takes a negative status (return -1 gives 255).
TOLV_FIELDS(ReturnCommand, "Return from the current function",
            operand("code", "CODE", &ReturnCommand::code, "The exit code to return").negatives())

TOLV_FIELDS(ExitCommand, "Exit the shell",
            operand("code", "CODE", &ExitCommand::code, "The exit code to return").hyphens())

TOLV_FIELDS(LogoutCommand, "Exit a login shell",
            operand("code", "CODE", &LogoutCommand::code, "The exit code to return").hyphens())

TOLV_FIELDS(DisownCommand, "Remove jobs from the current shell",
            flag("all_jobs", U'a', &DisownCommand::all_jobs, "Remove all jobs when no job spec is given"),
            flag("keep_in_table", U'h', &DisownCommand::keep_in_table,
                 "Keep the jobs in the table; a hangup is never passed on to them"),
            flag("running_jobs_only", U'r', &DisownCommand::running_jobs_only, "Remove only running jobs"),
            operands("job_specs", "JOB_SPECS", &DisownCommand::job_specs,
                     "Job specs or process IDs of the jobs to remove"))

TOLV_FIELDS(ShiftCommand, "Shift positional arguments",
            operand("n", "N", &ShiftCommand::n, "Number of positions to shift the arguments by (defaults to 1)"))

TOLV_FIELDS(CallerCommand, "Return the context of the current subroutine call",
            operand("expr", "EXPR", &CallerCommand::expr, "The number of call frames to go back"))

TOLV_FIELDS(DotCommand, "Evaluate the provided script in the current shell environment",
            operand("script_path", "SCRIPT_PATH", &DotCommand::script_path, "Path to the script to evaluate").needed(),
            operands("script_args", "SCRIPT_ARGS", &DotCommand::script_args,
                     "Any arguments to be passed as positional parameters to the script")
                .hyphens()
                .rest())

TOLV_FIELDS(TypeCommand, "Inspect the type of a named shell item",
            flag("all_locations", U'a', &TypeCommand::all_locations,
                 "Display all locations of the specified name, not just the first"),
            flag("suppress_func_lookup", U'f', &TypeCommand::suppress_func_lookup,
                 "Don't consider functions when resolving the name"),
            flag("force_path_search", U'P', &TypeCommand::force_path_search,
                 "Force searching by file path, even if the name is an alias, built-in command, or shell function"),
            flag("show_path_only", U'p', &TypeCommand::show_path_only, "Show file path only"),
            flag("type_only", U't', &TypeCommand::type_only, "Only display the type of the specified name"),
            operands("names", "NAMES", &TypeCommand::names, "Names to search for"))

TOLV_FIELDS(EnableCommand, "Enable, disable, or display built-in commands",
            flag("print_list", U'a', &EnableCommand::print_list, "Print a list of built-in commands"),
            flag("disable", U'n', &EnableCommand::disable, "Disables the specified built-in commands"),
            flag("print_reusably", U'p', &EnableCommand::print_reusably,
                 "Print a list of built-in commands with reusable output"),
            flag("special_only", U's', &EnableCommand::special_only, "Only operate on special built-in commands"),
            option("shared_object_path", U'f', "PATH", &EnableCommand::shared_object_path,
                   "Path to a shared object from which built-in commands will be loaded"),
            flag("remove_loaded_builtin", U'd', &EnableCommand::remove_loaded_builtin,
                 "Remove the built-in commands loaded from the indicated object path"),
            operands("names", "NAMES", &EnableCommand::names, "Names of built-in commands to operate on"))

TOLV_FIELDS(HelpCommand, "Display command help",
            flag("short_description", U'd', &HelpCommand::short_description,
                 "Display a short description for the commands"),
            flag("man_page_style", U'm', &HelpCommand::man_page_style,
                 "Display a man-style page of documentation for the commands"),
            flag("short_usage", U's', &HelpCommand::short_usage, "Display a short usage summary for the commands"),
            operands("topic_patterns", "TOPIC_PATTERNS", &HelpCommand::topic_patterns,
                     "Patterns of topics to display help for"))

TOLV_FIELDS(BuiltinCommand, "Directly invokes a built-in, without going through typical search order")

TOLV_FIELDS(TimesCommand, "Report on usage time")

TOLV_FIELDS(UnimplementedCommand, "(UNIMPLEMENTED COMMAND)",
            operands("args", "ARGS", &UnimplementedCommand::args, "").hyphens())

TOLV_FIELDS(ExecCommand, "Exec the provided command",
            option("name_for_argv0", U'a', "NAME", &ExecCommand::name_for_argv0,
                   "Pass given name as zeroth argument to command"),
            flag("empty_environment", U'c', &ExecCommand::empty_environment, "Exec command with an empty environment"),
            flag("exec_as_login", U'l', &ExecCommand::exec_as_login, "Exec command as a login shell"),
            operands("args", "ARGS", &ExecCommand::args, "Command and args").hyphens().rest())

TOLV_FIELDS(WaitCommand, "Wait for jobs to terminate",
            flag("wait_for_terminate", U'f', &WaitCommand::wait_for_terminate,
                 "Wait for specified job to terminate (instead of change status)"),
            flag("wait_for_first_or_next", U'n', &WaitCommand::wait_for_first_or_next,
                 "Wait for a single job to change status; if jobs are specified, waits for the first to change "
                 "status, and otherwise waits for the next change"),
            option("variable_to_receive_id", U'p', "VAR_NAME", &WaitCommand::variable_to_receive_id,
                   "Name of variable to receive the job ID of the job whose status is indicated"),
            operands("ids", "IDS", &WaitCommand::ids, "Process IDs or job specs to wait for"))

TOLV_FIELDS(JobsCommand, "Manage jobs",
            flag("also_show_pids", U'l', &JobsCommand::also_show_pids, "Also show process IDs"),
            flag("list_changed_only", U'n', &JobsCommand::list_changed_only,
                 "List only jobs that have changed status since the last notification"),
            flag("show_pids_only", U'p', &JobsCommand::show_pids_only, "Show only process IDs"),
            flag("running_jobs_only", U'r', &JobsCommand::running_jobs_only, "Show only running jobs"),
            flag("stopped_jobs_only", U's', &JobsCommand::stopped_jobs_only, "Show only stopped jobs"),
            operands("job_specs", "JOB_SPECS", &JobsCommand::job_specs, "Job specs to list"))

// As the builtin reads its words: "-l", "-s NAME", "-n NUM" are whole words,
// any other hyphen word names a signal ("-9", "-TERM", "-sNAME").
template <>
struct RecordFields<KillCommand> {
  static constexpr const char* about = "Signal a job or process";
  // This member is why the specialisation is written out by hand: TOLV_FIELDS has room for a
  // description and fields only. It makes an option count only when it is the whole word. For
  // example, `-s INT` fills signal_name from the next word, while `-sINT` is a signal word and
  // lands in signal_words as "sINT".
  static constexpr bool whole_word_options = true;
  // -l and -L set the same member, so the builtin cannot tell which was typed. `args` accepts
  // hyphen words because a target may be negative, as in `kill -9 -123`, where -123 is a process
  // group. The option_words entry gives hyphen words that match none of the options a place of
  // their own, apart from the targets.
  static constexpr auto fields = std::make_tuple(
      option("signal_name", U's', "SIG_NAME", &KillCommand::signal_name, "Name of the signal to send"),
      option("signal_number", U'n', "SIG_NUM", &KillCommand::signal_number, "Number of the signal to send"),
      flag("list_signals", U'l', &KillCommand::list_signals, "List known signal names").with_alias(U'L'),
      operands("args", "ARGS", &KillCommand::args, "").hyphens(),
      option_words("signal_word", &KillCommand::signal_words));
};

// These records need no extra members, so the macro serves again. Where the words belong to
// something else that will be run, as with command_and_args in CommandCommand, the operands are
// marked with hyphens() and rest(), so that in `command ls -p` the -p goes to ls and is not taken
// as the builtin's own option.
TOLV_FIELDS(SuspendCommand, "Suspend the shell",
            flag("force", U'f', &SuspendCommand::force, "Force suspend login shells"))

TOLV_FIELDS(CommandCommand, "Directly invokes an external command, without going through typical search order",
            flag("use_default_path", U'p', &CommandCommand::use_default_path, "Use default PATH value"),
            flag("print_description", U'v', &CommandCommand::print_description,
                 "Display a short description of the command"),
            flag("print_verbose_description", U'V', &CommandCommand::print_verbose_description,
                 "Display a more verbose description of the command"),
            operands("command_and_args", "COMMAND_AND_ARGS", &CommandCommand::command_and_args,
                     "Command and arguments")
                .hyphens()
                .rest())

TOLV_FIELDS(HashCommand, "",
            flag("remove", U'd', &HashCommand::remove, "Remove entries associated with the given names"),
            flag("display_as_usable_input", U'l', &HashCommand::display_as_usable_input,
                 "Display paths in a format usable for input"),
            option("path_to_use", U'p', "PATH", &HashCommand::path_to_use, "The path to associate with the names"),
            flag("remove_all", U'r', &HashCommand::remove_all, "Remove all entries"),
            flag("display_paths", U't', &HashCommand::display_paths, "Display the paths associated with the names"),
            operands("names", "NAMES", &HashCommand::names, "Names to process"))

TOLV_FIELDS(FgCommand, "Move a specified job to the foreground",
            operand("job_spec", "JOB_SPEC", &FgCommand::job_spec,
                    "Job spec for the job to move to the foreground; if not specified, the current job is moved"))

TOLV_FIELDS(BgCommand, "Moves a job to run in the background",
            operands("job_specs", "JOB_SPECS", &BgCommand::job_specs, "List of job specs to move to background"))

TOLV_FIELDS(TrapCommand, "Manage signal traps",
            flag("list_signals", U'l', &TrapCommand::list_signals, "List all signal names"),
            flag("print_trap_commands", U'p', &TrapCommand::print_trap_commands, "Print registered trap commands"),
            operands("args", "ARGS", &TrapCommand::args, ""))

TOLV_FIELDS(EvalCommand, "Evaluate the given string as script",
            operands("args", "ARGS", &EvalCommand::args, "The script to evaluate").hyphens())

template <>
struct RecordFields<EchoCommand> {
  static constexpr const char* about = "Echo text to standard output";
  // Without the help flag `--help` is ordinary text, so `echo --help` can print it like any other
  // word.
  static constexpr bool help_flag = false;
  // -e and -E fill two separate members, so both can be true after `echo -e -E x`, and the record
  // does not keep which came last. Code that reads the record has to settle that itself. The text
  // operands accept hyphen words, since a word such as `-x` is something to print.
  static constexpr auto fields = std::make_tuple(
      flag("no_trailing_newline", U'n', &EchoCommand::no_trailing_newline,
           "Suppress the trailing newline from the output"),
      flag("interpret_backslash_escapes", U'e', &EchoCommand::interpret_backslash_escapes,
           "Interpret backslash escapes in the provided text"),
      flag("no_interpret_backslash_escapes", U'E', &EchoCommand::no_interpret_backslash_escapes,
           "Do not interpret backslash escapes in the provided text"),
      operands("args", "ARGS", &EchoCommand::args, "Tokens to echo to standard output").hyphens().rest());
};

// Written out for the same reason as EchoCommand: help_flag has no place in TOLV_FIELDS.
template <>
struct RecordFields<PrintfCommand> {
  static constexpr const char* about = "Format a string";
  static constexpr bool help_flag = false;
  // The format and its arguments share one vector, with the format as the first element. needed()
  // demands at least one word, so a record built from matches has a format to read. Hyphen words
  // are accepted so that `printf %d -5` passes -5 on as an argument. output_variable stays empty
  // when -v is not given, which tells the two output targets apart.
  static constexpr auto fields = std::make_tuple(
      option("output_variable", U'v', "OUTPUT_VARIABLE", &PrintfCommand::output_variable,
             "If specified, the output of the command is assigned to this variable"),
      operands("format_and_args", "FORMAT_AND_ARGS", &PrintfCommand::format_and_args,
               "Format string + arguments to the format string")
          .needed()
          .hyphens()
          .rest());
};

// `mode` is kept as text and is not checked here, because a mask can be octal, such as 022, or
// symbolic, such as u=rwx. An empty optional means that no MODE was given, which is the case -p
// refers to.
TOLV_FIELDS(UmaskCommand, "Manage the process umask",
            flag("print_roundtrippable", U'p', &UmaskCommand::print_roundtrippable,
                 "If MODE is omitted, output in a form that may be reused as input"),
            flag("symbolic_output", U'S', &UmaskCommand::symbolic_output,
                 "Makes the output symbolic; otherwise an octal number is given"),
            operand("mode", "MODE", &UmaskCommand::mode, "Mode mask"))

#undef TOLV_FIELDS

// The resource options are the rows of the resource table.
template <>
struct RecordFields<ULimitCommand> {
  static constexpr const char* about = "Modify shell resource limits";
  // ULimitCommand is the only record with a longer description. It opens with the same sentence as
  // `about`, so edit both together.
  static constexpr const char* long_about =
      "Modify shell resource limits.\n\nProvides control over the resources available to the shell and processes it "
      "creates, on systems that allow such control.";
  // A function rather than a constexpr tuple, because the rows come from a run-time table and the
  // value names and help texts are assembled strings. Each call builds a new tuple, but the
  // pointers inside it refer to data that is made once and kept.
  static auto fields() {
    using R = ULimitCommand;
    // Points to a static table, so the pointers to the rows' field names stay valid for the whole
    // run. It is captured by value in both lambdas below.
    const ResourceDescriptor* rows = ulimit_resources();
    // Each row's value name (its field in capitals) and help, made once.
    static const auto* texts = [rows] {
      // The options keep bare c_str() pointers into these strings, so the strings must neither
      // move nor be freed while a command may still use them. A short string can store its
      // characters inside the object itself, so even moving the array would break the pointers.
      // The static initialiser runs once, also when several threads arrive together.
      auto* made = new std::array<std::pair<std::string, std::string>, kResourceCount>();  // never destroyed
      // Entry i belongs to table row i. kResourceCount must equal the number of rows: a larger
      // value would read past the table, a smaller one would drop options.
      for (int i = 0; i < kResourceCount; ++i) {
        // Upper-cases ASCII letters by hand, independent of the locale: 'f' is 102 and 102 - 32 =
        // 70 is 'F'. Other characters are kept, so "file_size" becomes "FILE_SIZE".
        for (const char* p = rows[i].field; *p; ++p)
          (*made)[i].first += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
        (*made)[i].second = std::string(rows[i].help) + (rows[i].supported() ? " (supported)" : " (unsupported)");
      }
      return made;
    }();
    // Joins 3 flags, 21 resource options and 1 operand into a tuple of 25 fields. The letters S, H
    // and a are taken by the flags, so no table row may use them; lower-case s is free and belongs
    // to the stack size.
    return std::tuple_cat(
        std::make_tuple(flag("soft", U'S', &R::soft, "use the `soft` resource limit"),
                        flag("hard", U'H', &R::hard, "use the `hard` resource limit"),
                        flag("all", U'a', &R::all, "all current limits are reported")),
        per_row<kResourceCount>([rows](size_t i) {
          // Must bind by reference: a copy would be destroyed when the lambda returns and leave
          // the option with dangling pointers.
          const auto& [value_name, help] = (*texts)[i];
          // All rows name the same array member, and at(i) selects the element, so row i fills
          // resources[i]. The value may be left out, and parse_limit_value reads empty text as
          // Show. An element without a value therefore means the option was not given, while Show
          // means it was given bare: `-n` asks for the limit and `-n 1024` supplies a number.
          return option(rows[i].field, static_cast<char32_t>(rows[i].letter), value_name.c_str(), &R::resources,
                        help.c_str())
              .at(i)
              .value_optional()
              .read_with(parse_limit_value);
        }),
        std::make_tuple(operand("limit", "LIMIT", &R::limit, "argument for the implicit limit (`-f`)")
                            .read_with(parse_limit_value)));
  }
};

}  // namespace

// These lines stand outside the unnamed namespace because member functions must be defined in a
// namespace that encloses their class. Their order does not matter, but each record needs one:
// without it the functions declared by TOLV_RECORD_OPS have no definition and the link fails as
// soon as they are used.
TOLV_RECORD_MAPPING(BreakCommand)
TOLV_RECORD_MAPPING(ContinueCommand)
TOLV_RECORD_MAPPING(ReturnCommand)
TOLV_RECORD_MAPPING(ExitCommand)
TOLV_RECORD_MAPPING(LogoutCommand)
TOLV_RECORD_MAPPING(DisownCommand)
TOLV_RECORD_MAPPING(ShiftCommand)
TOLV_RECORD_MAPPING(CallerCommand)
TOLV_RECORD_MAPPING(DotCommand)
TOLV_RECORD_MAPPING(TypeCommand)
TOLV_RECORD_MAPPING(EnableCommand)
TOLV_RECORD_MAPPING(HelpCommand)
TOLV_RECORD_MAPPING(BuiltinCommand)
TOLV_RECORD_MAPPING(TimesCommand)
TOLV_RECORD_MAPPING(UnimplementedCommand)
TOLV_RECORD_MAPPING(ExecCommand)
TOLV_RECORD_MAPPING(WaitCommand)
TOLV_RECORD_MAPPING(JobsCommand)
TOLV_RECORD_MAPPING(SuspendCommand)
TOLV_RECORD_MAPPING(CommandCommand)
TOLV_RECORD_MAPPING(HashCommand)
TOLV_RECORD_MAPPING(FgCommand)
TOLV_RECORD_MAPPING(BgCommand)
TOLV_RECORD_MAPPING(TrapCommand)
TOLV_RECORD_MAPPING(EvalCommand)
TOLV_RECORD_MAPPING(UmaskCommand)
TOLV_RECORD_MAPPING(KillCommand)
TOLV_RECORD_MAPPING(EchoCommand)
TOLV_RECORD_MAPPING(PrintfCommand)
TOLV_RECORD_MAPPING(ULimitCommand)

#undef TOLV_RECORD_MAPPING


std::optional<std::string> parse_limit_value(std::string_view t, LimitValue* out) {
  // Returns an error text on failure and nullopt on success, so a result that tests true means the
  // value was refused. The value is built in a local first, which leaves *out untouched on every
  // error path.
  LimitValue v;
  // The words are compared exactly, so "Soft" or "UNLIMITED" falls through to the number branch.
  if (t.empty()) {
    v.kind = LimitValue::Kind::Show;
  } else if (t == "unlimited") {
    v.kind = LimitValue::Kind::Unlimited;
  } else if (t == "soft") {
    v.kind = LimitValue::Kind::Soft;
  } else if (t == "hard") {
    v.kind = LimitValue::Kind::Hard;
  } else {
    // A lone hyphen is refused here with a fixed text, before parse_unsigned gets to see it.
    if (t == "-") return "invalid digit found in string";
    // Follows the same convention as this function, so its error text can be handed on unchanged.
    if (auto e = parse_unsigned(t, &v.number)) return e;
    // `number` has a meaning only under this kind; for the others it stays 0. The text "1024"
    // gives Number with 1024, and no unit is applied here, so the figure is still in the unit of
    // whichever resource it was typed for.
    v.kind = LimitValue::Kind::Number;
  }
  // A null `out` is allowed and turns the call into a pure check of the text.
  if (out) *out = v;
  return std::nullopt;
}

}  // namespace tolv::builtins
