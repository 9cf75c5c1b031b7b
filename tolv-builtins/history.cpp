// history and fc: listing, changing and re-running the command history.
#include "tolv-builtins/assign.hpp"
#include "tolv-builtins/history.hpp"

#include <ctime>

#include "tolv-builtins/io_records.hpp"
#include "tolv-core/execution.hpp"

namespace tolv::builtins {

namespace {

Result<ExecutionResult> complain(ExecutionContext& ctx, const std::string& text, uint8_t status) {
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
std::optional<int64_t> parse_signed_word(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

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
    if (auto st = out.write_all(right_aligned(pos + 1, 5) + "  " + time_text + item->command_line + "\n"); !st.ok()) {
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
  bool clear = false, expand = false, append_args = false;
  char file_mode = 0;  // one of a, n, r, w
  std::optional<std::string> delete_offset;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) break;
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      switch (c) {
        case 'c': clear = true; break;
        case 'p': expand = true; break;
        case 's': append_args = true; break;
        case 'a':
        case 'n':
        case 'r':
        case 'w':
          if (file_mode && file_mode != c) {
            return complain(ctx, ctx.command_name + ": cannot use more than one of -anrw", 2);
          }
          file_mode = c;
          break;
        case 'd':
          if (k + 1 < w.size()) {
            delete_offset = w.substr(k + 1);
          } else if (i + 1 < words.size()) {
            delete_offset = words[++i];
          } else {
            return complain(ctx, ctx.command_name + ": -d: option requires an argument", 2);
          }
          k = w.size();
          break;
        default:
          return complain(ctx,
                          ctx.command_name + ": -" + std::string(1, c) +
                              ": invalid option\nhistory: usage: history [-c] [-d offset] [n] or history -anrw "
                              "[filename] or history -ps arg [arg...]",
                          2);
      }
    }
  }
  std::vector<std::string> operands(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  std::optional<int64_t> offset;
  if (delete_offset) {
    offset = parse_signed_word(*delete_offset);
    if (!offset) return complain(ctx, ctx.command_name + ": " + *delete_offset + ": numeric argument required", 2);
  }

  auto& slot = ctx.shell.history;
  if (!slot) return failed(ctx, Error(ErrorKind::HistoryNotEnabled));
  if (clear) writable_history(slot).clear();

  if (offset) {
    const int64_t n = static_cast<int64_t>(slot->size());
    if (*offset == 0) return complain(ctx, "cannot delete history item at offset 0", 2);
    int64_t pos = *offset > 0 ? *offset - 1 : n + *offset;
    if (pos < 0) return complain(ctx, "index before beginning of history", 2);
    if (pos >= n) return complain(ctx, "index past end of history", 2);
    writable_history(slot).remove_nth_item(static_cast<size_t>(pos));
    return ExecutionResult::success();
  }
  if (file_mode == 'a' || file_mode == 'w') {
    std::optional<std::string> target;
    if (!operands.empty()) target = operands[0];
    else target = set_variable_text(ctx.shell, "HISTFILE");
    if (!target) return ExecutionResult::success();
    std::string path = target->empty() ? *target : absolute_path(ctx.shell.working_dir, *target);
    const bool timestamps = ctx.shell.env.get("HISTTIMEFORMAT").has_value();
    const bool append = file_mode == 'a';
    auto st = writable_history(slot).save_to_file(path, append, append, timestamps);
    if (!st.ok()) return failed(ctx, std::move(st).error());
    return ExecutionResult::success();
  }
  if (file_mode == 'n') return failed(ctx, Error::unimplemented("history -n is not yet implemented"));
  if (file_mode == 'r') return failed(ctx, Error::unimplemented("history -r is not yet implemented"));
  if (expand) return failed(ctx, Error::unimplemented("history -p is not yet implemented"));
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
    auto v = parse_signed_word(operands[0]);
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
struct FcPositions {
  int64_t n;
  int64_t before_newest() const { return n < 2 ? 0 : n - 2; }
  int64_t newest() const { return n == 0 ? 0 : n - 1; }
};

Result<int64_t> resolve_bound(const History& history, const std::string& word) {
  FcPositions p{static_cast<int64_t>(history.size())};
  if (auto num = parse_signed_word(word)) {
    int64_t v = *num;
    if (v > 0) return v - 1 < p.newest() ? v - 1 : p.newest();  // past the end: the newest
    if (v < 0) return p.newest() + v >= 0 ? p.newest() + v : 0;
    return p.before_newest();
  }
  if (p.n < 2) return fail(ErrorKind::HistoryItemNotFound);
  for (int64_t pos = p.n - 2; pos >= 0; --pos) {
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

}  // namespace

Result<ExecutionResult> fc_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<FcCommand>(ctx, words)) return *help;
  bool list = false, numbers_off = false, reverse = false, substitute = false;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    // "-3" is a history position, not an option.
    if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) break;
    for (size_t k = 1; k < w.size(); ++k) {
      switch (w[k]) {
        case 'l': list = true; break;
        case 'n': numbers_off = true; break;
        case 'r': reverse = true; break;
        case 's': substitute = true; break;
        case 'e':
          // The editor is never run; its name is taken and ignored.
          if (k + 1 == w.size()) {
            if (i + 1 >= words.size()) return complain(ctx, ctx.command_name + ": -e: option requires an argument", 2);
            ++i;
          }
          k = w.size();
          break;
        default:
          return complain(ctx,
                          ctx.command_name + ": -" + std::string(1, w[k]) +
                              ": invalid option\nfc: usage: fc [-e ename] [-lnr] [first] [last] or fc -s [pat=rep] [command]",
                          2);
      }
    }
  }
  std::vector<std::string> operands(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  if (numbers_off && !list) {
    return complain(ctx, ctx.command_name + ": -n: only valid with -l\nfc: usage: fc [-e ename] [-lnr] [first] [last] or fc -s [pat=rep] [command]", 2);
  }
  if (!list && !substitute) return failed(ctx, Error::unimplemented("fc editor mode is not yet implemented"));
  auto& slot = ctx.shell.history;
  if (!slot) return failed(ctx, Error(ErrorKind::HistoryNotEnabled));
  const FcPositions p{static_cast<int64_t>(slot->size())};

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
          auto r = resolve_bound(*slot, operands[1]);
          if (!r.ok()) return failed(ctx, std::move(r).error());
          pos = *r;
        }
      } else {
        auto r = resolve_bound(*slot, operands[0]);
        if (!r.ok()) return failed(ctx, std::move(r).error());
        pos = *r;
      }
    }
    const HistoryItem* item = slot->at(static_cast<size_t>(pos));
    if (!item) return failed(ctx, Error(ErrorKind::HistoryItemNotFound));
    std::string command = replacing ? substitute_all(item->command_line, from, to) : item->command_line;
    OpenFile err = ctx.stderr_();
    if (auto st = err.write_all(command + "\n"); !st.ok()) return failed(ctx, std::move(st).error());
    if (p.n > 0) writable_history(slot).remove_nth_item(static_cast<size_t>(p.n - 1));
    auto r = run_string(ctx.shell, command, ctx.params, "(history)");
    if (!r.ok()) return failed(ctx, std::move(r).error());
    if (std::string t = trimmed(command); !t.empty() && ctx.shell.history) {
      add_entry(writable_history(ctx.shell.history), std::move(t));
    }
    return r;
  }

  int64_t first = p.n > 17 ? p.n - 17 : 0;
  int64_t last = p.before_newest();
  if (!operands.empty()) {
    auto r = resolve_bound(*slot, operands[0]);
    if (!r.ok()) return failed(ctx, std::move(r).error());
    first = *r;
  }
  if (operands.size() > 1) {
    auto r = resolve_bound(*slot, operands[1]);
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
                                   : std::to_string(pos + 1) + "\t " + item->command_line + "\n";
    if (auto st = out.write_all(line); !st.ok()) return failed(ctx, std::move(st).error());
  }
  if (auto st = out.flush(); !st.ok()) return failed(ctx, std::move(st).error());
  return ExecutionResult::success();
}

}  // namespace tolv::builtins
