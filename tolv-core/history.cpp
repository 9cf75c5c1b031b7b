/*
 * Keeps the shell's list of past commands, moves it to and from its text file, and expands "!" and
 * "^" references on a typed line. The list is an ordered vector of ids beside a map from id to
 * item, with counters for entries not yet saved and for lines already seen in the file. The
 * functions that take the shell turn HISTSIZE, HISTFILE and HISTFILESIZE into limits, paths and
 * cuts, and go through writable_history before they change the list. Expansion only reads the
 * list: one cursor walks the line, picks an entry, narrows it to words, applies modifiers and
 * appends the result to the output.
 */
#include "tolv-core/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-core/history_expansion.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

namespace {

using vorn::base::is_c_space;

// Accepts a whole-text decimal number of seconds with blanks around it and one leading plus sign.
// Anything left over after the digits gives no timestamp, so "12x" is refused rather than read as
// 12.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view t) {
  while (!t.empty() && is_c_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_c_space(t.back())) t.remove_suffix(1);
  // from_chars takes a minus sign but no plus sign, so a plus has to be dropped by hand.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(secs));
}

// Loops because write may take only part of the data; what was taken is cut from the front and the
// rest is offered again. A call interrupted by a signal is repeated, and any other error ends the
// loop with part of the data possibly written.
Status write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The whole text of a history file, refusing one larger than 1 GiB.
Result<std::string> read_whole(OpenFile& file) {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    // Tested before the append, so the text held in memory does not pass the limit even when the
    // file grows while it is being read.
    if (text.size() + *n > kMaxHistoryFileSize) return fail(ErrorKind::HistoryFileTooLargeToImport);
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

// Stores the item under a fresh id and returns that id; the id the caller put in the item is
// overwritten. At the limit the oldest entry goes first, so the size stays the same.
Result<uint64_t> History::add(HistoryItem item) {
  if (limit_) {
    // With a limit of zero the item is dropped; the id returned is the next unused one and names
    // no entry.
    if (*limit_ == 0) return next_id_;
    if (ids_.size() >= *limit_) {
      items_.erase(ids_.front());
      ids_.erase(ids_.begin());
      // base_ is the number "!n" uses for the oldest entry, so it moves up with each eviction and
      // the remaining entries keep their numbers. With base_ 1 and a limit of 3, a fourth add
      // makes it 2, and "!2" still finds the same command.
      ++base_;
    }
  }
  // An eviction does not lower this count, so it can exceed the size of the list;
  // save_history_at_exit relies on that to notice lost entries.
  if (item.dirty) ++unsaved_;
  uint64_t id = next_id_++;
  item.id = id;
  ids_.push_back(id);
  items_[id] = std::make_shared<HistoryItem>(std::move(item));
  return id;
}

// next_id_ is left alone, so an id handed out before the clear is not given to a later entry.
void History::clear() {
  ids_.clear();
  items_.clear();
  base_ = 1;
  unsaved_ = 0;
}

// No value lifts the limit. A smaller limit drops entries from the front, the oldest ones.
void History::set_limit(std::optional<size_t> limit) {
  limit_ = limit;
  if (limit && ids_.size() > *limit) {
    const size_t cut = ids_.size() - *limit;
    // The items go first because their ids are read from the part of ids_ that the next statement
    // removes.
    for (size_t k = 0; k < cut; ++k) items_.erase(ids_[k]);
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(cut));
    base_ = cut;
  }
  // Entries that were dropped can no longer be appended to the file, so the unsaved count is held
  // to what is left.
  if (limit) unsaved_ = std::min(unsaved_, ids_.size());
}

bool History::remove_nth_item(size_t position) {
  if (position >= ids_.size()) return false;
  items_.erase(ids_[position]);
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(position));
  if (unsaved_ > 0) --unsaved_;
  return true;
}

// Looks up by place in the list, 0 being the oldest, where get looks up by id. Null for a position
// past the end, which the expansion code uses as its range check.
const HistoryItem* History::at(size_t position) const {
  return position < ids_.size() ? get(ids_[position]) : nullptr;
}

// Copy on write: when another holder shares the list, this one gets its own copy first, so the
// change does not show up there. Call it before each change; a reference from an earlier call may
// point to the old list if the pointer has been shared since.
History& writable_history(std::shared_ptr<History>& history) {
  if (history.use_count() > 1) history = std::make_shared<History>(*history);
  return *history;
}

const HistoryItem* History::get(uint64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

// Adds the commands in the text after passing over skip_lines lines, and returns the number of
// physical lines seen, with skipped lines, timestamps and unreadable lines counted too. For "#5",
// "ls" it adds one entry with timestamp 5 and returns 2. Entries are added as not dirty, so they
// do not count as unsaved.
size_t History::append_file_text(std::string_view text, size_t skip_lines) {
  std::optional<std::chrono::sys_seconds> pending;
  size_t lines = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (lines++ < skip_lines) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (vorn::base::utf8::validate(line)) continue;  // unreadable line: skipped
    // Only "#" and a digit marks a timestamp; any other line is a command.
    if (line.size() > 1 && line[0] == '#' && line[1] >= '0' && line[1] <= '9') {
      // Held until the next command line is added. A stamp that does not parse clears the pending
      // one and is still not taken as a command.
      pending = parse_timestamp(line.substr(1));
      continue;
    }
    (void)add(HistoryItem{std::string(line), 0, pending, false});
    // A stamp belongs to one command only; without the reset the following commands would inherit
    // it.
    pending.reset();
  }
  return lines;
}

Result<History> History::load_from_file(OpenFile file) {
  auto text = read_whole(file);
  if (!text.ok()) return fail(std::move(text).error());
  History h;
  h.lines_in_file_ = h.append_file_text(*text);
  return h;
}

// Writes the whole list or only its unsaved tail, either over the file or at its end. The text is
// built in memory first and written in one go. The counters change only after a successful write,
// so a failed save leaves the entries marked as unsaved.
Status History::save_to_file(const std::string& path, bool append, bool unsaved_only, bool timestamps) {
  // open reads the path as a C string and would stop at the zero byte, creating a file with a
  // shorter name.
  if (path.find('\0') != std::string::npos)
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument), "path contains a zero byte"));
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  // A newly created file can be read and written by its owner only; the mode of an existing file
  // is not changed.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(Error::io_errno(errno));
  std::string out;
  size_t lines = 0;
  // The unsaved entries are the last ones: with 10 entries and 3 unsaved, writing starts at
  // position 7. When the count reaches or passes the size, the whole list is written.
  const size_t first = unsaved_only && unsaved_ < ids_.size() ? ids_.size() - unsaved_ : 0;
  for (size_t pos = first; pos < ids_.size(); ++pos) {
    auto it = items_.find(ids_[pos]);
    if (it == items_.end()) continue;
    auto& item = it->second;
    if (timestamps && item->timestamp) {
      out += "#" + std::to_string(item->timestamp->time_since_epoch().count()) + "\n";
      ++lines;
    }
    out += item->command_line;
    out += '\n';
    // Counts physical lines, as append_file_text does, so a command holding one newline adds 2.
    // The two counts must agree, since lines_in_file_ takes its value from both.
    lines += 1 + static_cast<size_t>(std::count(item->command_line.begin(), item->command_line.end(), '\n'));
  }
  auto st = write_all_fd(fd, out);
  ::close(fd);
  if (!st.ok()) return st;
  lines_in_file_ = append ? lines_in_file_ + lines : lines;
  if (unsaved_only) unsaved_ = 0;
  return {};
}

// HISTFILE wins whenever it has a value, even a relative or empty one, which callers must handle.
// Otherwise a non-empty HOME gives the default, so "/home/u" becomes "/home/u/.tolv_history"; with
// neither there is no path.
std::optional<std::string> history_file_path(const VariableEnvironment& env) {
  if (auto f = env.get_str("HISTFILE", nullptr)) return *f;
  if (auto home = env.get_str("HOME", nullptr); home && !home->empty()) {
    std::string p = *home;
    if (p.back() != '/') p += '/';
    return p + ".tolv_history";
  }
  return std::nullopt;
}

namespace {

Result<UniqueFd> open_history_file(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos)
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument), "path contains a zero byte"));
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Error::io_errno(errno));
  // Takes ownership before the size check, so the descriptor is closed when the file is refused.
  UniqueFd owned(fd);
  struct stat st{};
  // Refuses a large file before any of it is read. read_whole still checks while reading, because
  // the size seen here can be out of date.
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxHistoryFileSize)
    return fail(ErrorKind::HistoryFileTooLargeToImport);
  return owned;
}

}  // namespace

Result<History> load_history_file(const std::string& path) {
  auto fd = open_history_file(path, O_RDONLY);
  if (!fd.ok()) return fail(std::move(fd).error());
  return History::load_from_file(OpenFile::file(std::move(*fd)));
}

Result<std::string> read_history_file(const std::string& path) {
  auto fd = open_history_file(path, O_RDONLY);
  if (!fd.ok()) return fail(std::move(fd).error());
  OpenFile file = OpenFile::file(std::move(*fd));
  return read_whole(file);
}

// Cuts the file in place to its last command lines; a missing file counts as success. The
// descriptor is opened for both reading and writing because the same file is read in full and then
// rewritten.
Status truncate_history_file(const std::string& path, size_t max_entries) {
  auto fd = open_history_file(path, O_RDWR);
  if (!fd.ok()) {
    auto io = fd.error().io_error();
    if (io && *io == std::errc::no_such_file_or_directory) return {};
    return fail(std::move(fd).error());
  }
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  // Walk back over whole lines until `max_entries` command lines are kept.
  size_t keep_from = text.size(), kept = 0;
  size_t end = text.size();
  // The final newline ends the last line and must not count as an empty line after it.
  if (end > 0 && text[end - 1] == '\n') --end;
  // For the lines "a", "b", "c" and a maximum of 2, the walk sees "c", then "b", and stops with
  // keep_from at offset 2, so "b" and "c" remain. Timestamp lines are passed without being
  // counted.
  while (kept < max_entries && end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t begin = nl == std::string::npos ? 0 : nl + 1;
    bool stamp = end - begin > 1 && text[begin] == '#' && text[begin + 1] >= '0' && text[begin + 1] <= '9';
    if (!stamp) {
      ++kept;
      keep_from = begin;
    }
    if (begin == 0) break;
    end = begin - 1;
  }
  if (max_entries == 0) keep_from = text.size();
  // The whole text stays, so the file is not touched.
  if (keep_from == 0) return {};
  std::string_view rest = std::string_view(text).substr(keep_from);
  if (::ftruncate(fd->get(), 0) != 0) return fail(Error::io_errno(errno));
  // Reading left the offset at the old end; writing from there would put a run of zero bytes
  // before the text.
  if (::lseek(fd->get(), 0, SEEK_SET) < 0) return fail(Error::io_errno(errno));
  return write_all_fd(fd->get(), rest);
}

// Applies a new HISTFILESIZE to the file at once. It does nothing unless there is a list, a
// non-empty HISTFILE and a size that is wholly a number.
void history_file_size_assigned(Interpreter& shell) {
  if (!shell.history || !shell.env.is_set("HISTFILESIZE")) return;
  auto size = shell.env.get_str("HISTFILESIZE", nullptr);
  auto path = shell.env.is_set("HISTFILE") ? shell.env.get_str("HISTFILE", nullptr) : std::nullopt;
  if (!size || !path || path->empty()) return;
  std::string_view digits = *size;
  while (!digits.empty() && is_c_space(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && is_c_space(digits.back())) digits.remove_suffix(1);
  // Unsigned, so from_chars refuses a minus sign and a negative size leaves the file uncut.
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return;
  (void)truncate_history_file(absolute_path(shell.working_dir, *path), static_cast<size_t>(n));
  // Lines cut from the front shift what "read so far" means.
  if (shell.history->lines_in_file() > n) writable_history(shell.history).set_lines_in_file(n);
}

namespace {

// The number a history variable holds, when its whole text is one.
std::optional<int64_t> history_number(const Interpreter& shell, const char* name) {
  if (!shell.env.is_set(name)) return std::nullopt;
  auto text = shell.env.get_str(name, nullptr);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  while (!digits.empty() && is_c_space(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && is_c_space(digits.back())) digits.remove_suffix(1);
  // One leading plus is allowed here as well. Negative numbers pass through, and the callers take
  // them to mean no limit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// Sets defaults, makes sure a list exists and then applies HISTSIZE to it. HISTSIZE comes before
// HISTFILESIZE because the second copies the value of the first when it is unset itself.
void history_turned_on(Interpreter& shell) {
  auto assign = [&shell](const char* name, std::string text) {
    (void)shell.env.update_or_add(name, AssignedValue::make_scalar(std::move(text)), UpdateAdjustment::Standard,
                                  ScopeFilter::AnyScope, ScopeType::Global);
  };
  if (!shell.history_read_while_on) {
    if (!shell.env.is_set("HISTSIZE")) assign("HISTSIZE", "500");
    if (!shell.env.is_set("HISTFILESIZE"))
      assign("HISTFILESIZE", shell.env.get_str("HISTSIZE", nullptr).value_or("500"));
  }
  if (!shell.history) shell.history = std::make_shared<History>();
  history_size_assigned(shell);
}

// An unset, empty or negative HISTSIZE removes the limit, a number sets it, and other text changes
// nothing. Zero empties the list and makes add drop what follows.
void history_size_assigned(Interpreter& shell) {
  if (!shell.history) return;
  auto text = shell.env.is_set("HISTSIZE") ? shell.env.get_str("HISTSIZE", nullptr) : std::nullopt;
  std::optional<size_t> limit;
  if (text && !text->empty()) {
    auto n = history_number(shell, "HISTSIZE");
    if (!n) return;  // not a number: the limit stays
    if (*n >= 0) limit = static_cast<size_t>(*n);
  }
  writable_history(shell.history).set_limit(limit);
}

// Does nothing when history is off, there is no file name, or nothing is unsaved. unless_file is
// compared with HISTFILE as written, before it is made absolute.
void save_history_at_exit(Interpreter& shell, const std::optional<std::string>& unless_file) {
  if (!shell.history || !shell.options.history) return;
  auto path = shell.env.is_set("HISTFILE") ? shell.env.get_str("HISTFILE", nullptr) : std::nullopt;
  if (!path || path->empty() || path == unless_file) return;
  if (shell.history->unsaved() == 0) return;
  const std::string full = absolute_path(shell.working_dir, *path);
  const bool timestamps = shell.env.get("HISTTIMEFORMAT").has_value();
  History& h = writable_history(shell.history);
  // More recorded than the list still holds: the file gets the whole list instead.
  const bool whole = h.unsaved() > h.size();
  if (!h.save_to_file(full, !whole, !whole, timestamps).ok()) return;
  // Cut only after a successful save; a negative or non-numeric size leaves the file at full
  // length.
  if (auto n = history_number(shell, "HISTFILESIZE"); n && *n >= 0)
    (void)truncate_history_file(full, static_cast<size_t>(*n));
}

// --- history expansion ------------------------------------------------------
namespace {

using vorn::base::is_ascii_digit;
using vorn::base::is_space_tab_or_newline;
bool is_operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

// The words of a command line as word designators count them: quoted
// strings stay whole and operators are words of their own.
std::vector<std::string> command_words(std::string_view line) {
  // The first match wins, so a longer operator must stand before any shorter one it begins with:
  // "<<<" before "<<", "&>>" before "&>". An operator character that matches none of these is a
  // word of length 1.
  static constexpr std::string_view kOperators[] = {"<<<", "<<-", "&>>", ";;&", ";;", ";&", "&&", "||", ">>", "<<",
                                                    ">&",  "<&",  "&>",  "|&",  "<>", ">|"};
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (is_space_tab_or_newline(line[i])) {
      ++i;
      continue;
    }
    if (is_operator_char(line[i])) {
      size_t len = 1;
      for (auto op : kOperators) {
        if (line.substr(i, op.size()) == op) {
          len = op.size();
          break;
        }
      }
      words.emplace_back(line.substr(i, len));
      i += len;
      continue;
    }
    size_t start = i;
    // Quotes do not end a word, they are part of it: echo "a b">f gives the four words echo, "a
    // b", > and f.
    while (i < line.size() && !is_space_tab_or_newline(line[i]) && !is_operator_char(line[i])) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        i += 2;
      } else if (c == '\'' || c == '"' || c == '`') {
        // A backslash hides the next character inside double quotes and backquotes but not inside
        // single quotes. An unclosed quote takes the rest of the line.
        size_t close = i + 1;
        while (close < line.size() && line[close] != c) close += (c != '\'' && line[close] == '\\') ? 2 : 1;
        i = close < line.size() ? close + 1 : line.size();
      } else {
        ++i;
      }
    }
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// Expands one line. The parsing methods share the cursor at_: each starts where the last one
// stopped and leaves it after what it consumed. An object serves for one run, and the history,
// line and memory it refers to must outlive it.
class Expander {
 public:
  Expander(const History& history, std::string_view line, HistoryExpansionMemory& memory)
      : history_(history), line_(line), memory_(memory) {}

  // Copies the line to out_ and replaces each event on the way. Backslash pairs and single-quoted
  // text are copied unread, though inside double quotes a single quote is an ordinary character.
  // One failed event gives up the whole line.
  std::optional<std::string> run() {
    if (!line_.empty() && line_[0] == '^') return quick_substitution();
    bool in_double = false;
    while (at_ < line_.size()) {
      char c = line_[at_];
      if (c == '\\' && at_ + 1 < line_.size()) {
        out_.append(line_.substr(at_, 2));
        at_ += 2;
      } else if (c == '\'' && !in_double) {
        size_t close = line_.find('\'', at_ + 1);
        size_t end = close == std::string_view::npos ? line_.size() : close + 1;
        out_.append(line_.substr(at_, end - at_));
        at_ = end;
      } else if (c == '"') {
        in_double = !in_double;
        out_ += c;
        ++at_;
      } else if (c == '!' && starts_event(in_double)) {
        if (!event(in_double)) return std::nullopt;
      } else {
        out_ += c;
        ++at_;
      }
    }
    return out_;
  }

 private:
  // A "!" stays as it is at the end of the line, before a blank or "=", and before the closing
  // double quote, as in "hi!".
  bool starts_event(bool in_double) const {
    if (at_ + 1 >= line_.size()) return false;
    char next = line_[at_ + 1];
    return !is_space_tab_or_newline(next) && next != '=' && !(in_double && next == '"');
  }

  const HistoryItem* entry_at(int64_t position) const {
    if (position < 0) return nullptr;
    return history_.at(static_cast<size_t>(position));
  }

  // "^old^new^" is "!!:s^old^new^"; text after the closing "^" stays.
  std::optional<std::string> quick_substitution() {
    const HistoryItem* item = entry_at(static_cast<int64_t>(history_.size()) - 1);
    if (!item) return std::nullopt;
    // substitute is to read the first "^" as its delimiter, so the cursor stands on it. With "ls
    // a" as the last command, "^ls^cat^ x" gives "cat a x".
    at_ = 0;
    std::string text = item->command_line;
    if (!substitute(text, false, false)) return std::nullopt;
    out_ = std::move(text);
    out_.append(line_.substr(at_));
    return out_;
  }

  // Picks the entry named after the "!", then passes its text through designate_words and
  // apply_modifiers in that order. starts_event has already made sure that a character follows the
  // "!".
  bool event(bool in_double) {
    ++at_;  // the '!'
    const HistoryItem* item = nullptr;
    const int64_t n = static_cast<int64_t>(history_.size());
    char c = line_[at_];
    std::optional<std::string> current_line;
    if (c == '!') {
      item = entry_at(n - 1);
      ++at_;
    } else if (c == '#') {
      // "!#" means the line typed so far, taken from the output, so earlier events in it are
      // already expanded.
      current_line = out_;
      ++at_;
    } else if (is_ascii_digit(c) || (c == '-' && at_ + 1 < line_.size() && is_ascii_digit(line_[at_ + 1]))) {
      bool negative = c == '-';
      if (negative) ++at_;
      int64_t v = 0;
      while (at_ < line_.size() && is_ascii_digit(line_[at_])) {
        // Further digits are read but no longer added once the value is this large, which keeps it
        // from overflowing.
        if (v < INT64_MAX / 10) v = v * 10 + (line_[at_] - '0');
        ++at_;
      }
      // "!-1" is the last entry, position n - 1. A positive number counts from base_: with base_
      // 5, "!7" is position 2. Numbers outside the list find nothing and the event fails.
      item = negative ? entry_at(n - v) : entry_at(v - static_cast<int64_t>(history_.base()));
    } else if (c == '?') {
      size_t close = line_.find_first_of("?\n", at_ + 1);
      std::string_view needle = line_.substr(at_ + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                        : close - at_ - 1);
      // Passes the closing "?", but leaves a newline that ended the search text for the caller to
      // copy.
      at_ = close == std::string_view::npos ? line_.size() : close + (line_[close] == '?' ? 1 : 0);
      if (needle.empty() && memory_.search.empty()) return false;
      if (!needle.empty()) memory_.search = std::string(needle);
      for (int64_t pos = n - 1; pos >= 0 && !item; --pos) {
        const HistoryItem* candidate = entry_at(pos);
        if (candidate && candidate->command_line.find(memory_.search) != std::string::npos) item = candidate;
      }
    } else if (c == '^' || c == '$' || c == '*' || c == '%' || c == ':') {
      // The cursor stays on this character, because designate_words or apply_modifiers still has
      // to read it.
      item = entry_at(n - 1);  // a word designator alone refers to the previous command
    } else {
      std::string_view prefix;
      if (c == '{') {
        size_t close = line_.find('}', at_);
        if (close == std::string_view::npos) return false;
        prefix = line_.substr(at_ + 1, close - at_ - 1);
        at_ = close + 1;
      } else {
        // The prefix runs to a blank or ":", so "!ec$" looks for commands starting "ec$"; to take
        // the last word, write "!ec:$". Braces end the prefix earlier, as in "!{ec}ho".
        size_t end = at_;
        while (end < line_.size() && !is_space_tab_or_newline(line_[end]) && line_[end] != ':' && !(in_double && line_[end] == '"'))
          ++end;
        prefix = line_.substr(at_, end - at_);
        at_ = end;
      }
      // Searches from newest to oldest and stops at the first match.
      for (int64_t pos = n - 1; pos >= 0 && !item; --pos) {
        const HistoryItem* candidate = entry_at(pos);
        if (candidate && candidate->command_line.compare(0, prefix.size(), prefix) == 0) item = candidate;
      }
    }
    if (!item && !current_line) return false;
    std::string text = current_line ? *current_line : item->command_line;
    if (!designate_words(text)) return false;
    if (!apply_modifiers(text)) return false;
    out_ += text;
    return true;
  }

  // Reads an optional word designator and narrows `text` to those words.
  bool designate_words(std::string& text) {
    if (at_ >= line_.size()) return true;
    char c = line_[at_];
    bool colon = c == ':';
    if (colon) {
      if (at_ + 1 >= line_.size()) return true;
      c = line_[at_ + 1];
      // A ":" followed by something else is not consumed, since it starts a modifier. Digits need
      // the ":": in "!!2" the 2 is plain text after the event.
      if (!(is_ascii_digit(c) || c == '^' || c == '$' || c == '*' || c == '-' || c == '%')) return true;
      ++at_;
    } else if (!(c == '^' || c == '$' || c == '*' || c == '-' || c == '%')) {
      return true;
    }
    std::vector<std::string> words = command_words(text);
    const int64_t last = static_cast<int64_t>(words.size()) - 1;
    // Reads one end of a range into v and moves the cursor past it; false when no word number can
    // be had there.
    auto number = [&](int64_t& v) -> bool {
      char d = at_ < line_.size() ? line_[at_] : '\0';
      if (d == '^') {
        v = 1;
        ++at_;
      } else if (d == '$') {
        v = last;
        ++at_;
      } else if (d == '%') {
        v = -1;
        for (size_t k = 0; k < words.size() && !memory_.search.empty(); ++k) {
          if (words[k].find(memory_.search) != std::string::npos) {
            v = static_cast<int64_t>(k);
            break;
          }
        }
        ++at_;
        if (v < 0) return false;
      } else if (is_ascii_digit(d)) {
        v = 0;
        while (at_ < line_.size() && is_ascii_digit(line_[at_])) {
          if (v < 1000000) v = v * 10 + (line_[at_] - '0');
          ++at_;
        }
      } else {
        return false;
      }
      return true;
    };
    int64_t first = 0, end = 0;
    if (line_[at_] == '*') {
      ++at_;
      first = 1;
      end = last;
    } else if (line_[at_] == '-') {
      ++at_;
      first = 0;
      // An open range stops before the last word: for "a b c d", "1-" gives "b c", while "1*"
      // gives "b c d".
      if (!number(end)) end = last - 1;
    } else {
      if (!number(first)) return false;
      end = first;
      if (at_ < line_.size() && line_[at_] == '*') {
        ++at_;
        end = last;
      } else if (at_ < line_.size() && line_[at_] == '-') {
        ++at_;
        if (!number(end)) end = last - 1;
      }
    }
    // Refuses ranges outside the words or running backwards, with one exception: an empty range
    // just after the last word. So "!*" after a one-word command has first 1 and end 0 and yields
    // empty text instead of an error.
    if (first > last + 1 || end > last || (first > end && !(first == end + 1 && end == last))) return false;
    text.clear();
    for (int64_t k = first; k <= end; ++k) {
      if (k > first) text += ' ';
      text += words[static_cast<size_t>(k)];
    }
    return true;
  }

  // Applies modifiers from left to right, each to the result of the one before: "/a/b/c" with
  // ":h:t" becomes "/a/b" and then "b". An unknown letter fails the expansion, and a ":" at the
  // very end of the line stays as text.
  bool apply_modifiers(std::string& text) {
    while (at_ + 1 < line_.size() && line_[at_] == ':') {
      ++at_;
      char m = line_[at_++];
      switch (m) {
        case 'h':
          if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(slash);
          break;
        case 't':
          if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
          break;
        case 'r':
          if (auto dot = text.rfind('.'); dot != std::string::npos) text.erase(dot);
          break;
        case 'e':
          // Keeps the dot: "a.tar.gz" becomes ".gz", where ":r" leaves "a.tar".
          if (auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot);
          break;
        case 'p': break;
        case 'q': text = single_quote_text(text); break;
        case 'x': text = quote_words(text); break;
        case 's':
        case '&':
          // Steps back because substitute reads the "s" or "&" itself.
          --at_;
          if (!substitute(text, false, false)) return false;
          break;
        case 'g':
        case 'a':
        case 'G':
          // These letters only set the scope, so a substitution must follow: "g" and "a" replace
          // every match, "G" the first one in each word.
          if (at_ >= line_.size() || (line_[at_] != 's' && line_[at_] != '&')) return false;
          if (!substitute(text, m != 'G', m == 'G')) return false;
          break;
        default: return false;
      }
    }
    return true;
  }

  // Splits at blanks alone, so quotes and operators already in the text get no special treatment,
  // unlike in command_words.
  static std::string quote_words(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      if (is_space_tab_or_newline(text[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < text.size() && !is_space_tab_or_newline(text[end])) ++end;
      if (!out.empty()) out += ' ';
      out += single_quote_text(text.substr(i, end - i));
      i = end;
    }
    return out;
  }

  // At "s" (read old and new up to the delimiter) or "&" (the last ones).
  bool substitute(std::string& text, bool global, bool each_word) {
    char kind = line_[at_++];
    if (kind == 's' || kind == '^') {
      // In the quick form the "^" is both the kind and the delimiter, so it is read a second time.
      if (kind == '^') --at_;
      if (at_ >= line_.size()) return false;
      char delimiter = line_[at_++];
      auto part = [&](bool is_new) {
        std::string piece;
        while (at_ < line_.size() && line_[at_] != delimiter) {
          // Dropping the backslash and taking the next character as text lets an escaped delimiter
          // stay inside the piece. In the new text "\&" keeps its backslash, so that the expansion
          // below can tell it from a bare "&".
          if (line_[at_] == '\\' && at_ + 1 < line_.size() && (line_[at_ + 1] == delimiter || line_[at_ + 1] == '&')) {
            if (is_new && line_[at_ + 1] == '&') piece += '\\';
            ++at_;
          }
          piece += line_[at_++];
        }
        if (at_ < line_.size()) ++at_;  // the closing delimiter, which may be left out
        return piece;
      };
      std::string old_text = part(false);
      std::string new_text = part(true);
      // An empty old text reuses the one from the last substitution, and fails if there was none.
      if (old_text.empty()) {
        if (!memory_.old_text) return false;
        old_text = *memory_.old_text;
      }
      // "&" in the new text stands for the old text; "\&" is a plain "&".
      std::string expanded;
      for (size_t k = 0; k < new_text.size(); ++k) {
        if (new_text[k] == '\\' && k + 1 < new_text.size() && new_text[k + 1] == '&') {
          expanded += '&';
          ++k;
        } else if (new_text[k] == '&') {
          expanded += old_text;
        } else {
          expanded += new_text[k];
        }
      }
      // Stored before the search, so a later "&" repeats this pair even if it matches nothing
      // here. The new text is kept already expanded: after "s/foo/&bar/" it is "foobar".
      memory_.old_text = old_text;
      memory_.new_text = expanded;
    } else if (!memory_.old_text) {
      return false;
    }
    const std::string& from = *memory_.old_text;
    const std::string& to = memory_.new_text;
    // An empty text would be found at every position without moving pos, and the loop below would
    // not end.
    if (from.empty()) return false;
    bool replaced = false;
    auto replace_in = [&](std::string& s, bool all) {
      std::string out;
      size_t pos = 0;
      for (size_t hit; (hit = s.find(from, pos)) != std::string::npos;) {
        out.append(s, pos, hit - pos);
        out += to;
        // The search goes on after the match and in the old string, so inserted text is not
        // searched again; replacing "a" by "aa" ends.
        pos = hit + from.size();
        replaced = true;
        if (!all) break;
      }
      out.append(s, pos, std::string::npos);
      s = std::move(out);
    };
    // "aa aa" with "a" replaced by "b" becomes "ba ba" here and "bb bb" with "g". The blanks
    // between words are copied as they were.
    if (each_word) {
      std::string out;
      size_t i = 0;
      while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && !is_space_tab_or_newline(text[end])) ++end;
        std::string word = text.substr(i, end - i);
        replace_in(word, false);
        out += word;
        while (end < text.size() && is_space_tab_or_newline(text[end])) out += text[end++];
        i = end;
      }
      text = std::move(out);
    } else {
      replace_in(text, global);
    }
    // A substitution that changed nothing makes the whole expansion fail.
    return replaced;
  }

  const History& history_;
  std::string_view line_;
  // Belongs to the caller and carries the last search and substitution from one line to the next.
  HistoryExpansionMemory& memory_;
  size_t at_ = 0;
  std::string out_;
};

}  // namespace

// Gives the expanded line, which equals the input when it holds no events, or no value when an
// event, designator or modifier fails. The memory may have changed even then.
std::optional<std::string> expand_history_line(const History& history, std::string_view line,
                                               HistoryExpansionMemory& memory) {
  return Expander(history, line, memory).run();
}

}  // namespace tolv
