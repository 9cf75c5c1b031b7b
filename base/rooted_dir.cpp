#include "base/rooted_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

namespace vorn::base {
namespace {

Err<Failure> os_failure(int error_number) { return fail(os_error_text(error_number)); }

// Opens `rel` below `dir_fd` refusing every symbolic link on the way, the last component
// included. openat2 does it in one call; kernels without it get one openat per component.
int open_beneath(int dir_fd, std::string_view rel, int flags) {
  std::string path(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

  int current = dir_fd;
  UniqueFd held;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    int next = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    held.reset(next);
    current = next;
  }
  std::string last = path.substr(start);
  if (last == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(current, last.empty() ? "." : last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// Reads an open regular file whole.
Result<std::string> read_open_file(int fd, uint64_t max_bytes, struct stat* st_out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return os_failure(EINVAL);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return os_failure(EFBIG);
  if (st_out) *st_out = st;
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (true) {
    if (have == out.size()) {
      // The file may have grown since fstat; read on until the end, within the bound.
      if (out.size() >= max_bytes) {
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n > 0) return os_failure(EFBIG);
        break;
      }
      out.resize(std::min<uint64_t>(max_bytes, out.size() + 65536));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::atomic<uint64_t> temp_counter{0};

// An exclusive flock on `fd`, waiting while another replacement holds it. A lock some other
// program keeps for long ends the wait with EWOULDBLOCK rather than stalling the call.
int lock_exclusive(int fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(10);
  long pause_ns = 100000;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (clock::now() >= deadline) return EWOULDBLOCK;
    timespec pause{0, pause_ns};
    ::nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 5000000L);
  }
  return 0;
}

// Whether the caller may write the file: its access check, and for a privileged caller (whom
// the access check always lets through) at least one write bit, as a file made read-only
// by its mode is meant to stay as it is.
bool may_write(int dir_fd, const std::string& name, const struct stat& st) {
  if (::geteuid() == 0) return (st.st_mode & 0222) != 0;
  return ::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// Copies the extended attributes of `from` onto `to`. The user's own attributes must arrive;
// those of the system namespaces that the caller may not set (a security label, a trusted
// attribute) are left to what the new file got. 0 or an errno value.
int copy_xattrs(int from, int to) {
  std::string names;
  for (;;) {
    ssize_t n = ::flistxattr(from, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : errno;
    if (n == 0) return 0;
    names.resize(static_cast<size_t>(n));
    n = ::flistxattr(from, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return errno;
  }
  std::string value;
  for (size_t i = 0; i < names.size();) {
    const char* key = names.c_str() + i;
    i += std::strlen(key) + 1;
    ssize_t n;
    for (;;) {
      n = ::fgetxattr(from, key, nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<size_t>(n));
      n = ::fgetxattr(from, key, value.data(), value.size());
      if (n >= 0 || errno != ERANGE) break;
    }
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return errno;
    }
    value.resize(static_cast<size_t>(n));
    if (::fsetxattr(to, key, value.data(), value.size(), 0) != 0) {
      if (std::strncmp(key, "user.", 5) == 0) return errno;
    }
  }
  return 0;
}

constexpr std::string_view kTempPrefix = ".vorn-edit-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_name() {
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)) +
         std::string(kTempSuffix);
}

// A new, empty file under a fresh temporary name in `dir_fd`; its descriptor, or the failure.
Result<int> create_temp(int dir_fd, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = temp_name();
    int fd = ::openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

// Gives the unnamed file `fd` a temporary name in `dir_fd`: through the descriptor where the
// caller may, else through its /proc entry. 0 or an errno value.
int link_unnamed(int fd, int dir_fd, std::string* name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = temp_name();
    if (::linkat(fd, "", dir_fd, name->c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EEXIST &&
        ::linkat(AT_FDCWD, proc.c_str(), dir_fd, name->c_str(), AT_SYMLINK_FOLLOW) == 0)
      return 0;
    if (errno != EEXIST) {
      int e = errno;
      name->clear();
      return e;
    }
  }
  name->clear();
  return EEXIST;
}

// The pid in a temporary name this writer makes (".vorn-edit-<pid>-<n>.tmp"), or 0.
pid_t temp_owner(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix))
    return 0;
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  long long pid = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return 0;
    if (i < dash && (pid = pid * 10 + (name[i] - '0')) > INT_MAX) return 0;
  }
  return static_cast<pid_t>(pid);
}

// Removes the temporary files in `dir_fd` that a writer left when it was killed: its process
// is gone and nothing holds the file's lock. A live writer's file, in this process or another
// (one of another pid namespace included), holds its lock.
void remove_stale_temps(int dir_fd) {
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return;
  }
  while (dirent* entry = ::readdir(listing)) {
    pid_t pid = temp_owner(entry->d_name);
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    UniqueFd held(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st, named;
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked: the name was not taken meanwhile.
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
      continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

void RootedDir::Swept::once(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return;
  {
    std::lock_guard lock(mutex);
    if (!seen.emplace(st.st_dev, st.st_ino).second) return;
  }
  remove_stale_temps(dir_fd);
}

Result<RootedDir> RootedDir::open(const std::string& path) {
  // A path handle: the directory need not be readable for the files below it to be opened.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  RootedDir dir(fd);
  dir.swept_ = std::make_unique<Swept>();
  return dir;
}

RootedDir& RootedDir::operator=(RootedDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    swept_ = std::move(other.swept_);
  }
  return *this;
}

RootedDir::~RootedDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RootedDir::read_file(std::string_view rel, uint64_t max_bytes) const {
  // Non-blocking, so that a FIFO put in a file's place cannot stall the open.
  UniqueFd fd(open_beneath(fd_, rel, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return os_failure(errno);
  return read_open_file(fd.get(), max_bytes, nullptr);
}

uint64_t RootedDir::size_hint(std::string_view rel) const {
  std::string name(rel);
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string RootedDir::head_hint(std::string_view rel, size_t bytes) const {
  UniqueFd fd(open_beneath(fd_, rel, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out(bytes, '\0');
  size_t have = 0;
  while (have < bytes) {
    ssize_t n = ::read(fd.get(), out.data() + have, bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

Result<ReplaceOutcome> RootedDir::replace_file(std::string_view rel, std::string_view content,
                                               const std::function<bool(std::string_view)>& still_current) const {
  size_t slash = rel.rfind('/');
  std::string_view dir_rel = slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return os_failure(EINVAL);

  UniqueFd dir(open_beneath(fd_, dir_rel, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return errno == ENOENT ? Result<ReplaceOutcome>(ReplaceOutcome::Vanished) : os_failure(errno);

  // The present file, locked, and still the one the name leads to: another replacement that
  // renamed a new file over it while this one waited for the lock is seen here and compared.
  UniqueFd old;
  struct stat st;
  for (int attempt = 0;; ++attempt) {
    old.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.get() < 0) return errno == ENOENT ? Result<ReplaceOutcome>(ReplaceOutcome::Vanished) : os_failure(errno);
    if (int rc = lock_exclusive(old.get())) return os_failure(rc);
    struct stat named;
    if (::fstat(old.get(), &st) != 0) return os_failure(errno);
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Result<ReplaceOutcome>(ReplaceOutcome::Vanished) : os_failure(errno);
    if (named.st_dev == st.st_dev && named.st_ino == st.st_ino) break;
    if (attempt == 100) return ReplaceOutcome::Changed;
  }
  auto present = read_open_file(old.get(), UINT64_MAX, &st);
  if (!present) return err(std::move(present).error());
  if (!still_current(*present)) return ReplaceOutcome::Changed;
  if (!may_write(dir.get(), name, st)) return ReplaceOutcome::NotWritable;

  // Several names share the inode: write through it, so that each name sees the new text.
  if (st.st_nlink > 1) {
    UniqueFd in_place(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in_place.get() < 0) return os_failure(errno);
    struct stat now;
    if (::fstat(in_place.get(), &now) != 0) return os_failure(errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return ReplaceOutcome::Changed;
    // Room for the whole text first: a disk that fills up half-way would leave the file torn.
    if (content.size() > static_cast<uint64_t>(st.st_size) &&
        ::fallocate(in_place.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
        (errno == ENOSPC || errno == EDQUOT))
      return os_failure(errno);
    if (auto written = write_all(in_place.get(), content); !written) return err(std::move(written).error());
    if (::ftruncate(in_place.get(), static_cast<off_t>(content.size())) != 0) return os_failure(errno);
    if (::fdatasync(in_place.get()) != 0) return os_failure(errno);
    return ReplaceOutcome::Replaced;
  }

  if (swept_) swept_->once(dir.get());

  // The new content goes into an unnamed file, which is named only at the end, just before the
  // rename: a process killed while it writes leaves no copy behind. Where the file system has no
  // unnamed files (or one cannot be named), the temporary name is there from the start; either
  // way the name carries the pid and the file is locked while it lives, so that the next edit of
  // the directory can tell a dead process's leftover from a live one's work and remove it.
  auto fill = [&](int fd) -> Status {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return os_failure(errno);
    if (auto written = write_all(fd, content); !written) return written;
    // The owner first: changing it clears set-id bits, which the mode then puts back. Only a
    // privileged process may give a file away; for anyone else the file is theirs already or
    // keeps their ownership. Extended attributes last: an access list among them carries the mode.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(fd, st.st_uid, st.st_gid);
    if (::fchmod(fd, st.st_mode & 07777) != 0) return os_failure(errno);
    if (int rc = copy_xattrs(old.get(), fd)) return os_failure(rc);
    if (::fdatasync(fd) != 0) return os_failure(errno);
    return {};
  };
  std::string temp;
  UniqueFd out(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (out) {
    if (auto filled = fill(out.get()); !filled) return err(std::move(filled).error());
    if (link_unnamed(out.get(), dir.get(), &temp) != 0) out.reset();
  }
  if (!out) {
    auto made = create_temp(dir.get(), &temp);
    if (!made) return err(std::move(made).error());
    out.reset(*made);
    if (auto filled = fill(out.get()); !filled) {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return err(std::move(filled).error());
    }
  }
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    int error_number = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return os_failure(error_number);
  }
  return ReplaceOutcome::Replaced;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes, int* error_number) {
  auto failed = [&](int e, std::string why) {
    if (error_number) *error_number = e;
    return fail(path + ": " + why);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return failed(errno, os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(errno, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failed(EINVAL, "not a regular file");
  auto text = read_open_file(fd.get(), max_bytes, nullptr);
  if (!text) {
    bool too_large = static_cast<uint64_t>(st.st_size) > max_bytes || text.error().message == os_error_text(EFBIG);
    if (too_large) return failed(EFBIG, "larger than " + std::to_string(max_bytes) + " bytes");
    return failed(EIO, text.error().message);
  }
  if (error_number) *error_number = 0;
  return text;
}

}  // namespace vorn::base
