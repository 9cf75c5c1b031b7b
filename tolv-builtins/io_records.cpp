/*
 * Describes the words that nine builtins accept, from read to fc, as tables pairing each option or
 * operand with the record member that receives it. Each table is a struct with a help line and a
 * fields function that returns a tuple, and the mapping lines at the end join it to its record.
 * Option arguments are kept as text and flags as bools. Nothing here checks a number, settles a
 * conflict between options or carries out a command; that is left to the code that uses the
 * records.
 */
#include "tolv-builtins/io_records.hpp"

#include "tolv-builtins/record_fields.hpp"

namespace tolv::builtins {

namespace {

using namespace fields;

struct ReadFields {
  static constexpr const char* about = "Parse standard input";
  // The result is a tuple because entries differ in type with the member they point at: option
  // goes with an optional string, flag with a bool and operands with a vector of strings. The
  // member pointer ties an entry to its place in the record, while the leading string names the
  // entry; in these tables the two agree, so rename them together.
  static auto fields() {
    using R = ReadCommand;
    // -n and -N have separate members, so both can be set in one call and the table gives neither
    // precedence. COUNT, SECONDS and FD stay text, so a timeout such as 0.5 is not cut to a whole
    // number here.
    return std::make_tuple(
        option("array_variable", U'a', "VAR_NAME", &R::array_variable,
               "Optionally, name of an array variable to receive read words of input"),
        option("delimiter", U'd', "DELIMITER", &R::delimiter,
               "Optionally, a delimiter to use other than a newline character"),
        flag("use_readline", U'e', &R::use_readline, "Use readline-like input"),
        option("initial_text", U'i', "STR", &R::initial_text, "Provide text to use as initial input for readline"),
        option("return_after_n_chars", U'n', "COUNT", &R::return_after_n_chars,
               "Read only the first N characters or until a specified delimiter is reached, whichever happens "
               "first"),
        option("return_after_n_chars_no_delimiter", U'N', "COUNT", &R::return_after_n_chars_no_delimiter,
               "Read exactly N characters, ignoring any specified delimiter"),
        option("prompt", U'p', "PROMPT", &R::prompt, "Prompt to display before reading"),
        flag("raw_mode", U'r', &R::raw_mode, "Read input in raw mode; no escape sequences"),
        flag("silent", U's', &R::silent, "Do not echo input"),
        option("timeout_in_seconds", U't', "SECONDS", &R::timeout_in_seconds,
               "Specify timeout in seconds; fail if the timeout elapses before input is completed"),
        option("fd", U'u', "FD", &R::fd, "File descriptor to read from instead of stdin"),
        operands("variable_names", "VARIABLE_NAMES", &R::variable_names,
                 "Optionally, names of variables to receive read input"));
  }
};

struct MapFileFields {
  static constexpr const char* about = "Read lines from standard input into an indexed array variable";
  static auto fields() {
    using R = MapFileCommand;
    // Defaults are strings because the members are. ORIGIN has none, which keeps -O 0 distinct
    // from no -O at all: bash clears the array first only in the second case. The delimiter and
    // the callback have none either, so their absence shows as an empty optional. Unlike read,
    // mapfile gives its descriptor a default. Mind the case of -c and -C, which are the group size
    // and the function.
    return std::make_tuple(
        option("delimiter", U'd', "DELIMITER", &R::delimiter, "Delimiter to use (defaults to newline)"),
        option("max_count", U'n', "MAX_COUNT", &R::max_count, "Maximum number of entries to read (0 means no limit)")
            .with_default("0"),
        option("origin", U'O', "ORIGIN", &R::origin, "Index into array at which to start assignment"),
        option("skip_count", U's', "SKIP_COUNT", &R::skip_count, "Number of initial entries to skip")
            .with_default("0"),
        flag("remove_delimiter", U't', &R::remove_delimiter,
             "Whether or not to remove the delimiter from each read line"),
        option("fd", U'u', "FD", &R::fd, "File descriptor to read from (defaults to stdin)").with_default("0"),
        option("callback", U'C', "CALLBACK", &R::callback, "Name of function to call for each group of lines"),
        option("callback_group_size", U'c', "CALLBACK_GROUP_SIZE", &R::callback_group_size,
               "Number of lines to pass the callback for each group")
            .with_default("5000"),
        operand("array_var_name", "ARRAY_VAR_NAME", &R::array_var_name, "Name of array to read into")
            .with_default("MAPFILE"));
  }
};

struct CdFields {
  static constexpr const char* about = "Change the current shell working directory";
  static auto fields() {
    using R = CdCommand;
    // -L and -P set independent bools, so the record alone does not tell which came last in cd -L
    // -P. TARGET_DIR has no default in the table: neither HOME nor OLDPWD is looked up here, and
    // an absent operand has to be handled by the user of the record.
    return std::make_tuple(
        flag("force_follow_symlinks", U'L', &R::force_follow_symlinks, "Force following symlinks"),
        flag("use_physical_dir", U'P', &R::use_physical_dir, "Use physical dir structure without following symlinks"),
        flag("exit_on_failed_cwd_resolution", U'e', &R::exit_on_failed_cwd_resolution,
             "Exit with non zero exit status if current working directory resolution fails"),
        operand("target_dir", "TARGET_DIR", &R::target_dir,
                "By default it is the value of the HOME shell variable. If `TARGET_DIR` is \"-\", it is "
                "converted to $OLDPWD"));
  }
};

struct PwdFields {
  static constexpr const char* about = "Display the current working directory";
  static auto fields() {
    using R = PwdCommand;
    // Both bools stay false for a plain pwd, so the record can tell a call without options from an
    // explicit -L.
    return std::make_tuple(
        flag("physical", U'P', &R::physical, "Print the physical directory without any symlinks"),
        flag("allow_symlinks", U'L', &R::allow_symlinks, "Print $PWD if it names the current working directory"));
  }
};

// The directory stack's builtins take whole words: "-l", "-n", "+N", "-N".
struct DirectoryStackWords {
  // The three stack tables inherit these switches as static members, so a change here reaches
  // dirs, pushd and popd together. The other tables do not derive from this struct.
  static constexpr bool whole_word_options = true;
  static constexpr bool plus_words = true;
};

struct DirsFields : DirectoryStackWords {
  static constexpr const char* about = "Manage the current directory stack";
  static auto fields() {
    using R = DirsCommand;
    // -p and -v are separate bools and can both be true. Positions share one list whatever their
    // sign, so +1 -2 keeps its order, and the sign has to stay in the text to tell the two kinds
    // apart.
    return std::make_tuple(
        flag("clear", U'c', &R::clear, "Clear the directory stack"),
        flag("tilde_long", U'l', &R::tilde_long, "Don't tilde-shorten paths"),
        flag("print_one_per_line", U'p', &R::print_one_per_line,
             "Print one directory per line instead of all on one line"),
        flag("print_one_per_line_with_index", U'v', &R::print_one_per_line_with_index,
             "Print one directory per line with its index"),
        positions("positions", &R::positions));
  }
};

struct PushdFields : DirectoryStackWords {
  static constexpr const char* about = "Push a path onto the current directory stack";
  static auto fields() {
    using R = PushdCommand;
    // DIR is marked as needed because its member is a plain string, the only operand here that is
    // not optional or a list: the record could not tell an absent directory from an empty one.
    return std::make_tuple(
        flag("no_directory_change", U'n', &R::no_directory_change,
             "Push the path without changing the current working directory"),
        positions("positions", &R::positions),
        operand("dir", "DIR", &R::dir, "Directory to push on the directory stack").needed());
  }
};

struct PopdFields : DirectoryStackWords {
  static constexpr const char* about = "Pop a path from the current directory stack";
  // Set for popd alone. Moving it into the shared base would switch it on for dirs and pushd as
  // well.
  static constexpr bool skip_empty_words = true;
  static auto fields() {
    // There is no operand entry, so the record has no member for a directory name; popd has only
    // its positions and the flag.
    return std::make_tuple(flag("no_directory_change", U'n', &PopdCommand::no_directory_change,
                                "Pop the path without changing the current working directory"),
                           positions("positions", &PopdCommand::positions));
  }
};

struct HistoryFields {
  static constexpr const char* about = "Query or manipulate the shell's command history";
  static auto fields() {
    using R = HistoryCommand;
    // OFFSET stays text because its sign chooses the end it counts from: 3 counts from the
    // beginning, -1 from the end. The file actions are independent bools, so the table itself does
    // not stop -a and -w from being given together. There is no entry for a file name either,
    // which leaves args to hold it.
    return std::make_tuple(
        flag("clear_history", U'c', &R::clear_history, "Clears all history"),
        option("delete_offset", U'd', "OFFSET", &R::delete_offset,
               "Deletes the history entry at the given offset. Positive offsets are relative to the beginning of "
               "the history, while negative offsets are relative to the end of the history"),
        flag("append_session_to_file", U'a', &R::append_session_to_file,
             "Appends the history from the current session to the history file"),
        flag("append_rest_of_file_to_session", U'n', &R::append_rest_of_file_to_session,
             "Appends any remaining history from the history file to the current session"),
        flag("append_file_to_session", U'r', &R::append_file_to_session,
             "Appends the history from the history file to the current session"),
        flag("write_session_to_file", U'w', &R::write_session_to_file,
             "Replaces the history file with the current session history"),
        flag("expand_args", U'p', &R::expand_args, "History-expands positional arguments and displays them"),
        flag("append_args_to_session", U's', &R::append_args_to_session,
             "Appends positional arguments as an entry in the current session"),
        operands("args", "ARGS", &R::args, "Arguments"));
  }
};

struct FcFields {
  static constexpr const char* about = "Process command history list";
  static auto fields() {
    using R = FcCommand;
    // FIRST and LAST stay text since either may be a number or the start of a command. The record
    // has no member of its own for the old=new word of -s, so that word has no place but the
    // operands.
    return std::make_tuple(
        flag("list", U'l', &R::list, "List commands instead of editing them"),
        flag("no_line_numbers", U'n', &R::no_line_numbers, "Suppress line numbers when listing"),
        flag("reverse", U'r', &R::reverse, "Reverse the order of commands"),
        flag("substitute", U's', &R::substitute, "Re-execute command after substitution (old=new format)"),
        option("editor", U'e', "ENAME", &R::editor, "Editor to use (only relevant when not listing or substituting)"),
        operand("first", "FIRST", &R::first, "First command in range (number or string prefix)"),
        operand("last", "LAST", &R::last, "Last command in range (number or string prefix)"));
  }
};

}  // namespace

// Each line joins a record to its table. The header only declares add_arguments and from_matches
// for a record, so a new record needs both a table above and a line here.
TOLV_TABLE_MAPPING(ReadCommand, ReadFields)
TOLV_TABLE_MAPPING(MapFileCommand, MapFileFields)
TOLV_TABLE_MAPPING(CdCommand, CdFields)
TOLV_TABLE_MAPPING(PwdCommand, PwdFields)
TOLV_TABLE_MAPPING(DirsCommand, DirsFields)
TOLV_TABLE_MAPPING(PushdCommand, PushdFields)
TOLV_TABLE_MAPPING(PopdCommand, PopdFields)
TOLV_TABLE_MAPPING(HistoryCommand, HistoryFields)
TOLV_TABLE_MAPPING(FcCommand, FcFields)

}  // namespace tolv::builtins
