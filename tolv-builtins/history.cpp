// history and fc: listing, changing and re-running the command history.
#include "tolv-builtins/assign.hpp"
#include "tolv-builtins/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/history_expansion.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv::builtins {

namespace {

Result<ExecutionResult> fail_with_message(ExecutionContext& ctx, const std::string& text, uint8_t status) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(text + "\n");
  return ExecutionResult::with_status(status);
}

Result<ExecutionResult> failed(ExecutionContext& ctx, Error e) {
  return fail(wrap_builtin_error(ctx.command_name, std::move(e)));
}

std::string format_time(const std::string& format, std::chrono::sys_seconds when) {
  std::time_t t = static_cast<std::time_t>(when.time_since_epoch().count());
  std::tm local{};
  if (!::localtime_r(&t, &local) || format.empty()) return {};
  std::string buf(256 + format.size() * 8, '\0');
  size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &local);
  buf.resize(n);
  return buf;
}

std::string right_aligned(uint64_t n, size_t width) {
  std::string s = std::to_string(n);
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

// A whole word of decimal digits with an optional sign, within int64.
Status list_history(ExecutionContext& ctx, const History& history, std::optional<size_t> count) {
  auto format = set_variable_text(ctx.shell, "HISTTIMEFORMAT");
  const bool with_time = ctx.shell.env.get("HISTTIMEFORMAT").has_value();
  const size_t n = history.size();
  // A count beyond the number of entries lists them all.
  size_t start = count && *count < n ? n - *count : 0;
  OpenFile out = ctx.stdout_();
  for (size_t pos = start; pos < n; ++pos) {
    const HistoryItem* item = history.at(pos);
    if (!item) continue;
    std::string time_text;
    if (with_time && item->timestamp) time_text = format_time(format.value_or(""), *item->timestamp);
    if (auto st = out.write_all(right_aligned(history.base() + pos, 5) + "  " + time_text + item->command_line + "\n"); !st.ok()) {
      return st;
    }
  }
  return out.flush();
}

void add_entry(History& history, std::string text) {
  HistoryItem item;
  item.command_line = std::move(text);
  item.timestamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  item.dirty = true;
  (void)history.add(std::move(item));
}

}  // namespace

Result<ExecutionResult> history_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<HistoryCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  auto parsed = parse_record_options<HistoryCommand, true>(words);
  if (parsed.error) {
    return fail_with_message(ctx, ctx.command_name + ": " + *parsed.error +
                             "\nhistory: usage: history [-c] [-d offset] [n] or history -anrw [filename] or history "
                             "-ps arg [arg...]",
                    2);
  }
  bool clear = false, expand = false, append_args = false;
  char file_mode = 0;  // one of a, n, r, w
  std::optional<std::string> delete_offset;
  for (const auto& o : parsed.options) {
    switch (o.letter) {
      case 'c': clear = true; break;
      case 'p': expand = true; break;
      case 's': append_args = true; break;
      case 'd': delete_offset = o.value; break;
      default:
        if (file_mode && file_mode != o.letter) {
          return fail_with_message(ctx, ctx.command_name + ": cannot use more than one of -anrw", 2);
        }
        file_mode = o.letter;
    }
  }
  const std::vector<std::string>& operands = parsed.operands;
  std::optional<int64_t> offset;
  if (delete_offset) {
    offset = parse_decimal_word(*delete_offset);
    if (!offset) return fail_with_message(ctx, ctx.command_name + ": " + *delete_offset + ": numeric argument required", 2);
  }

  auto& slot = ctx.shell.history;
  // A shell that kept none starts an empty history: as in bash, the builtins work on the list
  // while recording is off (`history -r` reads a file into it in a script).
  if (!slot) slot = std::make_shared<History>();
  if (clear) writable_history(slot).clear();

  if (offset) {
    const int64_t n = static_cast<int64_t>(slot->size());
    if (*offset == 0) return fail_with_message(ctx, "cannot delete history item at offset 0", 2);
    int64_t pos = *offset > 0 ? *offset - static_cast<int64_t>(slot->base()) : n + *offset;
    if (pos < 0) return fail_with_message(ctx, "index before beginning of history", 2);
    if (pos >= n) return fail_with_message(ctx, "index past end of history", 2);
    writable_history(slot).remove_nth_item(static_cast<size_t>(pos));
    return ExecutionResult::success();
  }
  if (file_mode) {
    std::optional<std::string> target;
    if (!operands.empty()) target = operands[0];
    else target = set_variable_text(ctx.shell, "HISTFILE");
    if (!target) return ExecutionResult::success();
    std::string path = target->empty() ? *target : absolute_path(ctx.shell.working_dir, *target);
    if (file_mode == 'r' || file_mode == 'n') {
      // A file that cannot be read fails quietly, as bash's does.
      auto text = read_history_file(path);
      if (!text.ok()) return ExecutionResult::with_status(1);
      History& h = writable_history(slot);
      // -n takes only the lines past those already read or written.
      const size_t skip = file_mode == 'n' ? h.lines_in_file() : 0;
      h.set_lines_in_file(h.append_file_text(*text, skip));
      return ExecutionResult::success();
    }
    const bool timestamps = ctx.shell.env.get("HISTTIMEFORMAT").has_value();
    const bool append = file_mode == 'a';
    auto st = writable_history(slot).save_to_file(path, append, append, timestamps);
    if (!st.ok()) return failed(ctx, std::move(st).error());
    return ExecutionResult::success();
  }
  if (expand) {
    // Each word is expanded and printed on its own line; none is entered.
    HistoryExpansionMemory memory;
    OpenFile out = ctx.stdout_();
    uint8_t status = 0;
    for (const auto& word : operands) {
      auto expanded = expand_history_line(*slot, word, memory);
      if (!expanded) {
        (void)out.flush();
        OpenFile err = ctx.stderr_();
        (void)err.write_all(ctx.command_name + ": " + word + ": history expansion failed\n");
        status = 1;
        continue;
      }
      if (auto st = out.write_all(*expanded + "\n"); !st.ok()) return failed(ctx, std::move(st).error());
    }
    if (auto st = out.flush(); !st.ok()) return failed(ctx, std::move(st).error());
    return ExecutionResult::with_status(status);
  }
  if (append_args) {
    std::string text;
    for (size_t k = 0; k < operands.size(); ++k) {
      if (k) text += ' ';
      text += operands[k];
    }
    add_entry(writable_history(slot), std::move(text));
    return ExecutionResult::success();
  }
  std::optional<size_t> count;
  if (!operands.empty()) {
    auto v = parse_decimal_word(operands[0]);
    if (!v || *v < 0 || operands[0][0] == '+' || operands[0][0] == '-') {
      return failed(ctx, Error::int_parse(operands[0], "usize", 10, "invalid digit found in string"));
    }
    count = static_cast<size_t>(*v);
  }
  if (auto st = list_history(ctx, *slot, count); !st.ok()) return failed(ctx, std::move(st).error());
  return ExecutionResult::success();
}

namespace {

// Positions: 0 the oldest entry, n - 1 the newest. fc never reaches the
// newest entry (in an interactive shell that is the fc command itself).
// With recording off (a script) the newest entry is no fc command and is reached too.
struct FcPositions {
  int64_t n;
  bool recording = true;
  int64_t before_newest() const { return !recording ? newest() : n < 2 ? 0 : n - 2; }
  int64_t newest() const { return n == 0 ? 0 : n - 1; }
};

// A number past the newest entry fc can reach names the oldest entry as the
// first bound and the newest reachable one as the last, as bash's fc does.
Result<int64_t> resolve_bound(const History& history, const std::string& word, bool is_last, bool recording) {
  FcPositions p{static_cast<int64_t>(history.size()), recording};
  if (auto num = parse_decimal_word(word)) {
    int64_t v = *num;
    if (v > 0) {
      // Numbers count from the listing's first one.
      v = std::max<int64_t>(v - static_cast<int64_t>(history.base()) + 1, 1);
      if (is_last) return std::min(v - 1, p.before_newest());
      return v - 1 < p.before_newest() ? v - 1 : 0;
    }
    if (v < 0) return p.before_newest() + 1 + v >= 0 ? p.before_newest() + 1 + v : 0;
    return p.before_newest();
  }
  if (p.n < (recording ? 2 : 1)) return fail(ErrorKind::HistoryItemNotFound);
  for (int64_t pos = p.before_newest(); pos >= 0; --pos) {
    const HistoryItem* item = history.at(static_cast<size_t>(pos));
    if (item && item->command_line.compare(0, word.size(), word) == 0) return pos;
  }
  return fail(ErrorKind::HistoryItemNotFound);
}

std::string substitute_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  if (from.empty()) {
    for (char c : text) {
      out += to;
      out += c;
    }
    return out + to;
  }
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\n");
  return s.substr(a, b - a + 1);
}

// The editor fc runs: -e's, else FCEDIT, else EDITOR, else vi.
std::string editor_command(const Interpreter& shell, const std::optional<std::string>& given) {
  if (given) return *given;
  for (const char* name : {"FCEDIT", "EDITOR"}) {
    if (auto v = set_variable_text(shell, name); v && !v->empty()) return *v;
  }
  return "vi";
}

// Where the commands to edit are written: TMPDIR when it names a directory.
std::string temporary_directory(const Interpreter& shell) {
  if (auto dir = set_variable_text(shell, "TMPDIR"); dir && !dir->empty() && (*dir)[0] == '/') {
    struct stat st{};
    if (::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *dir;
  }
  return "/tmp";
}

// Removes the file when the edit is over, however it ends.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool ends_with_word(std::string_view line, std::string_view word) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.size() < word.size() || line.substr(line.size() - word.size()) != word) return false;
  if (line.size() == word.size()) return true;
  char before = line[line.size() - word.size() - 1];
  return before == ' ' || before == '\t' || before == ';' || !std::isalnum(static_cast<unsigned char>(word[0]));
}

// One history entry for a command written over several lines: the lines
// joined by "; ", or by a space where a ";" would not be allowed.
std::string history_text_of(const std::vector<std::string>& lines) {
  static constexpr std::string_view kOpenEnded[] = {"do", "then", "else", "in", "{", "(", "|", "&&", "||", ";", "&"};
  std::string text;
  for (const auto& line : lines) {
    std::string t = trimmed(line);
    if (t.empty()) continue;
    if (!text.empty()) {
      bool open = false;
      for (auto w : kOpenEnded) open = open || ends_with_word(text, w);
      text += open ? " " : "; ";
    }
    text += t;
  }
  return text;
}

// Runs edited text one complete command at a time (lines are gathered until
// they parse), echoing each to standard error first and entering it in the
// history, as if it had been typed.
Result<ExecutionResult> run_edited_commands(ExecutionContext& ctx, const std::string& text) {
  const auto settings = parse_settings_for(ctx.shell);
  ExecutionResult last = ExecutionResult::success();
  std::vector<std::string> lines;
  std::string pending;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(line);
    pending += line;
    pending += '\n';
    if (at < text.size()) {
      auto parsed = parser::parse_program(pending, settings);
      if (!parsed.ok() && parsed.error().offset >= pending.size() - 1) continue;  // the command goes on
    }
    std::string entry = history_text_of(lines);
    if (!entry.empty()) {
      OpenFile err = ctx.stderr_();
      if (auto st = err.write_all(pending); !st.ok()) return failed(ctx, std::move(st).error());
      auto r = run_nested_text(ctx.shell, pending, ctx.params, "fc");
      if (!r.ok()) return failed(ctx, std::move(r).error());
      last = *r;
      if (ctx.shell.history) add_entry(writable_history(ctx.shell.history), std::move(entry));
    }
    lines.clear();
    pending.clear();
  }
  return last;
}

// fc's editing form: the chosen entries go to a temporary file, the editor
// runs on it as a command of this shell, and what it leaves is run.
Result<ExecutionResult> edit_and_run(ExecutionContext& ctx, const std::optional<std::string>& editor,
                                     const std::vector<std::string>& operands, bool reverse) {
  auto& slot = ctx.shell.history;
  // A shell that kept none starts an empty history: as in bash, the builtins work on the list
  // while recording is off (`history -r` reads a file into it in a script).
  if (!slot) slot = std::make_shared<History>();
  const FcPositions p{static_cast<int64_t>(slot->size()), ctx.shell.options.history};
  if (p.n == 0) return failed(ctx, Error(ErrorKind::HistoryItemNotFound));
  int64_t first = p.before_newest();
  if (!operands.empty()) {
    auto r = resolve_bound(*slot, operands[0], false, p.recording);
    if (!r.ok()) return failed(ctx, std::move(r).error());
    first = *r;
  }
  int64_t last = first;
  if (operands.size() > 1) {
    auto r = resolve_bound(*slot, operands[1], true, p.recording);
    if (!r.ok()) return failed(ctx, std::move(r).error());
    last = *r;
  }
  if (first > last) {
    std::swap(first, last);
    reverse = true;
  }
  std::string text;
  for (int64_t k = 0; k <= last - first; ++k) {
    const HistoryItem* item = slot->at(static_cast<size_t>(reverse ? last - k : first + k));
    if (item) text += item->command_line + "\n";
  }
  // The newest entry stands for this fc command, which the edited commands replace.
  if (p.recording) writable_history(slot).remove_nth_item(static_cast<size_t>(p.n - 1));

  TemporaryFile file;
  std::string tmpl = temporary_directory(ctx.shell) + "/tolv-fc.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failed(ctx, Error::io_errno(errno));
  file.path = tmpl;
  UniqueFd owned(fd);
  if (auto st = OpenFile::file(std::move(owned)).write_all(text); !st.ok()) return failed(ctx, std::move(st).error());

  auto ran = run_string(ctx.shell, editor_command(ctx.shell, editor) + " " + single_quote_text(file.path), ctx.params,
                        "fc");
  if (!ran.ok()) return failed(ctx, std::move(ran).error());
  if (ran->exit_code.status() != 0) return ExecutionResult::with_status(1);
  auto edited = read_history_file(file.path);
  if (!edited.ok()) return failed(ctx, std::move(edited).error());
  return run_edited_commands(ctx, *edited);
}

}  // namespace

Result<ExecutionResult> fc_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<FcCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  auto parsed = parse_record_options<FcCommand, true>(words);
  if (parsed.error) {
    return fail_with_message(ctx, ctx.command_name + ": " + *parsed.error +
                             "\nfc: usage: fc [-e ename] [-lnr] [first] [last] or fc -s [pat=rep] [command]",
                    2);
  }
  bool list = false, numbers_off = false, reverse = false, substitute = false;
  std::optional<std::string> editor;
  for (const auto& o : parsed.options) {
    list |= o.letter == 'l';
    numbers_off |= o.letter == 'n';
    reverse |= o.letter == 'r';
    substitute |= o.letter == 's';
    if (o.letter == 'e') editor = o.value;
  }
  // "-e -" runs the entry again without an editor, as -s does.
  if (editor && *editor == "-") substitute = true;
  const std::vector<std::string>& operands = parsed.operands;
  if (numbers_off && !list) {
    return fail_with_message(ctx, ctx.command_name + ": -n: only valid with -l\nfc: usage: fc [-e ename] [-lnr] [first] [last] or fc -s [pat=rep] [command]", 2);
  }
  if (!list && !substitute) return edit_and_run(ctx, editor, parsed.operands, reverse);
  auto& slot = ctx.shell.history;
  // A shell that kept none starts an empty history: as in bash, the builtins work on the list
  // while recording is off (`history -r` reads a file into it in a script).
  if (!slot) slot = std::make_shared<History>();
  const FcPositions p{static_cast<int64_t>(slot->size()), ctx.shell.options.history};

  if (substitute) {
    std::string from, to;
    bool replacing = false;
    int64_t pos = p.before_newest();
    if (!operands.empty()) {
      if (auto eq = operands[0].find('='); eq != std::string::npos) {
        replacing = true;
        from = operands[0].substr(0, eq);
        to = operands[0].substr(eq + 1);
        if (operands.size() > 1) {
          auto r = resolve_bound(*slot, operands[1], false, p.recording);
          if (!r.ok()) return failed(ctx, std::move(r).error());
          pos = *r;
        }
      } else {
        auto r = resolve_bound(*slot, operands[0], false, p.recording);
        if (!r.ok()) return failed(ctx, std::move(r).error());
        pos = *r;
      }
    }
    const HistoryItem* item = slot->at(static_cast<size_t>(pos));
    if (!item) return failed(ctx, Error(ErrorKind::HistoryItemNotFound));
    std::string command = replacing ? substitute_all(item->command_line, from, to) : item->command_line;
    OpenFile err = ctx.stderr_();
    if (auto st = err.write_all(command + "\n"); !st.ok()) return failed(ctx, std::move(st).error());
    if (p.n > 0 && p.recording) writable_history(slot).remove_nth_item(static_cast<size_t>(p.n - 1));
    auto r = run_nested_text(ctx.shell, command, ctx.params, "(history)");
    if (!r.ok()) return failed(ctx, std::move(r).error());
    if (std::string t = trimmed(command); !t.empty() && ctx.shell.history) {
      add_entry(writable_history(ctx.shell.history), std::move(t));
    }
    return r;
  }

  int64_t first = std::max<int64_t>(p.before_newest() - 15, 0);
  int64_t last = p.before_newest();
  if (!operands.empty()) {
    auto r = resolve_bound(*slot, operands[0], false, p.recording);
    if (!r.ok()) return failed(ctx, std::move(r).error());
    first = *r;
  }
  if (operands.size() > 1) {
    auto r = resolve_bound(*slot, operands[1], true, p.recording);
    if (!r.ok()) return failed(ctx, std::move(r).error());
    last = *r;
  }
  const int64_t cap = p.before_newest();
  int64_t start, end;
  if (first > last) {
    start = std::min(last, cap);
    end = std::min(first, cap);
    reverse = true;
  } else {
    start = std::min(first, cap);
    end = std::min(last, cap);
  }
  OpenFile out = ctx.stdout_();
  for (int64_t k = 0; k <= end - start; ++k) {
    int64_t pos = reverse ? end - k : start + k;
    const HistoryItem* item = slot->at(static_cast<size_t>(pos));
    if (!item) continue;
    std::string line = numbers_off ? "\t " + item->command_line + "\n"
                                   : std::to_string(slot->base() + static_cast<uint64_t>(pos)) + "\t " + item->command_line + "\n";
    if (auto st = out.write_all(line); !st.ok()) return failed(ctx, std::move(st).error());
  }
  if (auto st = out.flush(); !st.ok()) return failed(ctx, std::move(st).error());
  return ExecutionResult::success();
}

}  // namespace tolv::builtins
