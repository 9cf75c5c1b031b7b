/*
 * Answers the single tests of a conditional expression: file, string, option and variable tests
 * and integer comparisons. The unary evaluator turns a file operand into a full path before asking
 * the system about it, while the binary evaluator hands file pairs and numbers to the comparison
 * functions further down. A missing file or a malformed number makes a test false; a failed Result
 * is kept for such cases as a stat that fails after an earlier check passed, a timestamp out of
 * range or a predicate not handled here. No state is kept between calls.
 */
#include "tolv-core/extendedtests.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-core/options.hpp"
#include "tolv-core/sys/unix/terminal.hpp"

namespace tolv {

namespace {

// The whole text has to be a number: "+12" gives 12 and "010" gives 10, while "1 2" and "0x1f"
// give nothing.
template <class Int>
std::optional<Int> parse_decimal(std::string_view t) {
  // A digit or sign first and a digit last leave nothing to trim.
  const bool untrimmed = !t.empty() && vorn::base::is_ascii_digit(t.back()) &&
                         (vorn::base::is_ascii_digit(t.front()) || t.front() == '-' || t.front() == '+');
  if (!untrimmed) t = vorn::base::utf8::trim_white_space(t);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Blank text and a lone sign end up empty here; without this check both loops would be skipped
  // and the result would be 0.
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  // Read the magnitude negated so the most negative value fits.
  Int v = 0;
  for (char c : t) {
    Int d = static_cast<Int>(c - '0');
    // Tests for overflow before it can happen. With 32 bits and v at -214748364, a digit 8 gives
    // the limit -214748364 and passes, reaching -2147483648; a digit 9 gives the limit -214748363
    // and is refused.
    if (v < (std::numeric_limits<Int>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The lowest value has no positive counterpart, so with 32 bits "2147483648" is refused
    // although "-2147483648" is accepted.
    if (v == std::numeric_limits<Int>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// A C string ends at its first NUL, so a path holding one would make the system look at a
// different, shorter name.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// st may be used only after a true result. Symbolic links are followed, so a link whose target is
// missing counts as missing.
bool stat_path(const std::string& path, struct stat& st) {
  return !has_nul(path) && !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// access checks against the real user and group ids, not the effective ones.
bool access_ok(const std::string& path, int mode) {
  return !has_nul(path) && !path.empty() && ::access(path.c_str(), mode) == 0;
}

// Call this directly after the failed system call, before another call can overwrite errno.
Error io_error_now() { return Error::io_errno(errno); }

// Seconds decide first, then nanoseconds: 10 s and 5 ns is newer than 9 s and 900 ns. Equal times
// are neither newer nor older.
Result<bool> compare_mtime(const struct stat& a, const struct stat& b, bool newer) {
  for (const auto* s : {&a, &b})
    if (s->st_mtim.tv_nsec < 0 || s->st_mtim.tv_nsec > 999999999)
      return fail(Error::io(std::make_error_code(std::errc::invalid_argument), "invalid timestamp"));
  auto key = [](const struct stat& s) { return std::pair(s.st_mtim.tv_sec, s.st_mtim.tv_nsec); };
  return newer ? key(a) > key(b) : key(a) < key(b);
}

bool type_is(const std::string& path, unsigned type) {
  auto mode = file_metadata(path);
  // The type field is compared as a whole because type values share bits: 0060000 contains
  // 0020000, so testing single bits would mix up two kinds of device.
  return mode && (*mode & 0170000) == type;
}

bool bit_set(const std::string& path, unsigned bit) {
  auto mode = file_metadata(path);
  return mode && (*mode & bit) != 0;
}

}  // namespace

const char* unary_predicate_text(UnaryPredicate p) { return parser::unary_test_operator_text(p).data(); }

std::optional<UnaryPredicate> parse_unary_predicate(std::string_view op) { return parser::find_unary_test_operator(op); }

std::optional<BinaryPredicate> parse_binary_predicate(std::string_view op) {
  return parser::find_binary_test_operator(op);
}

// With "/a" the operand "b" becomes "/a/b", with "/" it becomes "/b", and with no directory "./b".
// An empty operand stays empty, so a file test on it fails instead of testing the directory
// itself.
std::string resolve_test_path(const std::string& working_dir, std::string_view operand) {
  if (operand.empty() || operand[0] == '/') return std::string(operand);
  std::string p = working_dir.empty() ? std::string(".") : working_dir;
  if (p.back() != '/') p += '/';
  p.append(operand);
  return p;
}

Result<bool> evaluate_unary_test_predicate(UnaryPredicate p, std::string_view operand, const Interpreter& shell,
                                           const ExecutionParameters& params) {
  // The names of a process's own descriptors mean this execution's.
  auto path = [&] {
    // Runs only in the cases that call it, so string, option and variable tests build no path.
    std::string full = resolve_test_path(shell.working_dir, operand);
    if (auto own = own_descriptor_path(full, params, shell.open_files)) return std::move(*own);
    return full;
  };
  struct stat st{};
  switch (p) {
    case UnaryPredicate::FileExists: return stat_path(path(), st);
    case UnaryPredicate::BlockSpecialFile: return type_is(path(), 0060000);
    case UnaryPredicate::CharacterSpecialFile: return type_is(path(), 0020000);
    case UnaryPredicate::NamedPipe: return type_is(path(), 0010000);
    case UnaryPredicate::Socket: return type_is(path(), 0140000);
    case UnaryPredicate::Directory: return stat_path(path(), st) && S_ISDIR(st.st_mode);
    case UnaryPredicate::RegularFile: return stat_path(path(), st) && S_ISREG(st.st_mode);
    case UnaryPredicate::SymbolicLink: {
      std::string pp = path();
      // lstat looks at the link itself, so a dangling link is true here though FileExists is false
      // for it.
      return !pp.empty() && !has_nul(pp) && ::lstat(pp.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    case UnaryPredicate::SetGroupId: return bit_set(path(), 02000);
    case UnaryPredicate::StickyBit: return bit_set(path(), 01000);
    case UnaryPredicate::SetUserId: return bit_set(path(), 04000);
    case UnaryPredicate::Readable: return access_ok(path(), R_OK);
    case UnaryPredicate::Writable: return access_ok(path(), W_OK);
    case UnaryPredicate::Executable: return access_ok(path(), X_OK);
    case UnaryPredicate::NonEmptyFile: return stat_path(path(), st) && st.st_size > 0;
    case UnaryPredicate::Terminal: {
      auto n = parse_decimal<int32_t>(operand);
      // The operand is a descriptor number, not a path. Negative values must go before the cast,
      // which would turn -1 into 4294967295.
      if (!n || *n < 0) return false;
      auto file = params.fd(shell.open_files, static_cast<uint32_t>(*n));
      return file && file->is_terminal();
    }
    case UnaryPredicate::OwnedByEffectiveGroup:
    case UnaryPredicate::OwnedByEffectiveUser: {
      std::string pp = path();
      if (!stat_path(pp, st)) return false;
      // A file that disappears after the check above is reported as an error rather than as false.
      if (::stat(pp.c_str(), &st) != 0) return fail(io_error_now());
      return p == UnaryPredicate::OwnedByEffectiveGroup ? st.st_gid == getegid() : st.st_uid == geteuid();
    }
    case UnaryPredicate::ModifiedSinceLastRead: {
      // bash answers -N: modified after it was last read, to the nanosecond.
      if (!stat_path(path(), st)) return false;
      auto key = [](const timespec& t) { return std::pair(t.tv_sec, t.tv_nsec); };
      return key(st.st_mtim) > key(st.st_atim);
    }
    case UnaryPredicate::ShellOptionEnabled: {
      // An unknown option name is simply false, not an error.
      auto def = find_set_o_option(operand);
      return def ? def->get(shell.options) : false;
    }
    case UnaryPredicate::VariableSet:
    case UnaryPredicate::VariableIsNameRef: {
      auto v = shell.env.get(operand);
      // A variable that exists without a value counts as unset for both tests.
      if (!v || v->second->value.is_unset()) return false;
      return p == UnaryPredicate::VariableSet || v->second->treat_as_nameref;
    }
    case UnaryPredicate::StringIsEmpty: return operand.empty();
    case UnaryPredicate::StringIsNonEmpty: return !operand.empty();
  }
  return false;
}

Result<bool> evaluate_binary_test_predicate(BinaryPredicate p, std::string_view left, std::string_view right,
                                            const Interpreter& shell) {
  switch (p) {
    case BinaryPredicate::SameFile: return file_same_as(shell.working_dir, left, right);
    case BinaryPredicate::NewerThan: return file_newer_than(shell.working_dir, left, right);
    case BinaryPredicate::OlderThan: return file_older_than(shell.working_dir, left, right);
    // Texts are compared byte for byte: "01" and "1" differ here but are the same under IntEqual.
    case BinaryPredicate::StringsEqual: return left == right;
    case BinaryPredicate::StringsNotEqual: return left != right;
    // string_view compares bytes as unsigned char, shorter prefix first.
    case BinaryPredicate::LeftSortsBefore: return left < right;
    case BinaryPredicate::LeftSortsAfter: return left > right;
    case BinaryPredicate::IntEqual: return test_integer_compare(left, right, IntComparison::Equal);
    case BinaryPredicate::IntNotEqual: return test_integer_compare(left, right, IntComparison::NotEqual);
    case BinaryPredicate::IntLess: return test_integer_compare(left, right, IntComparison::Less);
    case BinaryPredicate::IntLessOrEqual: return test_integer_compare(left, right, IntComparison::LessOrEqual);
    case BinaryPredicate::IntGreater: return test_integer_compare(left, right, IntComparison::Greater);
    case BinaryPredicate::IntGreaterOrEqual: return test_integer_compare(left, right, IntComparison::GreaterOrEqual);
    // Pattern and regex matches are not evaluated here; they leave the switch and return the error
    // below.
    case BinaryPredicate::PatternMatch:
    case BinaryPredicate::PatternNoMatch:
    case BinaryPredicate::RegexMatch: break;
  }
  return fail(Error::unimplemented("unsupported test binary predicate"));
}

std::optional<int64_t> parse_test_integer(std::string_view text) { return parse_decimal<int64_t>(text); }

bool test_integer_compare(std::string_view left, std::string_view right, IntComparison c) {
  auto l = parse_decimal<int64_t>(left);
  auto r = parse_decimal<int64_t>(right);
  // Text that is no integer makes the answer false whatever the comparison, so "a" and "b" fail
  // NotEqual too.
  if (!l || !r) return false;
  switch (c) {
    case IntComparison::Equal: return *l == *r;
    case IntComparison::NotEqual: return *l != *r;
    case IntComparison::Less: return *l < *r;
    case IntComparison::LessOrEqual: return *l <= *r;
    case IntComparison::Greater: return *l > *r;
    case IntComparison::GreaterOrEqual: return *l >= *r;
  }
  return false;
}

Result<bool> file_same_as(const std::string& working_dir, std::string_view left, std::string_view right) {
  std::string l = resolve_test_path(working_dir, left), r = resolve_test_path(working_dir, right);
  // Both files must be readable, not just present; otherwise the answer is false without an error.
  if (!access_ok(l, R_OK) || !access_ok(r, R_OK)) return false;
  struct stat a{}, b{};
  if (::stat(l.c_str(), &a) != 0 || ::stat(r.c_str(), &b) != 0) return fail(io_error_now());
  // Inode numbers are unique only within one device, so both fields must agree. Hard links to one
  // file therefore count as the same file.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<bool> file_newer_than(const std::string& working_dir, std::string_view left, std::string_view right) {
  struct stat a{}, b{};
  // The left file is checked first, so two missing files give false, while an existing left file
  // is newer than a missing right one.
  if (!stat_path(resolve_test_path(working_dir, left), a)) return false;
  if (!stat_path(resolve_test_path(working_dir, right), b)) return true;
  return compare_mtime(a, b, true);
}

Result<bool> file_older_than(const std::string& working_dir, std::string_view left, std::string_view right) {
  struct stat a{}, b{};
  bool has_left = stat_path(resolve_test_path(working_dir, left), a);
  bool has_right = stat_path(resolve_test_path(working_dir, right), b);
  // A missing left file is older than an existing right one, which is why both are looked up
  // before deciding; two missing files give false.
  if (!has_left) return has_right;
  if (!has_right) return false;
  return compare_mtime(a, b, false);
}

}  // namespace tolv
