/*
 * Builds the shell's error values, words them as messages and turns them into exit statuses.
 * Factory functions pair a kind with text items and, for system failures, the error code behind
 * them; these details sit in a separately allocated block that an error without details does not
 * have. The message switch gives the items their meaning by kind, so a factory and its case must
 * agree on which item holds what. The exit status is chosen from the kind, and for failed
 * executions, i/o errors and builtin failures also from the stored code or failure object.
 */
#include "tolv-core/error.hpp"

#include <cerrno>
#include <cstring>

namespace tolv {

namespace {

// Where "not yet implemented" items are tracked.
constexpr const char* kTrackerAddress = "https://tolv.invalid/issues";

// Gives the symbolic spelling of an errno value for platform error texts; a number outside the
// list is still accepted and comes back as "UNKNOWN".
const char* errno_symbol(int err) {
  switch (err) {
// `case x` uses the macro's number while `#x` keeps the name as written, so E(ENOENT) returns
// "ENOENT" and not its value. Two names with one number cannot both be listed, as with EAGAIN and
// EWOULDBLOCK on Linux: the duplicate case would not compile.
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

// Statuses with a meaning of their own become a tag with the number field left at 0; other values
// keep their number under Custom. So 127 gives {NotFound, 0} and 3 gives {Custom, 3}, and the
// number means something only together with the tag.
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
  // Reached only when the value is none of the enumerators above.
  return "global";
}

// The details of an error, defined here so that the size of an Error does not depend on them. What
// a to d hold differs by kind: for an integer parse error they are digits, type, radix and inner
// reason.
struct Error::Data {
  std::string a, b, c, d;  // data items in message order
  std::optional<ErrorSource> source;
  std::shared_ptr<BuiltinFailure> builtin;
};

// Copies the detail block itself, so changing the copy's texts leaves the original alone, but the
// builtin failure object inside is shared by both. The members are listed by hand: a flag added to
// the class has to be added here too, or copies will lose it.
Error::Error(const Error& other)
    : kind_(other.kind_),
      fatal_(other.fatal_),
      abandons_command_(other.abandons_command_),
      abandons_top_command_(other.abandons_top_command_),
      reported_(other.reported_),
      ends_under_errexit_(other.ends_under_errexit_),
      ends_command_string_with_1_(other.ends_command_string_with_1_),
      abandons_with_status_2_(other.abandons_with_status_2_),
      data_(other.data_ ? new Data(*other.data_) : nullptr) {}

// The full copy is made as a temporary before this object is touched, so an allocation that throws
// leaves the old value in place. The temporary is then moved in.
Error& Error::operator=(const Error& other) {
  if (this != &other) *this = Error(other);
  return *this;
}

// Has to be defined after Data, because deleting through an incomplete type would not run the
// destructors of its strings and shared pointer.
void Error::DataDeleter::operator()(Data* d) const { delete d; }

// The writing access: creates the block on first use. The read accessors below must not go through
// it, since they are const and return a static empty value when there is no block.
Error::Data& Error::data() {
  if (!data_) data_.reset(new Data());
  return *data_;
}

// The reference points into this error's block when there is one, so it must not outlive the error
// or an assignment to it.
const std::optional<ErrorSource>& Error::source() const {
  static const std::optional<ErrorSource> none;
  return data_ ? data_->source : none;
}

const std::shared_ptr<BuiltinFailure>& Error::builtin_failure() const {
  static const std::shared_ptr<BuiltinFailure> none;
  return data_ ? data_->builtin : none;
}

// With both texts empty no block is allocated; message() then reads empty items, which gives the
// same wording as storing two empty strings.
Error Error::with_text(ErrorKind kind, std::string a, std::string b) {
  Error e(kind);
  if (a.empty() && b.empty()) return e;
  e.data().a = std::move(a);
  e.data().b = std::move(b);
  return e;
}

// An empty text is replaced by the code's own message. `text` may have been moved from by the time
// the source is built, which is why the source takes its text from d.a.
Error Error::io(std::error_code ec, std::string text) {
  Error e(ErrorKind::IoError);
  Data& d = e.data();
  d.a = text.empty() ? ec.message() : std::move(text);
  d.source = ErrorSource{d.a, ec};
  return e;
}

// The generic category makes the value comparable with std::errc conditions, which the broken pipe
// test in exit_status_for_error relies on.
Error Error::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

Error Error::unexpected_scope(ScopeType expected, ScopeType actual) {
  return with_text(ErrorKind::UnexpectedScopeType, scope_type_name(expected), scope_type_name(actual));
}

// Needs four items, so the last two are added after with_text. Digits "9z", type "i64", radix 10
// and reason R read "failed to parse '9z' as a i64, base-10 integer: R".
Error Error::int_parse(std::string digits, std::string int_type, uint32_t radix, std::string inner) {
  Error e = with_text(ErrorKind::IntParseError, std::move(digits), std::move(int_type));
  e.data().c = std::to_string(radix);
  e.data().d = std::move(inner);
  return e;
}

// A null failure is tolerated: the message then ends after "name: " and the exit status falls back
// to the general error.
Error Error::builtin(std::string name, std::shared_ptr<BuiltinFailure> failure) {
  Error e = with_text(ErrorKind::BuiltinError, std::move(name));
  e.data().builtin = std::move(failure);
  return e;
}

namespace {

// A builtin failure made of fixed text and a status. The status goes through
// ExitCode::from_status, so 2 is reported as InvalidUsage and not as Custom.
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

// The message shows only the path; the system's reason is kept in the source, where io_error()
// does not look for this kind.
Error Error::source_failed(std::string path, std::error_code ec) {
  Error e = with_text(ErrorKind::FailedSourcingFile, std::move(path));
  e.data().source = ErrorSource{ec.message(), ec};
  return e;
}

// The reason is stored twice: as text for the message, and as a code from which
// exit_status_for_error chooses between not found and cannot execute.
Error Error::execute_failed(std::string command, std::error_code ec) {
  Error e = with_text(ErrorKind::FailedToExecuteCommand, std::move(command), ec.message());
  e.data().source = ErrorSource{ec.message(), ec};
  return e;
}

Error Error::platform(int err) {
  // Numbers outside 1 to 106 are folded to 0 and get one fixed text. A number inside the range but
  // missing from errno_symbol, still gets the strerror text, after "UNKNOWN: ".
  if (err < 1 || err > 106) err = 0;
  std::string text = err == 0 ? std::string("UNKNOWN: Unknown error") : std::string(errno_symbol(err)) + ": " + std::strerror(err);
  return with_text(ErrorKind::PlatformError, std::move(text));
}

// Only two kinds answer: an i/o error from its own source, and a builtin error by asking its
// failure object. Other kinds give nothing even when they carry a source.
std::optional<std::error_code> Error::io_error() const {
  if (kind_ == ErrorKind::IoError && source()) return source()->io;
  if (kind_ == ErrorKind::BuiltinError && builtin_failure()) return builtin_failure()->io_error();
  return std::nullopt;
}

std::string Error::message() const {
  // Stands in for a missing block, so the cases below can read a to d without testing for it.
  static const Data no_data;
  const Data& data = data_ ? *data_ : no_data;
  const std::string &a = data.a, &b = data.b, &c = data.c, &d = data.d;
  switch (kind_) {
    case ErrorKind::TildeWithoutValidHome: return "cannot expand tilde expression with HOME not set";
    case ErrorKind::AssigningListToArrayMember: return "cannot assign list to array member";
    case ErrorKind::ConvertingAssociativeArrayToIndexedArray: return "cannot convert associative array to indexed array";
    case ErrorKind::ConvertingIndexedArrayToAssociativeArray: return "cannot convert indexed array to associative array";
    case ErrorKind::FailedSourcingFile: return "failed to source file: " + a;
    case ErrorKind::FailedToSendSignal: return "failed to send signal to process";
    case ErrorKind::CannotAssignToSpecialParameter: return "cannot assign in this way";
    case ErrorKind::CheckedExpansionError: return "expansion error: " + a;
    case ErrorKind::FunctionNotFound: return "function not found: " + a;
    case ErrorKind::CommandNotFound: return "command not found: " + a;
    case ErrorKind::BuiltinNotFound: return "not a shell builtin: " + a;
    case ErrorKind::WorkingDirMissing: return "working directory does not exist: " + a;
    case ErrorKind::FailedToExecuteCommand: return "failed to execute command '" + a + "': " + b;
    case ErrorKind::HistoryItemNotFound: return "history item not found";
    case ErrorKind::Unimplemented: return "not yet implemented: " + a;
    case ErrorKind::UnimplementedAndTracked:
      return "not yet implemented: " + a + "; see " + kTrackerAddress + "/" + b;
    case ErrorKind::MissingScope: return "missing environment scope";
    case ErrorKind::MissingScopeForNewVariable: return "environment scope required for new variable is not available";
    case ErrorKind::UnexpectedScopeType:
      return "unexpected environment scope type: expected '" + a + "', found '" + b + "'";
    case ErrorKind::NotADirectory: return "not a directory: " + a;
    case ErrorKind::IsADirectory: return "path is a directory";
    case ErrorKind::NotArray: return "variable is not an array";
    case ErrorKind::NoCurrentUser: return "no current user";
    case ErrorKind::InvalidRedirection: return "invalid redirection target";
    case ErrorKind::RedirectionFailure: return "failed to redirect to " + a + ": " + b;
    case ErrorKind::EvalError: return "arithmetic evaluation error: " + a;
    case ErrorKind::IntParseError:
      return "failed to parse '" + a + "' as a " + b + ", base-" + c + " integer: " + d;
    case ErrorKind::TryIntParseError: return "integer conversion error";
    case ErrorKind::FromUtf8Error:
    case ErrorKind::Utf8Error: return "failed to decode utf-8";
    case ErrorKind::ReadonlyVariable: return "cannot mutate readonly variable";
    case ErrorKind::InvalidPattern: return "invalid pattern: '" + a + "'";
    case ErrorKind::RegexError: return "regex error: " + a;
    case ErrorKind::InvalidRegexError: {
      // An expression of kilobytes is shown by its start.
      constexpr size_t kShown = 256;
      if (b.size() <= kShown) return "invalid regex: " + a + "; expression: '" + b + "'";
      // b[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
      // cut would split a character, so it moves back. With a three-byte character at bytes 255 to
      // 257, b[256] is a continuation byte and the cut goes to 255, dropping the character whole.
      size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(b[cut]) & 0xC0) == 0x80) --cut;
      // The size given is that of the full expression, not of the part shown.
      return "invalid regex: " + a + "; expression: '" + b.substr(0, cut) + "...' (" + std::to_string(b.size()) +
             " bytes)";
    }
    case ErrorKind::IoError: return "i/o error: " + a;
    case ErrorKind::BadSubstitution: return "bad substitution: " + a;
    case ErrorKind::ChildCreationFailure: return "failed to create child process";
    case ErrorKind::FormattingError: return "an error occurred when formatting an argument";
    case ErrorKind::ParseError: return a + ": " + b;
    case ErrorKind::FunctionParseError: return a + ": " + b;
    case ErrorKind::WordParseError: return a;
    case ErrorKind::TestCommandParseError: return "invalid test command";
    case ErrorKind::BindingParseError: return a;
    case ErrorKind::ThreadingError: return "threading error";
    case ErrorKind::InvalidSignal: return a + ": invalid signal specification";
    case ErrorKind::PlatformError: return "platform error: " + a;
    case ErrorKind::InvalidUmask: return "invalid umask value";
    case ErrorKind::OpenFileNotReadable: return "cannot read from " + a;
    case ErrorKind::OpenFileNotWritable: return "cannot write to " + a;
    case ErrorKind::BadFileDescriptor: return "bad file descriptor: " + a;
    case ErrorKind::PrintfFailure: return "printf failure: " + a;
    case ErrorKind::PrintfInvalidUsage: return "printf: " + a;
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::MaxFunctionCallDepthExceeded: return "maximum function call depth exceeded";
    case ErrorKind::TimeError: return "system time error: " + a;
    case ErrorKind::ArrayIndexOutOfRange: return "array index out of range: " + a;
    case ErrorKind::UnhandledKeyCode: return "unhandled key code: " + a;
    case ErrorKind::BuiltinError: return a + ": " + (data.builtin ? data.builtin->message() : std::string());
    case ErrorKind::NotSupportedOnThisPlatform: return "operation not supported on this platform: " + a;
    case ErrorKind::HistoryNotEnabled: return "command history is not enabled in this shell";
    case ErrorKind::ExpandingUnsetVariable: return "expanding unset variable: " + a;
    case ErrorKind::InternalError: return "internal shell error: " + a;
    case ErrorKind::NotInInteractiveSession: return "operation requires an interactive session";
    case ErrorKind::NotExecutingCommandString: return "operation requires command-string mode";
    case ErrorKind::TooMuchData: return "too much data";
    case ErrorKind::CannotConvertToNativeFd: return "cannot convert open file to native file descriptor";
    case ErrorKind::HistoryFileTooLargeToImport: return "history file is too large to import";
    case ErrorKind::TooManyOpenFiles: return "too many open files";
    case ErrorKind::FunctionNameShadowsSpecialBuiltin:
      return "function name '" + a + "' shadows a special built-in command";
    case ErrorKind::NoMatch: return "no match: " + a;
  }
  // Reached for a kind without a case above; a new kind needs its own case to get a better text.
  return "internal shell error";
}

ExitCode exit_status_for_error(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::CommandNotFound: return {ExitCodeTag::NotFound, 0};
    case ErrorKind::FailedToExecuteCommand: {
      // A file that is there but whose interpreter is not (or that went away) is not found.
      const auto& why = e.source();
      // The number alone does not decide: the category must be generic too, since the same value
      // in another category may mean something else. ENOENT made from errno with the generic
      // category gives NotFound, EACCES gives CannotExecute.
      if (why && why->io && why->io->value() == ENOENT && why->io->category() == std::generic_category())
        return {ExitCodeTag::NotFound, 0};
      return {ExitCodeTag::CannotExecute, 0};
    }
    case ErrorKind::Unimplemented:
    case ErrorKind::UnimplementedAndTracked: return {ExitCodeTag::Unimplemented, 0};
    case ErrorKind::ParseError:
    case ErrorKind::FunctionParseError:
    case ErrorKind::TestCommandParseError:
    case ErrorKind::FunctionNameShadowsSpecialBuiltin: return ExitCode::invalid_usage();
    case ErrorKind::IoError: {
      auto io = e.io_error();
      // The first test compares by condition, which lets a category map its own codes to broken
      // pipe; the second accepts the raw number under any category.
      if (io && (*io == std::errc::broken_pipe || io->value() == EPIPE)) return {ExitCodeTag::BrokenPipe, 0};
      return ExitCode::general_error();
    }
    case ErrorKind::BuiltinError:
      // The failure object decides the status here, so a builtin that failed on i/o gets
      // BrokenPipe only if its own exit_code() says so.
      return e.builtin_failure() ? e.builtin_failure()->exit_code() : ExitCode::general_error();
    // Word and binding parse errors end up here with the general error, unlike the parse errors
    // listed above, and so does a file that could not be sourced, whatever its code.
    default: return ExitCode::general_error();
  }
}

}  // namespace tolv
