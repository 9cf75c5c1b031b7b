#include "tolv-builtins/io_records.hpp"

namespace tolv::builtins {

void ReadCommand::add_arguments(Command& c) {
  c.about = "Parse standard input";
  c.arg(Arg::option("array_variable", U'a', "VAR_NAME",
                    "Optionally, name of an array variable to receive read words of input"));
  c.arg(Arg::option("delimiter", U'd', "DELIMITER", "Optionally, a delimiter to use other than a newline character"));
  c.arg(Arg::flag("use_readline", U'e', "Use readline-like input"));
  c.arg(Arg::option("initial_text", U'i', "STR", "Provide text to use as initial input for readline"));
  c.arg(Arg::option("return_after_n_chars", U'n', "COUNT",
                    "Read only the first N characters or until a specified delimiter is reached, whichever happens "
                    "first"));
  c.arg(Arg::option("return_after_n_chars_no_delimiter", U'N', "COUNT",
                    "Read exactly N characters, ignoring any specified delimiter"));
  c.arg(Arg::option("prompt", U'p', "PROMPT", "Prompt to display before reading"));
  c.arg(Arg::flag("raw_mode", U'r', "Read input in raw mode; no escape sequences"));
  c.arg(Arg::flag("silent", U's', "Do not echo input"));
  c.arg(Arg::option("timeout_in_seconds", U't', "SECONDS",
                    "Specify timeout in seconds; fail if the timeout elapses before input is completed"));
  c.arg(Arg::option("fd", U'u', "FD", "File descriptor to read from instead of stdin"));
  c.arg(Arg::positional_list("variable_names", "VARIABLE_NAMES", "Optionally, names of variables to receive read input"));
}

void MapFileCommand::add_arguments(Command& c) {
  c.about = "Read lines from standard input into an indexed array variable";
  c.arg(Arg::option("delimiter", U'd', "DELIMITER", "Delimiter to use (defaults to newline)"));
  c.arg(Arg::option("max_count", U'n', "MAX_COUNT", "Maximum number of entries to read (0 means no limit)")
            .with_default("0"));
  c.arg(Arg::option("origin", U'O', "ORIGIN", "Index into array at which to start assignment"));
  c.arg(Arg::option("skip_count", U's', "SKIP_COUNT", "Number of initial entries to skip").with_default("0"));
  c.arg(Arg::flag("remove_delimiter", U't', "Whether or not to remove the delimiter from each read line"));
  c.arg(Arg::option("fd", U'u', "FD", "File descriptor to read from (defaults to stdin)").with_default("0"));
  c.arg(Arg::option("callback", U'C', "CALLBACK", "Name of function to call for each group of lines"));
  c.arg(Arg::option("callback_group_size", U'c', "CALLBACK_GROUP_SIZE",
                    "Number of lines to pass the callback for each group")
            .with_default("5000"));
  c.arg(Arg::positional_one("array_var_name", "ARRAY_VAR_NAME", "Name of array to read into").with_default("MAPFILE"));
}

void CdCommand::add_arguments(Command& c) {
  c.about = "Change the current shell working directory";
  c.arg(Arg::flag("force_follow_symlinks", U'L', "Force following symlinks"));
  c.arg(Arg::flag("use_physical_dir", U'P', "Use physical dir structure without following symlinks"));
  c.arg(Arg::flag("exit_on_failed_cwd_resolution", U'e',
                  "Exit with non zero exit status if current working directory resolution fails"));
  c.arg(Arg::flag("file_with_xattr_as_dir", U'@',
                  "Show file with extended attributes as a dir with extended attributes"));
  c.arg(Arg::positional_one("target_dir", "TARGET_DIR",
                            "By default it is the value of the HOME shell variable. If `TARGET_DIR` is \"-\", it is "
                            "converted to $OLDPWD"));
}

void PwdCommand::add_arguments(Command& c) {
  c.about = "Display the current working directory";
  c.arg(Arg::flag("physical", U'P', "Print the physical directory without any symlinks"));
  c.arg(Arg::flag("allow_symlinks", U'L', "Print $PWD if it names the current working directory"));
}

void DirsCommand::add_arguments(Command& c) {
  c.about = "Manage the current directory stack";
  c.arg(Arg::flag("clear", U'c', "Clear the directory stack"));
  c.arg(Arg::flag("tilde_long", U'l', "Don't tilde-shorten paths"));
  c.arg(Arg::flag("print_one_per_line", U'p', "Print one directory per line instead of all on one line"));
  c.arg(Arg::flag("print_one_per_line_with_index", U'v', "Print one directory per line with its index"));
}

void PushdCommand::add_arguments(Command& c) {
  c.about = "Push a path onto the current directory stack";
  c.arg(Arg::flag("no_directory_change", U'n', "Push the path without changing the current working directory"));
  c.arg(Arg::positional_one("dir", "DIR", "Directory to push on the directory stack").make_required());
}

void PopdCommand::add_arguments(Command& c) {
  c.about = "Pop a path from the current directory stack";
  c.arg(Arg::flag("no_directory_change", U'n', "Pop the path without changing the current working directory"));
}

void HistoryCommand::add_arguments(Command& c) {
  c.about = "Query or manipulate the shell's command history";
  c.arg(Arg::flag("clear_history", U'c', "Clears all history"));
  c.arg(Arg::option("delete_offset", U'd', "OFFSET",
                    "Deletes the history entry at the given offset. Positive offsets are relative to the beginning of "
                    "the history, while negative offsets are relative to the end of the history"));
  c.arg(Arg::option("append_session_to_file", U'a', "HIST_FILE",
                    "Appends the history from the current session to the history file")
            .value_optional());
  c.arg(Arg::option("append_rest_of_file_to_session", U'n', "HIST_FILE",
                    "Appends any remaining history from the history file to the current session")
            .value_optional());
  c.arg(Arg::option("append_file_to_session", U'r', "HIST_FILE",
                    "Appends the history from the history file to the current session")
            .value_optional());
  c.arg(Arg::option("write_session_to_file", U'w', "HIST_FILE",
                    "Replaces the history file with the current session history")
            .value_optional());
  c.arg(Arg::option("expand_args", U'p', "ARG", "History-expands positional arguments and displays them")
            .value_optional());
  c.arg(Arg::option("append_args_to_session", U's', "ARG",
                    "Appends positional arguments as an entry in the current session")
            .value_optional());
  c.arg(Arg::positional_list("args", "ARGS", "Arguments"));
}

void FcCommand::add_arguments(Command& c) {
  c.about = "Process command history list";
  c.arg(Arg::flag("list", U'l', "List commands instead of editing them"));
  c.arg(Arg::flag("no_line_numbers", U'n', "Suppress line numbers when listing"));
  c.arg(Arg::flag("reverse", U'r', "Reverse the order of commands"));
  c.arg(Arg::flag("substitute", U's', "Re-execute command after substitution (old=new format)"));
  c.arg(Arg::option("editor", U'e', "ENAME", "Editor to use (only relevant when not listing or substituting)"));
  c.arg(Arg::positional_one("first", "FIRST", "First command in range (number or string prefix)"));
  c.arg(Arg::positional_one("last", "LAST", "Last command in range (number or string prefix)"));
}

}  // namespace tolv::builtins
