#include "tolv-core/error.hpp"

#include <cerrno>
#include <cstring>

namespace tolv {

namespace {

// Where "not yet implemented" items are tracked.
constexpr const char* kTrackerAddress = "https://tolv.invalid/issues";

const char* errno_symbol(int err) {
  switch (err) {
#define E(x) \
  case x:    \
    return #x;
    E(EPERM) E(ENOENT) E(ESRCH) E(EINTR) E(EIO) E(ENXIO) E(E2BIG) E(ENOEXEC) E(EBADF) E(ECHILD) E(EAGAIN)
    E(ENOMEM) E(EACCES) E(EFAULT) E(EBUSY) E(EEXIST) E(EXDEV) E(ENODEV) E(ENOTDIR) E(EISDIR) E(EINVAL)
    E(ENFILE) E(EMFILE) E(ENOTTY) E(ETXTBSY) E(EFBIG) E(ENOSPC) E(ESPIPE) E(EROFS) E(EMLINK) E(EPIPE)
    E(EDOM) E(ERANGE) E(EDEADLK) E(ENAMETOOLONG) E(ENOLCK) E(ENOSYS) E(ENOTEMPTY) E(ELOOP)
#undef E
    default:
      return "UNKNOWN";
  }
}

}  // namespace

ExitCode ExitCode::from_status(uint8_t s) {
  switch (s) {
    case 0: return {ExitCodeTag::Success, 0};
    case 1: return {ExitCodeTag::GeneralError, 0};
    case 2: return {ExitCodeTag::InvalidUsage, 0};
    case 99: return {ExitCodeTag::Unimplemented, 0};
    case 126: return {ExitCodeTag::CannotExecute, 0};
    case 127: return {ExitCodeTag::NotFound, 0};
    case 130: return {ExitCodeTag::Interrupted, 0};
    case 141: return {ExitCodeTag::BrokenPipe, 0};
    default: return {ExitCodeTag::Custom, s};
  }
}

const char* scope_type_name(ScopeType t) {
  switch (t) {
    case ScopeType::Local: return "local";
    case ScopeType::Global: return "global";
    case ScopeType::Command: return "command";
  }
  return "global";
}

Error Error::with_text(ErrorKind kind, std::string a, std::string b) {
  Error e(kind);
  e.a_ = std::move(a);
  e.b_ = std::move(b);
  return e;
}

Error Error::io(std::error_code ec, std::string text) {
  Error e(ErrorKind::IoError);
  e.a_ = text.empty() ? ec.message() : std::move(text);
  e.source_ = ErrorSource{e.a_, ec};
  return e;
}

Error Error::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

Error Error::unexpected_scope(ScopeType expected, ScopeType actual) {
  return with_text(ErrorKind::UnexpectedScopeType, scope_type_name(expected), scope_type_name(actual));
}

Error Error::int_parse(std::string digits, std::string int_type, uint32_t radix, std::string inner) {
  Error e = with_text(ErrorKind::IntParseError, std::move(digits), std::move(int_type));
  e.c_ = std::to_string(radix);
  e.d_ = std::move(inner);
  return e;
}

Error Error::builtin(std::string name, std::shared_ptr<BuiltinFailure> failure) {
  Error e = with_text(ErrorKind::BuiltinError, std::move(name));
  e.builtin_ = std::move(failure);
  return e;
}

namespace {

class TextFailure : public BuiltinFailure {
 public:
  TextFailure(std::string message, uint8_t status) : message_(std::move(message)), status_(status) {}
  std::string message() const override { return message_; }
  ExitCode exit_code() const override { return ExitCode::from_status(status_); }

 private:
  std::string message_;
  uint8_t status_;
};

}  // namespace

Error Error::builtin_text(std::string name, std::string message, uint8_t status) {
  return builtin(std::move(name), std::make_shared<TextFailure>(std::move(message), status));
}

Error Error::bad_fd(int fd) { return with_text(ErrorKind::BadFileDescriptor, std::to_string(fd)); }
Error Error::printf_failure(int n) { return with_text(ErrorKind::PrintfFailure, std::to_string(n)); }

Error Error::unimplemented_tracked(std::string what, uint32_t number) {
  return with_text(ErrorKind::UnimplementedAndTracked, std::move(what), std::to_string(number));
}

Error Error::source_failed(std::string path, std::error_code ec) {
  Error e = with_text(ErrorKind::FailedSourcingFile, std::move(path));
  e.source_ = ErrorSource{ec.message(), ec};
  return e;
}

Error Error::execute_failed(std::string command, std::error_code ec) {
  Error e = with_text(ErrorKind::FailedToExecuteCommand, std::move(command), ec.message());
  e.source_ = ErrorSource{ec.message(), ec};
  return e;
}

Error Error::platform(int err) {
  if (err < 1 || err > 106) err = 0;
  std::string text = err == 0 ? std::string("UNKNOWN: Unknown error") : std::string(errno_symbol(err)) + ": " + std::strerror(err);
  return with_text(ErrorKind::PlatformError, std::move(text));
}

std::optional<std::error_code> Error::io_error() const {
  if (kind_ == ErrorKind::IoError && source_) return source_->io;
  if (kind_ == ErrorKind::BuiltinError && builtin_) return builtin_->io_error();
  return std::nullopt;
}

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::TildeWithoutValidHome: return "cannot expand tilde expression with HOME not set";
    case ErrorKind::AssigningListToArrayMember: return "cannot assign list to array member";
    case ErrorKind::ConvertingAssociativeArrayToIndexedArray: return "cannot convert associative array to indexed array";
    case ErrorKind::ConvertingIndexedArrayToAssociativeArray: return "cannot convert indexed array to associative array";
    case ErrorKind::FailedSourcingFile: return "failed to source file: " + a_;
    case ErrorKind::FailedToSendSignal: return "failed to send signal to process";
    case ErrorKind::CannotAssignToSpecialParameter: return "cannot assign in this way";
    case ErrorKind::CheckedExpansionError: return "expansion error: " + a_;
    case ErrorKind::FunctionNotFound: return "function not found: " + a_;
    case ErrorKind::CommandNotFound: return "command not found: " + a_;
    case ErrorKind::BuiltinNotFound: return "not a shell builtin: " + a_;
    case ErrorKind::WorkingDirMissing: return "working directory does not exist: " + a_;
    case ErrorKind::FailedToExecuteCommand: return "failed to execute command '" + a_ + "': " + b_;
    case ErrorKind::HistoryItemNotFound: return "history item not found";
    case ErrorKind::Unimplemented: return "not yet implemented: " + a_;
    case ErrorKind::UnimplementedAndTracked:
      return "not yet implemented: " + a_ + "; see " + kTrackerAddress + "/" + b_;
    case ErrorKind::MissingScope: return "missing environment scope";
    case ErrorKind::MissingScopeForNewVariable: return "environment scope required for new variable is not available";
    case ErrorKind::UnexpectedScopeType:
      return "unexpected environment scope type: expected '" + a_ + "', found '" + b_ + "'";
    case ErrorKind::NotADirectory: return "not a directory: " + a_;
    case ErrorKind::IsADirectory: return "path is a directory";
    case ErrorKind::NotArray: return "variable is not an array";
    case ErrorKind::NoCurrentUser: return "no current user";
    case ErrorKind::InvalidRedirection: return "invalid redirection target";
    case ErrorKind::RedirectionFailure: return "failed to redirect to " + a_ + ": " + b_;
    case ErrorKind::EvalError: return "arithmetic evaluation error: " + a_;
    case ErrorKind::IntParseError:
      return "failed to parse '" + a_ + "' as a " + b_ + ", base-" + c_ + " integer: " + d_;
    case ErrorKind::TryIntParseError: return "integer conversion error";
    case ErrorKind::FromUtf8Error:
    case ErrorKind::Utf8Error: return "failed to decode utf-8";
    case ErrorKind::ReadonlyVariable: return "cannot mutate readonly variable";
    case ErrorKind::InvalidPattern: return "invalid pattern: '" + a_ + "'";
    case ErrorKind::RegexError: return "regex error: " + a_;
    case ErrorKind::InvalidRegexError: return "invalid regex: " + a_ + "; expression: '" + b_ + "'";
    case ErrorKind::IoError: return "i/o error: " + a_;
    case ErrorKind::BadSubstitution: return "bad substitution: " + a_;
    case ErrorKind::ChildCreationFailure: return "failed to create child process";
    case ErrorKind::FormattingError: return "an error occurred when formatting an argument";
    case ErrorKind::ParseError: return a_ + ": " + b_;
    case ErrorKind::FunctionParseError: return a_ + ": " + b_;
    case ErrorKind::WordParseError: return a_;
    case ErrorKind::TestCommandParseError: return "invalid test command";
    case ErrorKind::BindingParseError: return a_;
    case ErrorKind::ThreadingError: return "threading error";
    case ErrorKind::InvalidSignal: return a_ + ": invalid signal specification";
    case ErrorKind::PlatformError: return "platform error: " + a_;
    case ErrorKind::InvalidUmask: return "invalid umask value";
    case ErrorKind::OpenFileNotReadable: return "cannot read from " + a_;
    case ErrorKind::OpenFileNotWritable: return "cannot write to " + a_;
    case ErrorKind::BadFileDescriptor: return "bad file descriptor: " + a_;
    case ErrorKind::PrintfFailure: return "printf failure: " + a_;
    case ErrorKind::PrintfInvalidUsage: return "printf: " + a_;
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::MaxFunctionCallDepthExceeded: return "maximum function call depth exceeded";
    case ErrorKind::TimeError: return "system time error: " + a_;
    case ErrorKind::ArrayIndexOutOfRange: return "array index out of range: " + a_;
    case ErrorKind::UnhandledKeyCode: return "unhandled key code: " + a_;
    case ErrorKind::BuiltinError: return a_ + ": " + (builtin_ ? builtin_->message() : std::string());
    case ErrorKind::NotSupportedOnThisPlatform: return "operation not supported on this platform: " + a_;
    case ErrorKind::HistoryNotEnabled: return "command history is not enabled in this shell";
    case ErrorKind::ExpandingUnsetVariable: return "expanding unset variable: " + a_;
    case ErrorKind::InternalError: return "internal shell error: " + a_;
    case ErrorKind::NotInInteractiveSession: return "operation requires an interactive session";
    case ErrorKind::NotExecutingCommandString: return "operation requires command-string mode";
    case ErrorKind::TooMuchData: return "too much data";
    case ErrorKind::CannotConvertToNativeFd: return "cannot convert open file to native file descriptor";
    case ErrorKind::HistoryFileTooLargeToImport: return "history file is too large to import";
    case ErrorKind::TooManyOpenFiles: return "too many open files";
    case ErrorKind::FunctionNameShadowsSpecialBuiltin:
      return "function name '" + a_ + "' shadows a special built-in command";
    case ErrorKind::NoMatch: return "no match: " + a_;
  }
  return "internal shell error";
}

ExitCode exit_status_for_error(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::CommandNotFound: return {ExitCodeTag::NotFound, 0};
    case ErrorKind::FailedToExecuteCommand: return {ExitCodeTag::CannotExecute, 0};
    case ErrorKind::Unimplemented:
    case ErrorKind::UnimplementedAndTracked: return {ExitCodeTag::Unimplemented, 0};
    case ErrorKind::ParseError:
    case ErrorKind::FunctionParseError:
    case ErrorKind::TestCommandParseError:
    case ErrorKind::FunctionNameShadowsSpecialBuiltin: return ExitCode::invalid_usage();
    case ErrorKind::IoError: {
      auto io = e.io_error();
      if (io && (*io == std::errc::broken_pipe || io->value() == EPIPE)) return {ExitCodeTag::BrokenPipe, 0};
      return ExitCode::general_error();
    }
    case ErrorKind::BuiltinError:
      return e.builtin_failure() ? e.builtin_failure()->exit_code() : ExitCode::general_error();
    default: return ExitCode::general_error();
  }
}

}  // namespace tolv
