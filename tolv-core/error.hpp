#pragma once
// The interpreter's results and errors: where control goes after a command,
// its exit status, and every error kind with its fixed message.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace tolv {

enum class ExitCodeTag : uint8_t {
  Success = 0,
  GeneralError = 1,
  InvalidUsage = 2,
  CannotExecute = 3,
  NotFound = 4,
  Interrupted = 5,
  BrokenPipe = 6,
  Unimplemented = 7,
  Custom = 8,
};

struct ExitCode {
  ExitCodeTag tag = ExitCodeTag::Success;
  uint8_t custom = 0;

  static ExitCode success() { return {}; }
  static ExitCode general_error() { return {ExitCodeTag::GeneralError, 0}; }
  static ExitCode invalid_usage() { return {ExitCodeTag::InvalidUsage, 0}; }
  // Named tags for the numbers that have one, Custom for every other byte.
  static ExitCode from_status(uint8_t status);
  uint8_t status() const {
    switch (tag) {
      case ExitCodeTag::Success: return 0;
      case ExitCodeTag::GeneralError: return 1;
      case ExitCodeTag::InvalidUsage: return 2;
      case ExitCodeTag::CannotExecute: return 126;
      case ExitCodeTag::NotFound: return 127;
      case ExitCodeTag::Interrupted: return 130;
      case ExitCodeTag::BrokenPipe: return 141;
      case ExitCodeTag::Unimplemented: return 99;
      case ExitCodeTag::Custom: return custom;
    }
    return 1;
  }
  bool operator==(const ExitCode& o) const { return status() == o.status(); }
};

enum class ControlFlowTag : uint8_t {
  Normal = 0,
  BreakLoop = 1,
  ContinueLoop = 2,
  ReturnFromFunctionOrScript = 3,
  ExitShell = 4,
};

struct ExecutionControlFlow {
  ControlFlowTag tag = ControlFlowTag::Normal;
  uint64_t levels = 0;  // BreakLoop and ContinueLoop only
};

struct ExecutionResult {
  ExecutionControlFlow next_control_flow;
  ExitCode exit_code;

  static ExecutionResult success() { return {}; }
  static ExecutionResult with_status(uint8_t status) { return {{}, ExitCode::from_status(status)}; }
};

enum class ScopeType : uint8_t { Local = 0, Global = 1, Command = 2 };
const char* scope_type_name(ScopeType t);

// The kinds, numbered in declaration order.
enum class ErrorKind : uint8_t {
  TildeWithoutValidHome,
  AssigningListToArrayMember,
  ConvertingAssociativeArrayToIndexedArray,
  ConvertingIndexedArrayToAssociativeArray,
  FailedSourcingFile,
  FailedToSendSignal,
  CannotAssignToSpecialParameter,
  CheckedExpansionError,
  FunctionNotFound,
  CommandNotFound,
  BuiltinNotFound,
  WorkingDirMissing,
  FailedToExecuteCommand,
  HistoryItemNotFound,
  Unimplemented,
  UnimplementedAndTracked,
  MissingScope,
  MissingScopeForNewVariable,
  UnexpectedScopeType,
  NotADirectory,
  IsADirectory,
  NotArray,
  NoCurrentUser,
  InvalidRedirection,
  RedirectionFailure,
  EvalError,
  IntParseError,
  TryIntParseError,
  FromUtf8Error,
  Utf8Error,
  ReadonlyVariable,
  InvalidPattern,
  RegexError,
  InvalidRegexError,
  IoError,
  BadSubstitution,
  ChildCreationFailure,
  FormattingError,
  ParseError,
  FunctionParseError,
  WordParseError,
  TestCommandParseError,
  BindingParseError,
  ThreadingError,
  InvalidSignal,
  PlatformError,
  InvalidUmask,
  OpenFileNotReadable,
  OpenFileNotWritable,
  BadFileDescriptor,
  PrintfFailure,
  PrintfInvalidUsage,
  Interrupted,
  MaxFunctionCallDepthExceeded,
  TimeError,
  ArrayIndexOutOfRange,
  UnhandledKeyCode,
  BuiltinError,
  NotSupportedOnThisPlatform,
  HistoryNotEnabled,
  ExpandingUnsetVariable,
  InternalError,
  NotInInteractiveSession,
  NotExecutingCommandString,
  TooMuchData,
  CannotConvertToNativeFd,
  HistoryFileTooLargeToImport,
  TooManyOpenFiles,
  FunctionNameShadowsSpecialBuiltin,
  NoMatch,
};
inline constexpr int kErrorKindCount = 70;

// What a builtin returns when it fails with an error of its own.
class BuiltinFailure {
 public:
  virtual ~BuiltinFailure() = default;
  virtual std::string message() const = 0;
  virtual ExitCode exit_code() const = 0;
  virtual std::optional<std::error_code> io_error() const { return std::nullopt; }
};

// The lower-level error a kind wraps, kept as display text plus, for I/O
// failures, the system error code.
struct ErrorSource {
  std::string text;
  std::optional<std::error_code> io;
};

// Errors travel up through every frame of the interpreter as part of a
// Result, so an Error is kept small: its kind and flags inline, the data
// items (which only some kinds carry) behind a pointer.
class Error {
 public:
  Error() = default;
  explicit Error(ErrorKind kind) : kind_(kind) {}
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // Builders for kinds that carry data; the data is rendered into the message.
  static Error with_text(ErrorKind kind, std::string a, std::string b = {});
  static Error io(std::error_code ec, std::string text = {});
  static Error io_errno(int err);
  static Error unimplemented(std::string what) { return with_text(ErrorKind::Unimplemented, std::move(what)); }
  static Error unexpected_scope(ScopeType expected, ScopeType actual);
  static Error int_parse(std::string digits, std::string int_type, uint32_t radix, std::string inner);
  static Error builtin(std::string name, std::shared_ptr<BuiltinFailure> failure);
  // A builtin's failure that is only a message and the status it ends with.
  static Error builtin_text(std::string name, std::string message, uint8_t status);
  static Error bad_fd(int fd);
  static Error printf_failure(int n);
  static Error unimplemented_tracked(std::string what, uint32_t number);
  static Error source_failed(std::string path, std::error_code ec);
  static Error execute_failed(std::string command, std::error_code ec);
  static Error platform(int err);

  ErrorKind kind() const { return kind_; }
  bool fatal() const { return fatal_; }
  Error& set_fatal(bool f = true) {
    fatal_ = f;
    return *this;
  }
  // The error abandons the whole top-level command, through any function
  // calls it is in, not only the failing command (as bash does for an
  // assignment statement to a readonly variable); the shell goes on with
  // the next command.
  bool abandons_command() const { return abandons_command_; }
  Error& set_abandons_command(bool a = true) {
    abandons_command_ = a;
    return *this;
  }
  // Stronger than abandoning the command: the error unwinds through eval
  // and sourced files too, up to the top level (as bash does for a failed
  // arithmetic evaluation in a subscript or an integer assignment). A
  // script read from a file goes on with its next command; a command
  // string's shell, and any subshell, ends with status 1.
  bool abandons_top_command() const { return abandons_top_command_; }
  Error& set_abandons_top_command() {
    abandons_command_ = true;
    abandons_top_command_ = true;
    return *this;
  }
  // An abandoning error that ends the shell, with status 1, where errexit
  // is in effect at the level that catches it (bash's bad substitutions and
  // failed assignment statements do; failed arithmetic does not).
  bool ends_under_errexit() const { return ends_under_errexit_; }
  Error& set_ends_under_errexit() {
    ends_under_errexit_ = true;
    return *this;
  }
  // A fatal error that ends a command string with status 1 rather than
  // 127 (bash's nounset failure of `${#name[@]}`).
  bool ends_command_string_with_1() const { return ends_command_string_with_1_; }
  Error& set_ends_command_string_with_1() {
    ends_command_string_with_1_ = true;
    return *this;
  }
  // An abandoning error whose command ends with status 2 where a script
  // file's reader, a ( ) subshell or a background job catches it (bash's
  // failed default assignment `${name:=word}` to a readonly variable); a
  // command string's top level, a substitution and eval see status 1.
  bool abandons_with_status_2() const { return abandons_with_status_2_; }
  Error& set_abandons_with_status_2(bool on = true) {
    abandons_with_status_2_ = on;
    return *this;
  }
  // Already written to standard error where it happened (while unwinding
  // through eval or a sourced file); the top level does not repeat it.
  bool reported() const { return reported_; }
  Error& set_reported() {
    reported_ = true;
    return *this;
  }
  // Gives this error the other's effect on control (fatal, abandoning,
  // already reported), for an error that wraps another.
  Error& take_effect_of(const Error& other) {
    fatal_ = other.fatal_;
    abandons_command_ = other.abandons_command_;
    abandons_top_command_ = other.abandons_top_command_;
    reported_ = other.reported_;
    ends_under_errexit_ = other.ends_under_errexit_;
    ends_command_string_with_1_ = other.ends_command_string_with_1_;
    abandons_with_status_2_ = other.abandons_with_status_2_;
    return *this;
  }
  // The display text: exactly the kind's message.
  std::string message() const;
  const std::optional<ErrorSource>& source() const;
  // The operating-system cause, when the kind carries one.
  std::optional<std::error_code> io_error() const;
  const std::shared_ptr<BuiltinFailure>& builtin_failure() const;

 private:
  ErrorKind kind_ = ErrorKind::InternalError;
  bool fatal_ = false;
  bool abandons_command_ = false;
  bool abandons_top_command_ = false;
  bool reported_ = false;
  bool ends_under_errexit_ = false;
  bool ends_command_string_with_1_ = false;
  bool abandons_with_status_2_ = false;
  struct Data;
  struct DataDeleter {
    void operator()(Data* d) const;  // out of line: the data's type is private to error.cpp
  };
  Data& data();
  std::unique_ptr<Data, DataDeleter> data_;
};

ExitCode exit_status_for_error(const Error& e);

template <class T>
using Result = vorn::base::Result<T, Error>;
using Status = vorn::base::Result<void, Error>;

inline vorn::base::Err<Error> fail(Error e) { return vorn::base::Err<Error>{std::move(e)}; }
inline vorn::base::Err<Error> fail(ErrorKind k) { return vorn::base::Err<Error>{Error(k)}; }

}  // namespace tolv
