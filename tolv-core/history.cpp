#include "tolv-core/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/utf8.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(secs));
}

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

}  // namespace

Result<uint64_t> History::add(HistoryItem item) {
  uint64_t id = next_id_++;
  item.id = id;
  ids_.push_back(id);
  items_[id] = std::make_shared<HistoryItem>(std::move(item));
  return id;
}

void History::clear() {
  ids_.clear();
  items_.clear();
}

bool History::remove_nth_item(size_t position) {
  if (position >= ids_.size()) return false;
  items_.erase(ids_[position]);
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

const HistoryItem* History::at(size_t position) const {
  return position < ids_.size() ? get(ids_[position]) : nullptr;
}

History& writable_history(std::shared_ptr<History>& history) {
  if (history.use_count() > 1) history = std::make_shared<History>(*history);
  return *history;
}

const HistoryItem* History::get(uint64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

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
      pending = parse_timestamp(line.substr(1));
      continue;
    }
    (void)add(HistoryItem{std::string(line), 0, pending, false});
    pending.reset();
  }
  return lines;
}

Result<History> History::load_from_file(OpenFile file) {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    if (text.size() + *n > kMaxHistoryFileSize) return fail(ErrorKind::HistoryFileTooLargeToImport);
    text.append(buf, *n);
  }
  History h;
  h.lines_in_file_ = h.append_file_text(text);
  return h;
}

Status History::save_to_file(const std::string& path, bool append, bool unsaved_only, bool timestamps) {
  if (path.find('\0') != std::string::npos)
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument), "path contains a zero byte"));
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(Error::io_errno(errno));
  std::string out;
  size_t lines = 0;
  for (uint64_t id : ids_) {
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    auto& item = it->second;
    if (unsaved_only && !item->dirty) continue;
    if (timestamps && item->timestamp) {
      out += "#" + std::to_string(item->timestamp->time_since_epoch().count()) + "\n";
      ++lines;
    }
    out += item->command_line;
    out += '\n';
    lines += 1 + static_cast<size_t>(std::count(item->command_line.begin(), item->command_line.end(), '\n'));
  }
  auto st = write_all_fd(fd, out);
  ::close(fd);
  if (!st.ok()) return st;
  lines_in_file_ = append ? lines_in_file_ + lines : lines;
  if (unsaved_only) {
    for (uint64_t id : ids_) {
      auto it = items_.find(id);
      if (it == items_.end() || !it->second->dirty) continue;
      // Clones share items; the mark belongs to this history's copy.
      auto copy = std::make_shared<HistoryItem>(*it->second);
      copy->dirty = false;
      it->second = std::move(copy);
    }
  }
  return {};
}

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
  UniqueFd owned(fd);
  struct stat st{};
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
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    if (text.size() + *n > kMaxHistoryFileSize) return fail(ErrorKind::HistoryFileTooLargeToImport);
    text.append(buf, *n);
  }
  return text;
}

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
  if (end > 0 && text[end - 1] == '\n') --end;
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
  if (keep_from == 0) return {};
  std::string_view rest = std::string_view(text).substr(keep_from);
  if (::ftruncate(fd->get(), 0) != 0) return fail(Error::io_errno(errno));
  if (::lseek(fd->get(), 0, SEEK_SET) < 0) return fail(Error::io_errno(errno));
  return write_all_fd(fd->get(), rest);
}

void history_file_size_assigned(Interpreter& shell) {
  if (!shell.history || !shell.env.is_set("HISTFILESIZE")) return;
  auto size = shell.env.get_str("HISTFILESIZE", nullptr);
  auto path = shell.env.is_set("HISTFILE") ? shell.env.get_str("HISTFILE", nullptr) : std::nullopt;
  if (!size || !path || path->empty()) return;
  std::string_view digits = *size;
  while (!digits.empty() && is_space(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && is_space(digits.back())) digits.remove_suffix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return;
  (void)truncate_history_file(absolute_path(shell.working_dir, *path), static_cast<size_t>(n));
  // Lines cut from the front shift what "read so far" means.
  if (shell.history->lines_in_file() > n) writable_history(shell.history).set_lines_in_file(n);
}

}  // namespace tolv
