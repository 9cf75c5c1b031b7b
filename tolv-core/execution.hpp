#pragma once
// Running shell text on an interpreter: programs, lists, pipelines,
// compound and simple commands, functions, traps and tracing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/builtin_api.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-parser/ast.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv {

class Interpreter;

// Commands: a top level of commands (a command string, a session's run, a
// substitution, a trap handler). Script: a script file's top level.
// Nested: text a command runs (eval, source): an error that unwinds past
// the command that ran it comes back as that error, already reported.
enum class TextKind : uint8_t { Commands, Script, Nested };

// Reads and runs a text one complete command at a time, as the shell does:
// the commands before a syntax error run, and each command is read with the
// aliases and parser switches the ones before it left. A syntax error is
// reported and gives status 2 (a malformed [[ ]] in a Script keeps the
// status it had); it never fails. `eval`, `source`, trap handlers, the
// command-line runner and sessions all run text through here. The source
// name is what $0 / BASH_SOURCE show for it.
ExecutionResult run_text(Interpreter& shell, std::string_view text, std::string_view source_name,
                         ExecutionParameters& params, TextKind kind = TextKind::Commands);
// The line the running command ends on, in the innermost frame's numbering.
std::optional<uint32_t> current_command_end_line(const Interpreter& shell);
// run_text with the source name first defaulted (never fails).
Result<ExecutionResult> run_string(Interpreter& shell, std::string_view text, ExecutionParameters& params,
                                   std::string_view source_name = "main");
// run_text of a Nested text (eval, source, callbacks): fails with the
// errors that unwind further than the command running it (see
// Error::abandons_top_command; in a subshell every abandoning error does).
Result<ExecutionResult> run_nested_text(Interpreter& shell, std::string_view text, ExecutionParameters& params,
                                        std::string_view source_name);

struct SubshellOutput {
  std::string bytes;  // standard output, byte for byte
  ExitCode exit_code;
};

// Runs a command text on a copy of the interpreter with its standard output
// on a pipe, and reads that pipe to its end (command substitution).
// `$(< file)` copies the file without running anything.
Result<SubshellOutput> run_in_subshell_with_output(Interpreter& shell, const ExecutionParameters& params,
                                                   std::string_view command_text);

// <(...) and >(...): starts the command on a copy of the interpreter with a
// pipe, registers the parent's end in params.open_files, and returns the
// path that names it ("/dev/fd/63" downward).
Result<std::string> start_process_substitution(Interpreter& shell, ExecutionParameters& params,
                                               std::string_view command_text, bool write);

// Writes the expanded PS4 and the text to the xtrace descriptor; failures are
// ignored.
void trace_command(Interpreter& shell, const ExecutionParameters& params, std::string_view text);

// --- the layers below run_string -------------------------------------------

// The process-wide cache of parsed command texts (64 most recent), keyed by
// text and parser switches. Callers get their own copy.
vorn::base::Result<parser::Program, parser::ParseError> parse_program_cached(std::string_view text,
                                                                             const parser::ParseSettings& settings);
// The parser switches in effect; with `charset`, also the locale's character
// set, which a program read now needs (words alone do not).
parser::ParseSettings parse_settings_for(const Interpreter& shell, bool charset = true);
// Whether reading `text` needs the character set: only a $'…' quote with a
// \u or \U escape does (asking for it means loading the locale once).
bool text_needs_charset(std::string_view text);
// A declared array's value text that reads as a list, "(...)", expanded as
// the list of an array assignment is; nullopt for any other text.
// A list given to an associative array that starts with [key]=value: each word in it without a
// subscript (skipped) and each empty subscript is reported.
void report_unkeyed_list_words(Interpreter& shell, const ExecutionParameters& params, std::string_view name,
                               const AssignedValue& value);
Result<std::optional<AssignedValue>> expand_list_text(Interpreter& shell, ExecutionParameters& params,
                                                      std::string_view text);
// The aliases the parser expands for this shell: none unless expand_aliases
// is on and some are defined. The lookup reads the shell's table.
std::optional<parser::AliasLookup> alias_lookup_for(const Interpreter& shell);

// Runs a parse outcome; errors are reported on the parameters' standard
// error and turned into a status (never fails).
ExecutionResult run_parsed_program(Interpreter& shell,
                                   const vorn::base::Result<parser::Program, parser::ParseError>& parsed,
                                   std::string_view source_name, ExecutionParameters& params);
// Reads and runs a file in the current shell under a Sourced script frame.
Result<ExecutionResult> source_file(Interpreter& shell, std::string_view path, ExecutionParameters& params,
                                    std::vector<std::string> args = {});
// The same for a text already read from `path` (a caller that must read the
// file in its own way).
Result<ExecutionResult> source_text(Interpreter& shell, std::string_view path, std::string_view text,
                                    ExecutionParameters& params, std::vector<std::string> args = {});

Result<ExecutionResult> execute_program(const parser::Program& program, Interpreter& shell,
                                        ExecutionParameters& params);
Result<ExecutionResult> execute_compound_list(const parser::CompoundList& list, Interpreter& shell,
                                              ExecutionParameters& params);
Result<ExecutionResult> execute_and_or_list(const parser::AndOrList& list, Interpreter& shell,
                                            ExecutionParameters& params);
Result<ExecutionResult> execute_pipeline(const parser::Pipeline& pipeline, Interpreter& shell,
                                         ExecutionParameters& params);
// One pipeline member of any kind, on the interpreter it is given.
Result<ExecutionResult> execute_command(const parser::Command& command, Interpreter& shell,
                                        ExecutionParameters& params);
Result<ExecutionResult> execute_compound_command(const parser::Command& command, Interpreter& shell,
                                                 ExecutionParameters& params);
Result<ExecutionResult> execute_simple_command(const parser::Command& command, Interpreter& shell,
                                               ExecutionParameters& params);

// Command dispatch after expansion: special builtins (posix mode), then
// functions (when use_functions), builtins, external programs.
Result<ExecutionResult> dispatch_command(Interpreter& shell, ExecutionParameters& params, ArgumentList args,
                                         bool use_functions);

// Function registry and calls.
void define_function(Interpreter& shell, parser::FunctionRef definition, std::string source_name);
// Parses the functions the environment carried (BASH_FUNC_name%%) and
// registers them as exported; definitions that do not parse are skipped.
void register_imported_functions(Interpreter& shell);
Result<ExecutionResult> call_function(Interpreter& shell, ExecutionParameters& params, const std::string& name,
                                      std::vector<std::string> args);
// Status of a function run by name; FunctionNotFound for an unknown name.
Result<uint8_t> invoke_function(Interpreter& shell, std::string_view name, std::vector<std::string> args,
                                ExecutionParameters& params);

// Runs the handler registered for a trap number (see kTrapDebug...), under a
// trap-handler frame, leaving $? as it was. Never fails; no handler gives
// {Normal, Success}.
ExecutionResult run_trap_handler(Interpreter& shell, ExecutionParameters& params, int trap);
// The EXIT trap of a shell or subshell that ends now: runs once, then is
// removed. Returns the status the shell ends with (an `exit N` in the
// handler replaces `status`).
uint8_t run_exit_trap(Interpreter& shell, ExecutionParameters& params, uint8_t status);
// Whether a shell that `exit` or errexit ends now runs its EXIT trap where it stands, with the
// redirections in force there (in a function, a script read from a file or standard input, a
// subshell), rather than once the command string's top-level command or a substitution has
// unwound.
bool exit_trap_runs_in_place(const Interpreter& shell);
// Where such a trap runs: `here`, or outside a function the parameters the outermost eval,
// sourced file or trap handler running now was given.
ExecutionParameters& exit_trap_params(Interpreter& shell, ExecutionParameters& here);

// A whole script, as the command-line runner and sessions run it: the text
// under a script frame of `kind` named `script_name`, then the EXIT trap.
// Returns the shell's final status.
uint8_t run_script_text(Interpreter& shell, std::string_view text, std::string_view script_name,
                        ExecutionParameters& params, ScriptKind kind = ScriptKind::Executed);

}  // namespace tolv
