#include "base/rooted_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>

#include "base/errno_text.hpp"

namespace vorn::base {
namespace {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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
  OwnedFd held;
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

}  // namespace

Result<RootedDir> RootedDir::open(const std::string& path) {
  // A path handle: the directory need not be readable for the files below it to be opened.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  return RootedDir(fd);
}

RootedDir& RootedDir::operator=(RootedDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RootedDir::~RootedDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RootedDir::read_file(std::string_view rel, uint64_t max_bytes) const {
  // Non-blocking, so that a FIFO put in a file's place cannot stall the open.
  OwnedFd fd(open_beneath(fd_, rel, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return os_failure(errno);
  return read_open_file(fd.get(), max_bytes, nullptr);
}

Result<ReplaceOutcome> RootedDir::replace_file(std::string_view rel, std::string_view content,
                                               const std::function<bool(std::string_view)>& still_current) const {
  size_t slash = rel.rfind('/');
  std::string_view dir_rel = slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return os_failure(EINVAL);

  OwnedFd dir(open_beneath(fd_, dir_rel, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return os_failure(errno);
  struct stat st;
  {
    OwnedFd old(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.get() < 0) return os_failure(errno);
    auto present = read_open_file(old.get(), UINT64_MAX, &st);
    if (!present) return err(std::move(present).error());
    if (!still_current(*present)) return ReplaceOutcome::Changed;
  }

  std::string temp;
  OwnedFd out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = ".vorn-edit-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)) + ".tmp";
    int fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.reset(fd);
      break;
    }
    if (errno != EEXIST) return os_failure(errno);
  }
  if (out.get() < 0) return os_failure(EEXIST);

  auto give_up = [&](int error_number) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return os_failure(error_number);
  };
  if (auto written = write_all(out.get(), content); !written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return err(std::move(written).error());
  }
  // The owner first: changing it clears set-id bits, which the mode then puts back. Only a
  // privileged process may give a file away; for anyone else the file is theirs already or
  // keeps their ownership.
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(out.get(), st.st_uid, st.st_gid);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return give_up(errno);
  if (::fdatasync(out.get()) != 0) return give_up(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return give_up(errno);
  return ReplaceOutcome::Replaced;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes, int* error_number) {
  auto failed = [&](int e, std::string why) {
    if (error_number) *error_number = e;
    return fail(path + ": " + why);
  };
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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
