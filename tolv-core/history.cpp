#include "tolv-core/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/utf8.hpp"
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

Result<History> History::load_from_file(OpenFile file) {
  History h;
  std::optional<std::chrono::sys_seconds> pending;
  std::string carry;
  auto take_line = [&](std::string line) -> Status {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (vorn::base::utf8::validate(line)) return {};  // unreadable line: skipped
    if (!line.empty() && line[0] == '#') {
      pending = parse_timestamp(std::string_view(line).substr(1));
      return {};
    }
    auto added = h.add(HistoryItem{std::move(line), 0, pending, false});
    if (!added.ok()) return fail(std::move(added).error());
    pending.reset();
    return {};
  };
  char buf[8192];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    carry.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto st = take_line(carry.substr(start, nl - start));
      if (!st.ok()) return fail(std::move(st).error());
    }
    carry.erase(0, start);
  }
  if (!carry.empty()) {
    auto st = take_line(std::move(carry));
    if (!st.ok()) return fail(std::move(st).error());
  }
  return h;
}

Status History::save_to_file(const std::string& path, bool append, bool unsaved_only, bool timestamps) {
  if (path.find('\0') != std::string::npos)
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument), "path contains a zero byte"));
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(Error::io_errno(errno));
  std::string out;
  for (uint64_t id : ids_) {
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    auto& item = it->second;
    if (unsaved_only && !item->dirty) continue;
    if (timestamps && item->timestamp)
      out += "#" + std::to_string(item->timestamp->time_since_epoch().count()) + "\n";
    out += item->command_line;
    out += '\n';
  }
  auto st = write_all_fd(fd, out);
  ::close(fd);
  if (!st.ok()) return st;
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

Result<History> load_history_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument), "path contains a zero byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Error::io_errno(errno));
  UniqueFd owned(fd);
  struct stat st{};
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxHistoryFileSize)
    return fail(ErrorKind::HistoryFileTooLargeToImport);
  return History::load_from_file(OpenFile::file(std::move(owned)));
}

}  // namespace tolv
