// read: one unit of input split into fields with IFS.
#include "tolv-builtins/read.hpp"

#include <cmath>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-builtins/assign.hpp"
#include "tolv-builtins/input_reader.hpp"
#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/sys/unix/terminal.hpp"

namespace tolv::builtins {

namespace {

using vorn::base::utf8::char_at;
using vorn::base::utf8::decode_at;

constexpr const char* kReadUsage =
    "read: usage: read [-ers] [-a array] [-d delim] [-i text] [-n nchars] [-N nchars] [-p prompt] [-t timeout] "
    "[-u fd] [name ...]\n";

// The bytes of a unit and, for each byte, whether a backslash protected it
// (escaped characters never separate fields).
struct Unit {
  std::string bytes;
  std::vector<bool> escaped;
  void push(unsigned char c, bool esc) {
    bytes.push_back(static_cast<char>(c));
    escaped.push_back(esc);
  }
};

enum class Ending { Line, End, TimedOut, CtrlC };

struct ReadSettings {
  bool raw = false;
  bool silent = false;
  std::optional<std::string> array;
  std::optional<unsigned char> delimiter = '\n';  // none with -N
  std::optional<uint64_t> count;                 // characters
  size_t limit = kDefaultCaptureLimit;           // the most one unit may hold
  bool multibyte = true;                         // characters are UTF-8, not bytes
  bool exact = false;                            // -N
  std::optional<std::string> prompt;
  std::optional<double> timeout;
  int fd = 0;
  std::vector<std::string> names;
};

// Field splitting as bash's read does it (POSIX field splitting, with the
// last name taking the rest of the line).
class FieldSplitter {
 public:
  // Without `multibyte` (the C locale) every byte is one character.
  FieldSplitter(std::string_view ifs, const Unit& unit, bool multibyte)
      : unit_(unit), n_(unit.bytes.size()), multibyte_(multibyte) {
    for (size_t i = 0; i < ifs.size();) {
      size_t len = multibyte ? decode_at(ifs, i).len : 1;
      chars_.emplace_back(ifs.substr(i, len));
      i += len;
    }
  }

  size_t len_at(size_t i) const { return multibyte_ ? decode_at(unit_.bytes, i).len : 1; }
  bool separator(size_t i) const {
    if (unit_.escaped[i]) return false;
    std::string_view c = std::string_view(unit_.bytes).substr(i, len_at(i));
    for (const auto& s : chars_)
      if (s == c) return true;
    return false;
  }
  bool blank_separator(size_t i) const { return vorn::base::is_space_tab_or_newline(unit_.bytes[i]) && separator(i); }
  bool empty_ifs() const { return chars_.empty(); }

  size_t skip_blanks(size_t pos, size_t end) const {
    while (pos < end && blank_separator(pos)) pos += len_at(pos);
    return pos;
  }
  size_t trim_end(size_t pos, size_t end) const {
    while (end > pos && blank_separator(end - 1)) --end;
    return end;
  }

  // One field from `pos`: its range, and `pos` moved past the separator that
  // ends it (blanks around a non-blank separator belong to that separator).
  std::optional<std::pair<size_t, size_t>> word(size_t& pos, size_t end) const {
    pos = skip_blanks(pos, end);
    if (pos >= end) return std::nullopt;
    size_t start = pos;
    while (pos < end && !separator(pos)) pos += len_at(pos);
    size_t stop = pos;
    bool blank_sep = pos < end && vorn::base::is_space_tab_or_newline(unit_.bytes[pos]);
    if (pos < end) pos += len_at(pos);
    pos = skip_blanks(pos, end);
    if (pos < end && blank_sep && separator(pos) && !vorn::base::is_space_tab_or_newline(unit_.bytes[pos])) {
      pos += len_at(pos);
      pos = skip_blanks(pos, end);
    }
    return std::make_pair(start, stop);
  }

  std::string text(size_t a, size_t b) const { return unit_.bytes.substr(a, b - a); }
  size_t size() const { return n_; }

 private:
  const Unit& unit_;
  size_t n_;
  bool multibyte_;
  std::vector<std::string> chars_;
};

std::vector<std::string> split_all(std::string_view ifs, const Unit& unit, bool multibyte) {
  FieldSplitter s(ifs, unit, multibyte);
  std::vector<std::string> out;
  size_t end = s.empty_ifs() ? s.size() : s.trim_end(0, s.size());
  size_t pos = 0;
  if (s.empty_ifs()) {
    if (end > 0) out.push_back(s.text(0, end));
    return out;
  }
  while (auto w = s.word(pos, end)) out.push_back(s.text(w->first, w->second));
  return out;
}

// The values of `count` names, the last taking the rest of the line.
std::vector<std::string> split_for_names(std::string_view ifs, const Unit& unit, size_t count, bool multibyte) {
  FieldSplitter s(ifs, unit, multibyte);
  std::vector<std::string> out;
  size_t end = s.size();
  size_t pos = s.empty_ifs() ? 0 : s.skip_blanks(0, end);
  for (size_t k = 0; k + 1 < count; ++k) {
    auto w = s.word(pos, end);
    out.push_back(w ? s.text(w->first, w->second) : std::string());
  }
  end = s.trim_end(pos, end);
  std::string last;
  if (pos < end) {
    size_t from = pos;
    auto w = s.word(pos, end);
    // A single field followed by one separator loses that separator.
    last = (w && pos >= end) ? s.text(w->first, w->second) : s.text(from, end);
  }
  out.push_back(std::move(last));
  return out;
}

struct Collected {
  Ending ending = Ending::Line;
  Unit unit;
};

Result<Collected> collect(const ReadSettings& rs, UnitReader& reader, bool terminal_controls) {
  Collected out;
  Unit& u = out.unit;
  bool pending_backslash = false;
  uint64_t chars = 0;
  if (rs.count && *rs.count == 0) return out;
  for (;;) {
    unsigned char c = 0;
    auto got = reader.next(c);
    if (!got.ok()) return fail(std::move(got).error());
    if (*got == UnitReader::Got::End) {
      out.ending = Ending::End;
      return out;
    }
    if (*got == UnitReader::Got::TimedOut) {
      out.ending = Ending::TimedOut;
      return out;
    }
    if (terminal_controls) {
      if (c == 0x03) {
        out.ending = Ending::CtrlC;
        out.unit = {};
        return out;
      }
      if (c == 0x04) {
        out.ending = u.bytes.empty() && !pending_backslash ? Ending::End : Ending::Line;
        return out;
      }
    }
    if (c == 0 && !(rs.delimiter && *rs.delimiter == 0)) continue;  // NUL never reaches a variable
    bool escaped = false;
    if (pending_backslash) {
      pending_backslash = false;
      if (c == '\n') continue;  // line continuation
      escaped = true;
    } else if (c == '\\' && !rs.raw) {
      pending_backslash = true;
      continue;
    } else if (rs.delimiter && c == *rs.delimiter) {
      return out;
    }
    u.push(c, escaped);
    if (u.bytes.size() > rs.limit) return fail(ErrorKind::TooMuchData);
    if (rs.count) {
      // Counting is by characters: finish a multi-byte sequence first
      // (in the C locale every byte is one).
      size_t start = u.bytes.size() - 1;
      while (rs.multibyte && char_at(std::string_view(u.bytes).substr(start)).incomplete) {
        unsigned char more = 0;
        auto g = reader.next(more);
        if (!g.ok()) return fail(std::move(g).error());
        if (*g != UnitReader::Got::Byte) break;
        u.push(more, escaped);
      }
      if (++chars >= *rs.count) return out;
    }
  }
}

// bash's read -t accepts digits with an optional fraction.
std::optional<double> parse_timeout(std::string_view t) {
  size_t i = 0, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i != t.size()) return std::nullopt;
  return std::strtod(std::string(t).c_str(), nullptr);
}

// Names are assigned in order; the first that cannot be assigned stops the
// assignments and is named in `refused` (the line is taken all the same).
Status assign_fields(ExecutionContext& ctx, const ReadSettings& rs, const Unit& unit, std::optional<std::string>& refused) {
  Interpreter& shell = ctx.shell;
  auto ifs_value = set_variable_text(shell, "IFS");
  std::string ifs = ifs_value ? *ifs_value : std::string(" \t\n");
  if (rs.array) {
    std::vector<ArrayElement> elements;
    if (rs.exact) {
      if (!unit.bytes.empty()) elements.push_back({std::nullopt, unit.bytes});
    } else {
      for (auto& f : split_all(ifs, unit, rs.multibyte)) elements.push_back({std::nullopt, std::move(f)});
    }
    return shell.env.update_or_add(*rs.array, AssignedValue::make_array(std::move(elements)),
                                   UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global,
                                   &shell.arithmetic);
  }
  if (rs.names.empty()) return assign_parameter_value(shell, "REPLY", unit.bytes);
  std::vector<std::string> values;
  if (rs.exact) {
    values.assign(rs.names.size(), std::string());
    values[0] = unit.bytes;
  } else {
    values = split_for_names(ifs, unit, rs.names.size(), rs.multibyte);
  }
  for (size_t k = 0; k < rs.names.size(); ++k) {
    if (!is_assignable_parameter(rs.names[k])) {
      refused = rs.names[k];
      return {};
    }
    if (auto st = assign_parameter_value(shell, rs.names[k], values[k]); !st.ok()) return st;
  }
  return {};
}

}  // namespace

Result<ExecutionResult> read_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<ReadCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  auto parsed = parse_record_options<ReadCommand>(words);
  if (parsed.error) {
    OpenFile err = ctx.stderr_();
    (void)err.write_all(ctx.command_name + ": " + *parsed.error + "\n" + kReadUsage);
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  ReadSettings rs;
  rs.limit = ctx.shell.capture_limit;
  std::optional<uint64_t> n_count, exact_count;
  std::optional<std::string> timeout_text;
  for (const auto& o : parsed.options) {
    switch (o.letter) {
      case 'r': rs.raw = true; break;
      case 's': rs.silent = true; break;
      case 'e': break;  // no line editor: input is read as without -e
      case 'i': break;  // only used by the line editor
      case 'a': rs.array = o.value; break;
      case 'd': rs.delimiter = static_cast<unsigned char>(o.value.empty() ? '\0' : o.value[0]); break;
      case 'p': rs.prompt = o.value; break;
      case 't': timeout_text = o.value; break;
      case 'n':
      case 'N': {
        auto v = parse_decimal_word(o.value);
        if (!v || *v < 0 || o.value[0] == '+') return builtin_message(ctx, o.value + ": invalid number", 1);
        (o.letter == 'n' ? n_count : exact_count) = static_cast<uint64_t>(*v);
        break;
      }
      case 'u': {
        auto v = parse_decimal_word(o.value);
        if (!v || *v < 0 || *v > 1024 || o.value[0] == '+') {
          return builtin_message(ctx, o.value + ": invalid file descriptor specification", 1);
        }
        rs.fd = static_cast<int>(*v);
        break;
      }
      default: break;
    }
  }
  if (exact_count) {
    rs.count = exact_count;
    rs.exact = true;
    rs.delimiter.reset();
  } else if (n_count) {
    rs.count = n_count;
  }
  rs.multibyte = text_is_multibyte(ctx.shell);
  if (timeout_text) {
    rs.timeout = parse_timeout(*timeout_text);
    if (!rs.timeout) return builtin_message(ctx, *timeout_text + ": invalid timeout specification", 1);
  } else if (auto tmout = set_variable_text(ctx.shell, "TMOUT")) {
    if (auto t = parse_timeout(*tmout); t && *t > 0) rs.timeout = t;
  }
  // Options end at the first name. As in bash, the first name is checked
  // before anything is read, the others as they are assigned: "read x -r"
  // takes the line, assigns x and then refuses "-r".
  rs.names = std::move(parsed.operands);
  if (!rs.array && !rs.names.empty() && !is_assignable_parameter(rs.names[0])) {
    return builtin_message(ctx, "`" + rs.names[0] + "': not a valid identifier", 1);
  }

  // The open file is read in place when it is a plain descriptor: a copy
  // for every line would cost two system calls each time.
  const OpenFile* shared = peek_open_file(ctx, static_cast<uint32_t>(rs.fd));
  if (!shared) return builtin_message(ctx, std::to_string(rs.fd) + ": invalid file descriptor: Bad file descriptor", 1);
  std::optional<OpenFile> copy;
  const auto kind = shared->kind();
  const bool in_place = shared->native_fd() >= 0 &&
                        (kind == OpenFile::Kind::File || kind == OpenFile::Kind::PipeReader || kind == OpenFile::Kind::Stdin);
  if (!in_place) copy = shared->clone();
  const OpenFile* input = in_place ? shared : &*copy;

  // A zero time-out only asks whether input is waiting; nothing is assigned.
  if (rs.timeout && *rs.timeout == 0) {
    if (ctx.params.cancelled()) return fail(wrap_builtin_error(ctx.command_name, Error(ErrorKind::Interrupted)));
    return ExecutionResult::with_status(input_waiting(*input) ? 0 : 1);
  }

  // On a terminal, -n/-N take characters as they are typed and -s hides
  // them; the saved settings come back whatever happens.
  std::optional<TerminalModeGuard> guard;
  const bool terminal = (rs.silent || rs.count || rs.prompt) && input->is_terminal();
  bool terminal_controls = false;
  if (terminal && (rs.silent || rs.count)) {
    auto dup = input->try_clone();
    if (dup.ok()) {
      auto g = TerminalModeGuard::make(std::move(*dup));
      if (g.ok()) {
        guard.emplace(std::move(*g));
        TerminalModeRequest req;
        req.echo = rs.silent ? ModeSwitch::Off : ModeSwitch::Unchanged;
        if (rs.count) {
          req.canonical = ModeSwitch::Off;
          req.signals = ModeSwitch::Off;
          terminal_controls = true;
        }
        if (auto st = guard->apply(req); !st.ok()) {
          return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
        }
      }
    }
  }
  if (rs.prompt && terminal) {
    OpenFile err = ctx.stderr_();
    if (auto st = err.write_all(*rs.prompt); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    (void)err.flush();
  }

  std::optional<UnitReader::Clock::time_point> deadline;
  if (rs.timeout) {
    double secs = std::min(*rs.timeout, 1e9);
    deadline = UnitReader::Clock::now() +
               std::chrono::duration_cast<UnitReader::Clock::duration>(std::chrono::duration<double>(secs));
  }
  Result<Collected> collected = [&]() -> Result<Collected> {
    if (copy) {
      UnitReader reader(*copy, ctx.params, deadline);
      return collect(rs, reader, terminal_controls);
    }
    UnitReader reader(input->native_fd(), ctx.params, deadline);
    return collect(rs, reader, terminal_controls);
  }();
  guard.reset();
  if (!collected.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(collected).error()));
  // As in bash, the array is checked once the input has been taken.
  if (rs.array) {
    if (!is_valid_variable_name(*rs.array)) return builtin_message(ctx, "`" + *rs.array + "': not a valid identifier", 1);
    auto existing = ctx.shell.env.get(*rs.array);
    if (existing && existing->second->value.is_assoc_kind()) {
      return builtin_message(ctx, *rs.array + ": cannot convert associative to indexed array", 1);
    }
  }
  std::optional<std::string> refused;
  if (auto st = assign_fields(ctx, rs, collected->unit, refused); !st.ok()) {
    return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
  }
  if (refused) return builtin_message(ctx, "`" + *refused + "': not a valid identifier", 1);
  switch (collected->ending) {
    case Ending::Line: return ExecutionResult::success();
    case Ending::TimedOut: return ExecutionResult::with_status(142);
    case Ending::End:
    case Ending::CtrlC: break;
  }
  return ExecutionResult::with_status(1);
}

}  // namespace tolv::builtins
