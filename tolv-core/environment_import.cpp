/*
 * Fills the shell's variable table at startup and supplies the values that are computed on each
 * read. Inherited NAME=value entries become exported globals, except that function definitions go
 * to a separate list and OLDPWD is dropped. The well-known variables come next; several are added
 * only if still unset and SHLVL builds on the inherited number, so the import has to run first.
 * Computed variables pair a getter, which works from the interpreter's live state or a fallback
 * when given null, with a setter that by default ignores the assigned text. The line and call
 * stack accessors at the end feed those getters.
 */
#include "tolv-core/environment_import.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/sys/unix/users.hpp"
#include "tolv-parser/printer.hpp"

// The C library's array of NAME=value strings, ended by a null pointer; POSIX leaves its
// declaration to the program.
extern char** environ;

namespace tolv {

namespace {

using vorn::base::utf8::decode_lossy;

// An exported function travels in the environment as BASH_FUNC_name%%. A "%" cannot occur in a
// shell variable name, so such an entry never clashes with a variable.
constexpr std::string_view kFunctionPrefix = "BASH_FUNC_";
constexpr std::string_view kFunctionSuffix = "%%";

// The machine the shell was built for, as HOSTTYPE and MACHTYPE name it.
#if defined(__x86_64__)
constexpr const char* kHostType = "x86_64";
constexpr const char* kMachineType = "x86_64-pc-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kHostType = "aarch64";
constexpr const char* kMachineType = "aarch64-unknown-linux-gnu";
#else
constexpr const char* kHostType = "unknown";
constexpr const char* kMachineType = "unknown-unknown-linux-gnu";
#endif

ShellVariable string_var(std::string text) {
  ShellVariable v(std::move(text));
  return v;
}

// With the default setter an assignment has no effect, and the next read computes the value again.
// Variables that need element_setter or takes_text have them filled in later, by
// initialize_well_known_variables.
ShellValue dynamic_value(DynamicGetter getter, DynamicSetter setter = ignore_assignment_setter) {
  return ShellValue(ShellValue::Dynamic{std::move(getter), std::move(setter), {}, {}});
}

ShellVariable dynamic_var(DynamicGetter getter, bool integer = false, bool readonly = false,
                          DynamicSetter setter = ignore_assignment_setter) {
  ShellVariable v(dynamic_value(std::move(getter), std::move(setter)));
  v.treat_as_integer = integer;
  v.readonly = readonly;
  return v;
}

// A variable that exists without a value counts as unset, but one inherited with empty text does
// not: HISTFILE= in the environment keeps its empty text and blocks the default.
bool unset_or_absent(const Interpreter& interp, std::string_view name) {
  auto found = interp.env.get(name);
  return !found || found->second->value.is_unset();
}

std::string unsigned_decimal(uint64_t n) { return std::to_string(n); }

ShellValue unset_indexed() { return ShellValue(ShellValue::Unset{UnsetKind::IndexedArray}); }

// Looks at the whole stack, not just its top, so a file sourced from within a function still
// counts as running in one.
bool has_function_frame(const Interpreter& interp) {
  return std::any_of(interp.call_stack.begin(), interp.call_stack.end(),
                     [](const CallFrame& f) { return f.kind == CallFrameKind::Function; });
}

// --- getters -----------------------------------------------------------

ShellValue bashopts_getter(InterpreterAccess* a) { return a ? ShellValue(bashopts_value(a->options())) : ShellValue(std::string()); }
ShellValue shellopts_getter(InterpreterAccess* a) { return a ? ShellValue(shellopts_value(a->options())) : ShellValue(std::string()); }

// Each read builds a fresh copy, so changing the returned map would not reach the shell.
// Assignments to single elements go through the element setter installed in
// initialize_well_known_variables.
ShellValue aliases_getter(InterpreterAccess* a) {
  AssociativeMap m;
  if (a) m.insert(a->interpreter().aliases.begin(), a->interpreter().aliases.end());
  return ShellValue(std::move(m));
}

ShellValue cmds_getter(InterpreterAccess* a) {
  AssociativeMap m;
  if (a) {
    for (const auto& [name, path] : a->interpreter().program_location_cache.entries()) m[name] = decode_lossy(path);
  }
  return ShellValue(std::move(m));
}

// One count per frame, innermost first: a function called with two arguments from a frame that has
// one gives "2", "1". Trap handler frames are left out, and without extdebug the array is empty.
// argv_getter must skip the same frames, or the counts would no longer line up with its arguments.
ShellValue argc_getter(InterpreterAccess* a) {
  std::vector<std::string> out;
  if (a && a->options().extdebug) {
    const auto& stack = a->interpreter().call_stack;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (it->kind == CallFrameKind::TrapHandler) continue;
      out.push_back(unsigned_decimal(it->args.size()));
    }
  }
  return ShellValue::indexed_array_from_strs(out);
}

ShellValue argv_getter(InterpreterAccess* a) {
  std::vector<std::string> out;
  if (a && a->options().extdebug) {
    const auto& stack = a->interpreter().call_stack;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (it->kind == CallFrameKind::TrapHandler) continue;
      // Reversed within each frame as well, so the last argument of the innermost call comes
      // first: a call with a b contributes "b", "a".
      out.insert(out.end(), it->args.rbegin(), it->args.rend());
    }
  }
  return ShellValue::indexed_array_from_strs(out);
}

ShellValue argv0_getter(InterpreterAccess* a) {
  return ShellValue(a ? a->dollar_zero().value_or(std::string()) : std::string());
}

// The last command noted as it started, written out as bash shows it.
ShellValue bash_command_getter(InterpreterAccess* a) {
  if (!a) return ShellValue(std::string());
  const auto& noted = a->interpreter().noted_command;
  // The command is held weakly, so it can be printed only while its tree is still alive; after
  // that, or after an assignment to BASH_COMMAND, the stored text answers.
  if (auto command = noted.command.lock()) return ShellValue(parser::print_running_command(*command));
  return ShellValue(noted.text);
}

ShellValue lineno_getter(InterpreterAccess* a) { return ShellValue(unsigned_decimal(a ? a->current_line() : 1)); }

// One entry of the call stack as FUNCNAME, BASH_SOURCE and BASH_LINENO show
// it, innermost first: functions, sourced files ("source") and the script
// file ("main"). A command string (-c) has no file and no entry of its own.
struct ShownFrame {
  std::string function;
  std::string source;
  uint32_t line;  // where it was called from; 0 for the script itself
};

// A frame does not record where it was called from. That line is the current line of the frame
// below it, or the top-level line for the bottom frame. Frames of other kinds get no entry but
// still serve as the caller of the frame above them.
std::vector<ShownFrame> shown_frames(InterpreterAccess& a) {
  const auto& stack = a.interpreter().call_stack;
  std::vector<ShownFrame> out;
  // The test comes before the decrement, so a stack of 3 visits 2, 1, 0 and the unsigned index
  // never wraps inside the body.
  for (size_t i = stack.size(); i-- > 0;) {
    const CallFrame& f = stack[i];
    uint32_t called_at = i > 0 ? a.frame_line(i - 1) : a.current_line_at_top();
    if (f.kind == CallFrameKind::Function) {
      out.push_back({f.name, f.source_name, called_at});
    } else if (f.kind == CallFrameKind::Script && f.script_kind == ScriptKind::Sourced) {
      out.push_back({"source", f.source_name, called_at});
    } else if (f.kind == CallFrameKind::Script && f.script_kind == ScriptKind::Executed) {
      out.push_back({"main", f.source_name, 0});
    }
  }
  return out;
}

// BASH_LINENO, BASH_SOURCE and FUNCNAME are all drawn from shown_frames, so the same index in each
// describes the same frame.
ShellValue bash_lineno_getter(InterpreterAccess* a) {
  std::vector<std::string> out;
  if (a) {
    for (const auto& f : shown_frames(*a)) out.push_back(unsigned_decimal(f.line));
  }
  return ShellValue::indexed_array_from_strs(out);
}

ShellValue bash_source_getter(InterpreterAccess* a) {
  std::vector<std::string> out;
  if (a) {
    for (auto& f : shown_frames(*a)) out.push_back(std::move(f.source));
  }
  return ShellValue::indexed_array_from_strs(out);
}

// Only while a function runs.
ShellValue funcname_getter(InterpreterAccess* a) {
  // Outside a function the result is an unset array rather than an empty one, so the name tests as
  // not set.
  if (!a || !has_function_frame(a->interpreter())) return unset_indexed();
  std::vector<std::string> out;
  for (auto& f : shown_frames(*a)) out.push_back(std::move(f.function));
  return ShellValue::indexed_array_from_strs(out);
}

ShellValue bashpid_getter(InterpreterAccess* a) {
  return ShellValue(std::to_string(a ? a->interpreter().process_id : static_cast<int64_t>(::getpid())));
}

ShellValue subshell_getter(InterpreterAccess* a) { return ShellValue(unsigned_decimal(a ? a->interpreter().subshell_depth : 0)); }

ShellValue dirstack_getter(InterpreterAccess* a) {
  std::vector<std::string> out;
  if (a) {
    // As dirs lists it: the working directory, then the newest entry first.
    const Interpreter& shell = a->interpreter();
    out.push_back(decode_lossy(shell.working_dir));
    for (auto it = shell.directory_stack.rbegin(); it != shell.directory_stack.rend(); ++it) {
      out.push_back(decode_lossy(*it));
    }
  }
  return ShellValue::indexed_array_from_strs(out);
}

std::chrono::nanoseconds since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which epochseconds_getter's cast to
  // unsigned would turn into a huge number; it is held at 0 instead.
  return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

ShellValue epochrealtime_getter(InterpreterAccess*) {
  return ShellValue(format_epoch_realtime(since_epoch().count()));
}

ShellValue epochseconds_getter(InterpreterAccess*) {
  return ShellValue(unsigned_decimal(static_cast<uint64_t>(since_epoch().count() / 1000000000)));
}

// Moves the effective group to the front and keeps the order of the rest: 4, 24, 1000 with
// effective group 1000 becomes 1000, 4, 24. An effective group missing from the list is not added,
// and a failed lookup gives an empty list.
std::vector<uint32_t> groups_for_display() {
  auto ids = get_current_user_group_ids();
  if (!ids.ok()) return {};
  std::vector<uint32_t> list = std::move(*ids);
  uint32_t egid = get_effective_gid();
  auto it = std::find(list.begin(), list.end(), egid);
  if (it != list.end() && it != list.begin()) {
    list.erase(it);
    list.insert(list.begin(), egid);
  }
  return list;
}

ShellValue groups_getter(InterpreterAccess*) { return ShellValue::indexed_array_from_ids(groups_for_display()); }

ShellValue histcmd_getter(InterpreterAccess* a) {
  const auto& history = a ? a->interpreter().history : nullptr;
  // With base 1 and 5 entries this is 5; with base 11 and 5 entries it is 15. Without a history it
  // is 0.
  return ShellValue(unsigned_decimal(history ? history->base() - 1 + history->size() : 0));
}

ShellValue pipestatus_getter(InterpreterAccess* a) {
  if (!a) return ShellValue::indexed_array_from_exit_codes({});
  return ShellValue::indexed_array_from_exit_codes(a->interpreter().last_pipeline_statuses);
}

ShellValue seconds_getter(InterpreterAccess* a) {
  if (!a) return ShellValue(std::string("0"));
  const auto& interp = a->interpreter();
  // Reading changes state: from now on takes_text answers false, so later assignments to SECONDS
  // are evaluated as arithmetic. The interpreter is a const reference here, so this member has to
  // stay mutable.
  interp.seconds_read = true;
  return ShellValue(std::to_string(epoch_seconds_now() - interp.seconds_base + interp.seconds_offset));
}

// The assigned text arrives evaluated (the variables are integers).
int64_t assigned_number(std::string_view text) {
  // from_chars leaves n untouched when it finds no number or one out of range, so such text gives
  // 0. Characters after the number are ignored.
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// SECONDS takes a plain decimal number: white space before it, blanks
// after it and a sign are allowed; any other text, or a number out of
// range, counts as 0.
int64_t seconds_number(std::string_view text) {
  // strtoll needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older value would look like a range
  // error.
  errno = 0;
  const long long n = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end == copy.c_str()) return 0;
  // Looks at what follows the digits: " 42 " gives 42, while "4x" gives 0.
  for (const char* p = end; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t') return 0;
  return n;
}

// SECONDS=n counts on from n.
void seconds_setter(Interpreter& interp, std::string_view text) {
  // Offset and base are set together: SECONDS=10 at second 500 reads as 507 - 500 + 10 = 17 at
  // second 507.
  interp.seconds_offset = seconds_number(text);
  interp.seconds_base = epoch_seconds_now();
}

// RANDOM=n seeds the shell's own sequence, so a seed repeats its numbers.
void random_setter(Interpreter& interp, std::string_view text) {
  // Only the low 32 bits of the number are kept. From here on random_getter draws from the seeded
  // sequence. It also skips a value equal to the previous one, so random_last is reset along with
  // the seed; otherwise the same seed could start differently depending on what was read before.
  interp.random_seed = static_cast<uint32_t>(assigned_number(text));
  interp.random_last = 0;
}

std::string system_host_name() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // POSIX does not say whether a truncated name is terminated, so the last byte is forced to zero
  // before the length is taken.
  buf[sizeof buf - 1] = '\0';
  return decode_lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

// The home directory for HISTFILE: HOME's text, else the user database's.
std::optional<std::string> home_dir_of(const Interpreter& interp) {
  // A HOME that exists but has no text gives an empty path; the user database is asked only when
  // the variable is absent.
  if (auto found = interp.env.get("HOME")) {
    InterpreterAccess access(interp);
    return found->second->value.to_text(&access).value_or(std::string());
  }
  return get_current_user_home_dir();
}

}  // namespace

void ignore_assignment_setter(Interpreter&, std::string_view) {}

// Brings the variable in line with the option and acts only when the two disagree. An existing
// value is therefore kept, and repeated calls change nothing.
void sync_posix_variable(Interpreter& interp) {
  auto found = interp.env.get("POSIXLY_CORRECT");
  const bool set = found && !found->second->value.is_unset();
  if (interp.options.posix && !set) {
    (void)interp.env.update_or_add("POSIXLY_CORRECT", AssignedValue::make_scalar("y"), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global);
  } else if (!interp.options.posix && set) {
    (void)interp.env.unset("POSIXLY_CORRECT");
  }
}

// The name alone is not enough: a DIRSTACK whose value is not computed is treated as an ordinary
// variable.
bool is_directory_stack_variable(const ShellVariable& var, std::string_view name) {
  return name == "DIRSTACK" && var.value.is_dynamic();
}

void assign_directory_stack_element(Interpreter& interp, int64_t index, std::string_view text, bool append) {
  auto& stack = interp.directory_stack;
  // Index 0 is the working directory, which is not in directory_stack, hence the extra 1. With a
  // stack of /a, /b the shown list is the working directory, /b, /a. Index 1 maps to stack[1], and
  // -1 becomes 2 and maps to stack[0]. Index 0 and anything out of range are ignored without an
  // error.
  const auto count = static_cast<int64_t>(stack.size()) + 1;
  if (index < 0) index += count;
  if (index <= 0 || index >= count) return;
  std::string& entry = stack[stack.size() - static_cast<size_t>(index)];
  entry = append ? entry + std::string(text) : std::string(text);
}

uint32_t next_random_word() {
  // Words come from the operating system's cryptographic generator, drawn
  // 64 at a time into a per-thread buffer.
  thread_local std::array<uint32_t, 64> buffer{};
  // Starts at the end of the buffer, so the first call in each thread fills it before any word is
  // handed out.
  thread_local size_t next = buffer.size();
  if (next >= buffer.size()) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    size_t want = sizeof(buffer), got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal; the loop
    // then asks again for what is left of the 256 bytes.
    while (got < want) {
      ssize_t n = ::getrandom(bytes + got, want - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<size_t>(n);
    }
    next = 0;
  }
  return buffer[next++];
}

uint32_t next_seeded_random(uint32_t& seed) {
  // The multiplicative generator x' = 16807 x mod (2^31 - 1), computed in
  // parts that cannot overflow; a zero seed is replaced, as it would stay 0.
  int64_t x = seed == 0 ? 123459876 : seed;
  // Works because 2^31 - 1 = 16807 x 127773 + 2836, which lets the product be split into two small
  // parts. A negative difference is brought back into range by adding the modulus. For seed 1 this
  // gives 16807 x 1 - 2836 x 0 = 16807.
  int64_t t = 16807 * (x % 127773) - 2836 * (x / 127773);
  if (t < 0) t += 2147483647;
  // The new state goes back through the reference, so the next call continues the sequence.
  seed = static_cast<uint32_t>(t);
  // Folds the upper half of the state onto the lower and keeps 15 bits, which gives 0 to 32767.
  // The state 16807 has an empty upper half and comes out as 16807.
  return ((seed >> 16) ^ (seed & 65535)) & 32767;
}

ShellValue random_getter(InterpreterAccess* a) {
  // Shifting a 32-bit word right by 17 leaves its top 15 bits, the same range of 0 to 32767 as the
  // seeded generator.
  if (!a) return ShellValue(unsigned_decimal(next_random_word() >> 17));
  const auto& interp = a->interpreter();
  uint32_t value = 0;
  // Draws again while the value equals the previous one, so two reads in a row always differ. With
  // a seed set, each extra draw also advances the shell's stored seed.
  do {
    value = interp.random_seed ? next_seeded_random(*interp.random_seed) : next_random_word() >> 17;
  } while (value == interp.random_last);
  interp.random_last = value;
  return ShellValue(unsigned_decimal(value));
}
ShellValue srandom_getter(InterpreterAccess*) { return ShellValue(unsigned_decimal(next_random_word())); }

std::string format_epoch_realtime(int64_t nanoseconds) {
  if (nanoseconds < 0) nanoseconds = 0;
  // Microseconds within the second, cut off rather than rounded and padded to six digits below:
  // 1000042999 ns gives 42, so the text is "1.000042". Without the padding it would read as 1.42.
  std::string micros = unsigned_decimal(static_cast<uint64_t>(nanoseconds % 1000000000 / 1000));
  return unsigned_decimal(static_cast<uint64_t>(nanoseconds / 1000000000)) + "." + std::string(6 - micros.size(), '0') + micros;
}

// "2" and "+2" give "3"; a missing or empty level counts as 0 and gives "1". Text that is not
// wholly an unsigned number in range, such as "-1", "2x" or a lone "+", starts over at "1".
std::string next_shell_level(std::optional<std::string_view> inherited) {
  std::string_view text = inherited.value_or("0");
  if (text.empty()) text = "0";
  if (text.front() == '+') text.remove_prefix(1);
  uint32_t level = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), level);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return "1";
  return unsigned_decimal(static_cast<uint32_t>(level + 1));
}

std::optional<std::string_view> exported_function_name(std::string_view env_name) {
  // The size test comes first so that the subtraction below cannot wrap around. BASH_FUNC_greet%%
  // has 17 characters, and 17 - 10 - 2 leaves the 5 of "greet". The result is a view into env_name
  // and must not outlive it.
  if (env_name.size() < kFunctionPrefix.size() + kFunctionSuffix.size() || !env_name.starts_with(kFunctionPrefix) ||
      !env_name.ends_with(kFunctionSuffix)) {
    return std::nullopt;
  }
  return env_name.substr(kFunctionPrefix.size(), env_name.size() - kFunctionPrefix.size() - kFunctionSuffix.size());
}

namespace {

Status import_entry(Interpreter& interp, std::string_view entry) {
  size_t eq = entry.find('=');
  // An entry without "=" is skipped and is not an error. Only the first "=" separates, so A=b=c
  // gives A the value "b=c".
  if (eq == std::string_view::npos) return {};
  // Names are nearly always ASCII, kept as they are.
  std::string_view name = entry.substr(0, eq);
  // Declared outside the if because name may go on to view this string until the end of the
  // function.
  std::string decoded_name;
  if (!vorn::base::utf8::is_ascii(name)) name = decoded_name = decode_lossy(name);
  std::string value = decode_lossy(entry.substr(eq + 1));
  if (auto fname = exported_function_name(name)) {
    // Only the definition's text is kept, and nothing is parsed here. The name is copied because
    // fname is merely a view.
    interp.imported_functions.push_back({std::string(*fname), std::move(value)});
    return {};
  }
  // An inherited OLDPWD is dropped, so initialize_well_known_variables finds it absent and
  // declares it there.
  if (name == "OLDPWD") return {};
  ShellVariable var = string_var(std::move(value));
  var.exported = true;
  return interp.env.add(name, std::move(var), ScopeType::Global);
}

}  // namespace

Status import_environment(Interpreter& interp, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    VORN_TRY(import_entry(interp, entry));
  }
  return {};
}

Status import_process_environment(Interpreter& interp) {
  // Checks environ itself as well as its entries, since the pointer is null after a call such as
  // clearenv.
  for (char** e = environ; e && *e; ++e) {
    VORN_TRY(import_entry(interp, *e));
  }
  return {};
}

// Reads the options, the working directory, the call stack and the imported variables, so all of
// these must be in place before the call. HISTFILE, OLDPWD, PATH, SHELL and the prompts keep a
// value that is already set; names such as IFS, OPTIND and HOSTNAME are added without looking for
// one.
Status initialize_well_known_variables(Interpreter& interp, const WellKnownOptions& opts) {
  auto add = [&](std::string_view name, ShellVariable var) { return interp.env.add(name, std::move(var), ScopeType::Global); };
  auto add_text = [&](std::string_view name, std::string text, bool integer = false, bool readonly = false,
                      bool exported = false) {
    ShellVariable v = string_var(std::move(text));
    v.treat_as_integer = integer;
    v.readonly = readonly;
    v.exported = exported;
    return add(name, std::move(v));
  };
  VORN_TRY(add_text("TOLV_VERSION", opts.version_text.value_or(std::string())));
  if (auto zero = InterpreterAccess(interp).dollar_zero()) {
    // $_ starts as the same text; the execution core, which owns $_, sets it.
    VORN_TRY(add_text("BASH", *zero));
  }
  VORN_TRY(add("BASHOPTS", dynamic_var(bashopts_getter, false, true)));
  VORN_TRY(add("BASHPID", dynamic_var(bashpid_getter, true)));
  {
    ShellVariable v = dynamic_var(aliases_getter);
    std::get<ShellValue::Dynamic>(v.value.storage()).element_setter =
        [](Interpreter& i, std::string_view key, std::string_view text) { i.aliases[std::string(key)] = text; };
    VORN_TRY(add("BASH_ALIASES", std::move(v)));
  }
  VORN_TRY(add("BASH_ARGC", dynamic_var(argc_getter)));
  VORN_TRY(add("BASH_ARGV", dynamic_var(argv_getter)));
  VORN_TRY(add("BASH_ARGV0", dynamic_var(argv0_getter)));
  {
    ShellVariable v = dynamic_var(cmds_getter);
    // Stores an assigned element in the command path cache itself, which cmds_getter reads back
    // the next time.
    std::get<ShellValue::Dynamic>(v.value.storage()).element_setter =
        [](Interpreter& i, std::string_view key, std::string_view path) {
          i.program_location_cache.set(std::string(key), std::string(path));
        };
    VORN_TRY(add("BASH_CMDS", std::move(v)));
  }
  VORN_TRY(add("BASH_COMMAND", dynamic_var(bash_command_getter, false, false, [](Interpreter& i, std::string_view text) {
    // The getter prefers a live command to the text, so the command has to be dropped for the
    // assigned text to show.
    i.noted_command.command.reset();
    i.noted_command.text = std::string(text);
  })));
  VORN_TRY(add("BASH_LINENO", dynamic_var(bash_lineno_getter)));
  VORN_TRY(add("BASH_SOURCE", dynamic_var(bash_source_getter)));
  VORN_TRY(add("BASH_SUBSHELL", dynamic_var(subshell_getter)));
  {
    // These elements spell out the same version as BASH_VERSION below, 5.2.37(1)-release, so the
    // two must be changed together.
    ShellVariable v(ShellValue::indexed_array_from_strs({"5", "2", "37", "1", "release", "unknown"}));
    v.readonly = true;
    VORN_TRY(add("BASH_VERSINFO", std::move(v)));
  }
  VORN_TRY(add_text("BASH_VERSION", "5.2.37(1)-release"));
  {
    std::string breaks = " \t\n\"'><=;|&(:";
    // Looks at the option once, at startup; this code does not adjust the value if hostcomplete
    // changes later.
    if (interp.options.hostcomplete) breaks += '@';
    VORN_TRY(add_text("COMP_WORDBREAKS", std::move(breaks)));
  }
  VORN_TRY(add("DIRSTACK", dynamic_var(dirstack_getter)));
  VORN_TRY(add("EPOCHREALTIME", dynamic_var(epochrealtime_getter)));
  VORN_TRY(add("EPOCHSECONDS", dynamic_var(epochseconds_getter)));
  VORN_TRY(add_text("EUID", unsigned_decimal(get_effective_uid()), true, true));
  VORN_TRY(add("FUNCNAME", dynamic_var(funcname_getter)));
  VORN_TRY(add("GROUPS", dynamic_var(groups_getter)));
  VORN_TRY(add("HISTCMD", dynamic_var(histcmd_getter, true)));
  if (unset_or_absent(interp, "HISTFILE")) {
    if (auto home = home_dir_of(interp)) {
      VORN_TRY(add_text("HISTFILE", decode_lossy(join_path(*home, ".tolv_history"))));
    }
  }
  VORN_TRY(add_text("HOSTNAME", system_host_name()));
  VORN_TRY(add_text("HOSTTYPE", kHostType));
  VORN_TRY(add_text("IFS", " \t\n"));
  VORN_TRY(add("LINENO", dynamic_var(lineno_getter)));
  VORN_TRY(add_text("MACHTYPE", kMachineType));
  if (unset_or_absent(interp, "OLDPWD")) {
    ShellVariable v;
    v.exported = true;
    VORN_TRY(add("OLDPWD", std::move(v)));
  }
  VORN_TRY(add_text("OPTERR", "1"));
  VORN_TRY(add_text("OPTIND", "1", true));
  // The platform the engine is built for.
  VORN_TRY(add_text("OSTYPE", "linux-gnu"));
  if (unset_or_absent(interp, "PATH")) VORN_TRY(add_text("PATH", join_path_list(default_path_value())));
  VORN_TRY(add("PIPESTATUS", dynamic_var(pipestatus_getter)));
  // Has to come after the add, which reports the variable as changed and so sets this flag.
  interp.pipestatus_detached = false;
  VORN_TRY(add_text("PPID", unsigned_decimal(static_cast<uint64_t>(::getppid())), true, true));
  VORN_TRY(add("RANDOM", dynamic_var(random_getter, true, false, random_setter)));
  {
    ShellVariable seconds = dynamic_var(seconds_getter, true, false, seconds_setter);
    // Until its value is first read, SECONDS takes its text as a decimal
    // number; after that, as arithmetic.
    std::get<ShellValue::Dynamic>(seconds.value.storage()).takes_text = [](const Interpreter& i) {
      return !i.seconds_read;
    };
    VORN_TRY(add("SECONDS", std::move(seconds)));
  }
  if (unset_or_absent(interp, "SHELL")) {
    if (auto shell = get_current_user_shell()) VORN_TRY(add_text("SHELL", decode_lossy(*shell)));
  }
  VORN_TRY(add("SHELLOPTS", dynamic_var(shellopts_getter, false, true)));
  {
    // The inherited level is copied out before SHLVL is added again under the same name. The
    // result is exported, so a child shell counts on from it.
    std::optional<std::string> inherited;
    if (auto found = interp.env.get("SHLVL")) inherited = found->second->value.to_text_static();
    VORN_TRY(add_text("SHLVL", next_shell_level(inherited), false, false, true));
  }
  VORN_TRY(add("SRANDOM", dynamic_var(srandom_getter, true)));
  // PS1 and PS2 get defaults only in an interactive shell, so scripts can tell by PS1 whether they
  // run in one. PS4 is needed in every shell, because xtrace works in scripts too.
  if (interp.options.interactive) {
    if (unset_or_absent(interp, "PS1")) VORN_TRY(add_text("PS1", "\\s-\\v\\$ "));
    if (unset_or_absent(interp, "PS2")) VORN_TRY(add_text("PS2", "> "));
  }
  if (unset_or_absent(interp, "PS4")) VORN_TRY(add_text("PS4", "+ "));
  // Taken from the shell's actual working directory, not from the text in the environment.
  VORN_TRY(add_text("PWD", decode_lossy(interp.working_dir), false, false, true));
  VORN_TRY(add_text("UID", unsigned_decimal(get_current_uid()), true, true));
  return {};
}

// --- InterpreterAccess ---------------------------------------------------

std::optional<std::string> InterpreterAccess::dollar_zero() const {
  const auto& stack = interp_.call_stack;
  // Searches from the innermost frame for a script that was not sourced, so $0 stays the same
  // inside functions and sourced files. With no such frame the shell's own name answers, and
  // nullopt means that this is empty too.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->kind == CallFrameKind::Script && it->script_kind != ScriptKind::Sourced) return it->source_name;
  }
  if (!interp_.shell_name.empty()) return interp_.shell_name;
  return std::nullopt;
}

uint32_t InterpreterAccess::frame_line(size_t frame_index) const {
  const auto& stack = interp_.call_stack;
  if (frame_index >= stack.size()) return 1;
  const CallFrame& f = stack[frame_index];
  if (!f.current_line) return 1;
  uint32_t start = f.source_start_line > 0 ? f.source_start_line - 1 : 0;
  return start + *f.current_line + f.line_offset;
}

uint32_t InterpreterAccess::current_line_at_top() const {
  return interp_.top_level_line + interp_.top_level_line_offset;
}

uint32_t InterpreterAccess::current_line() const {
  // Without this check, size() - 1 would wrap around on an empty stack, and frame_line would
  // answer 1 instead of the top-level line.
  if (interp_.call_stack.empty()) return current_line_at_top();
  return frame_line(interp_.call_stack.size() - 1);
}

// Puts the computed PIPESTATUS back in place of whatever the variable holds, so that reads again
// come from last_pipeline_statuses.
void reinstate_pipestatus(Interpreter& interp) {
  (void)interp.env.add("PIPESTATUS", dynamic_var(pipestatus_getter), ScopeType::Global);
  // Adding the variable reports it as changed, which would mark it detached again and have
  // every later pipeline add it anew.
  interp.pipestatus_detached = false;
}

}  // namespace tolv
