#include "tolv-core/open_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <climits>
#include <cstdio>

#include "base/fd_reserve.hpp"

namespace tolv {

namespace {

Error io_text(std::string text) { return Error::io(std::error_code(), std::move(text)); }

const char* unreadable_name(OpenFile::Kind k) {
  switch (k) {
    case OpenFile::Kind::Stdout: return "stdout";
    case OpenFile::Kind::Stderr: return "stderr";
    case OpenFile::Kind::PipeWriter: return "pipe writer";
    default: return nullptr;
  }
}

const char* unwritable_name(OpenFile::Kind k) {
  switch (k) {
    case OpenFile::Kind::Stdin: return "stdin";
    case OpenFile::Kind::PipeReader: return "pipe reader";
    default: return nullptr;
  }
}

constexpr size_t kMaxIo = INT_MAX;

}  // namespace

Result<UniqueFd> dup_cloexec(int fd) {
  int n = vorn::base::dup_below_ceiling(fd, 3);
  if (n < 0) return fail(Error::io_errno(errno));
  return UniqueFd(n);
}

OpenFile OpenFile::stream(std::unique_ptr<Stream> s) {
  OpenFile f(Kind::Stream);
  f.stream_ = std::move(s);
  return f;
}

// No polymorphic object here: this is made when the descriptor table is
// full, and the undefined-behaviour sanitizer's first type check of an
// object needs a free descriptor (it probes memory through a pipe), so a
// stand-in object would be reported as invalid in exactly that state.
OpenFile OpenFile::failing(std::string message) {
  OpenFile f(Kind::Stream);
  f.failure_ = std::move(message);
  return f;
}

int OpenFile::native_fd() const {
  switch (kind_) {
    case Kind::Stdin: return 0;
    case Kind::Stdout: return 1;
    case Kind::Stderr: return 2;
    case Kind::Stream: {
      if (!stream_) return -1;
      auto r = stream_->as_native_fd();
      return r.ok() ? *r : -1;
    }
    default: return fd_.get();
  }
}

bool OpenFile::is_terminal() const {
  switch (kind_) {
    case Kind::Stdin: return ::isatty(0);
    case Kind::Stdout: return ::isatty(1);
    case Kind::Stderr: return ::isatty(2);
    case Kind::File: return ::isatty(fd_.get());
    default: return false;
  }
}

Result<OpenFile> OpenFile::try_clone() const {
  switch (kind_) {
    case Kind::Stdin:
    case Kind::Stdout:
    case Kind::Stderr: return OpenFile(kind_);
    case Kind::Stream: return stream_ ? OpenFile::stream(stream_->clone_stream()) : failing(failure_);
    default: {
      auto d = dup_cloexec(fd_.get());
      if (!d.ok()) return fail(std::move(d).error());
      OpenFile copy(kind_, std::move(*d));
      copy.pipe_total_ = pipe_total_;
      return copy;
    }
  }
}

OpenFile OpenFile::clone() const {
  auto r = try_clone();
  if (r.ok()) return std::move(*r);
  return failing("failed to duplicate open file");
}

Result<UniqueFd> OpenFile::into_stdio() && {
  switch (kind_) {
    case Kind::Stdin: return dup_cloexec(0);
    case Kind::Stdout: return dup_cloexec(1);
    case Kind::Stderr: return dup_cloexec(2);
    case Kind::Stream:
      if (!stream_) return fail(ErrorKind::CannotConvertToNativeFd);
      return stream_->into_native_fd();
    default: return std::move(fd_);
  }
}

Result<size_t> OpenFile::read(char* buf, size_t len) {
  if (const char* n = unreadable_name(kind_)) {
    return fail(Error::with_text(ErrorKind::OpenFileNotReadable, n));
  }
  if (kind_ == Kind::Stream) {
    if (!stream_) return fail(io_text("I/O read error: " + failure_));
    return stream_->read(buf, len);
  }
  for (;;) {
    ssize_t r = ::read(native_fd(), buf, std::min(len, kMaxIo));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(Error::io_errno(errno));
  }
}

Result<size_t> OpenFile::write(const char* buf, size_t len) {
  if (const char* n = unwritable_name(kind_)) {
    return fail(Error::with_text(ErrorKind::OpenFileNotWritable, n));
  }
  if (kind_ == Kind::Stream) {
    if (!stream_) return fail(io_text("I/O write error: " + failure_));
    return stream_->write(buf, len);
  }
  for (;;) {
    ssize_t r = ::write(native_fd(), buf, std::min(len, kMaxIo));
    if (r >= 0) {
      if (pipe_total_) pipe_total_->fetch_add(static_cast<size_t>(r));
      return static_cast<size_t>(r);
    }
    if (errno == EPIPE && pipe_total_ && pipe_total_->fetch_add(len) + len <= PIPE_BUF) return len;
    if (errno != EINTR) return fail(Error::io_errno(errno));
  }
}

Status OpenFile::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = write(data.data(), data.size());
    if (!n.ok()) return fail(std::move(n).error());
    data.remove_prefix(*n);
  }
  return {};
}

Status OpenFile::flush() {
  if (kind_ == Kind::Stdout) {
    std::fflush(stdout);
    return {};
  }
  if (kind_ == Kind::Stream) {
    if (!stream_) return fail(io_text("I/O flush error: " + failure_));
    return stream_->flush();
  }
  return {};
}

OpenFiles& OpenFiles::operator=(const OpenFiles& o) {
  if (this == &o) return *this;
  files_.clear();
  for (const auto& [n, f] : o.files_) {
    if (f) {
      OpenFile copy = f->clone();
      copy.set_close_on_exec(f->close_on_exec());
      files_.emplace(n, std::move(copy));
    } else {
      files_.emplace(n, std::nullopt);
    }
  }
  return *this;
}

OpenFiles OpenFiles::standard() {
  OpenFiles t;
  t.set(0, OpenFile::stdin_());
  t.set(1, OpenFile::stdout_());
  t.set(2, OpenFile::stderr_());
  return t;
}

const OpenFile* OpenFiles::get(uint32_t fd) const {
  auto it = files_.find(fd);
  if (it == files_.end() || !it->second) return nullptr;
  return &*it->second;
}

void OpenFiles::set(uint32_t fd, std::optional<OpenFile> file) { files_.insert_or_assign(fd, std::move(file)); }

Result<uint32_t> OpenFiles::add(OpenFile file) {
  for (uint32_t n = kFirstFree; n <= kLastFree; ++n) {
    if (files_.count(n)) continue;
    files_.emplace(n, std::move(file));
    return n;
  }
  return fail(ErrorKind::TooManyOpenFiles);  // `file` is dropped, closing it
}

void OpenFiles::extend(std::vector<std::pair<uint32_t, OpenFile>> files) {
  for (auto& [n, f] : files) set(n, std::move(f));
}

void OpenFiles::apply_overlay(std::vector<std::pair<uint32_t, std::optional<OpenFile>>> list) {
  for (auto& [n, f] : list) set(n, std::move(f));
}

Result<std::vector<std::pair<UniqueFd, int>>> OpenFiles::child_fd_mappings() && {
  std::vector<std::pair<UniqueFd, int>> out;
  for (auto& [n, f] : files_) {
    if (n <= 2 || !f) continue;
    auto fd = std::move(*f).into_stdio();
    if (!fd.ok()) return fail(std::move(fd).error());
    out.emplace_back(std::move(*fd), static_cast<int>(n));
  }
  files_.clear();
  return out;
}

std::optional<OpenFile> ExecutionParameters::fd(const OpenFiles& shell_files, uint32_t n) const {
  if (open_files.has_entry(n)) {
    const OpenFile* f = open_files.get(n);
    if (!f) return std::nullopt;
    return f->clone();
  }
  if (const OpenFile* f = shell_files.get(n)) return f->clone();
  return std::nullopt;
}

OpenFile ExecutionParameters::stdin_(const OpenFiles& shell_files) const {
  if (auto f = fd(shell_files, 0)) return std::move(*f);
  return OpenFile::failing("standard input not available");
}

OpenFile ExecutionParameters::stdout_(const OpenFiles& shell_files) const {
  if (auto f = fd(shell_files, 1)) return std::move(*f);
  return OpenFile::failing("standard output not available");
}

OpenFile ExecutionParameters::stderr_(const OpenFiles& shell_files) const {
  if (auto f = fd(shell_files, 2)) return std::move(*f);
  return OpenFile::failing("standard error not available");
}

namespace {

// The descriptor a path names when it is one of the names through which a
// process reaches its own descriptors ("/dev/fd/N", "/proc/self/fd/N",
// "/dev/stdin", "/dev/stdout", "/dev/stderr"). Inside the host these must
// mean the command's descriptors, never the host's.
std::optional<int32_t> dev_fd_number(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string_view rest;
  for (std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (path.substr(0, prefix.size()) == prefix) rest = path.substr(prefix.size());
  }
  if (rest.empty()) return std::nullopt;
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    i = 1;
  }
  if (i == rest.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    v = v * 10 + (rest[i] - '0');
    if (v > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

namespace {

std::atomic<bool> g_hosted{false};

// Whether `fd` is this process's controlling terminal: the terminal answers
// with a session only to its own session (or on its controlling side).
bool is_own_controlling_terminal(int fd) {
  if (!::isatty(fd)) return false;
  pid_t sid = 0;
  return ::ioctl(fd, TIOCGSID, &sid) == 0 && sid == ::getsid(0);
}

}  // namespace

namespace {

// Opening a FIFO for reading alone or writing alone waits until its other
// end is opened, which may be never. With a run's token that wait must end
// when the run is cancelled, leaving no thread or descriptor behind: the
// open runs on a helper thread, and a cancelled wait ends it by opening the
// other end itself, without blocking (a waiting opener already counts as
// that end's partner). Both opens go through one O_PATH descriptor of the
// FIFO, so that a path renamed or removed meanwhile cannot strand the helper.
// -1 with errno set on failure; EINTR when the run was cancelled.
int open_fifo_cancellable(const std::string& path, int flags, unsigned mode, const vorn::base::AbortToken& token) {
  int anchor = vorn::base::keep_below_ceiling(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (anchor < 0) return -1;
  UniqueFd anchor_fd(anchor);
  struct stat st {};
  if (::fstat(anchor, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    // Not a FIFO after all (it changed since it was looked at): open it as usual.
    int fd;
    do {
      fd = vorn::base::keep_below_ceiling(::open(path.c_str(), flags, mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  const std::string through = "/proc/self/fd/" + std::to_string(anchor);
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int fd = -1;
    int error = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::thread helper;
  try {
    helper = std::thread([shared, through, flags, mode] {
      int fd;
      do {
        fd = ::open(through.c_str(), flags & ~O_CREAT, mode);
      } while (fd < 0 && errno == EINTR);
      const int error = errno;
      std::lock_guard lock(shared->mutex);
      shared->fd = fd;
      shared->error = error;
      shared->done = true;
      shared->cv.notify_all();
    });
  } catch (...) {
    errno = EAGAIN;
    return -1;
  }
  bool cancelled = false;
  {
    std::unique_lock lock(shared->mutex);
    while (!shared->done) {
      if (token.fired() != vorn::base::AbortReason::None) {
        cancelled = true;
        break;
      }
      shared->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  if (cancelled) {
    // The partner's open: never blocking, and it wakes the helper's open.
    const int partner_flags = ((flags & O_ACCMODE) == O_WRONLY ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC;
    std::unique_lock lock(shared->mutex);
    while (!shared->done) {
      lock.unlock();
      int partner = ::open(through.c_str(), partner_flags);
      lock.lock();
      // A writer's open can fail (no reader yet) while the helper is still
      // on its way into its own open: try again shortly.
      if (!shared->done) shared->cv.wait_for(lock, std::chrono::milliseconds(partner >= 0 ? 100 : 5));
      if (partner >= 0) ::close(partner);
    }
  }
  helper.join();
  if (cancelled) {
    if (shared->fd >= 0) ::close(shared->fd);
    errno = EINTR;
    return -1;
  }
  if (shared->fd < 0) {
    errno = shared->error;
    return -1;
  }
  int fd = vorn::base::keep_below_ceiling(shared->fd);
  return fd;
}

}  // namespace

namespace {

// A FIFO's own open blocks for its partner; `<>` (read and write) never does.
bool may_wait_for_partner(const std::string& path, int flags) {
  if ((flags & O_ACCMODE) == O_RDWR || (flags & (O_NONBLOCK | O_EXCL))) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

std::optional<std::string> own_descriptor_path(std::string_view full_path, const ExecutionParameters& params,
                                               const OpenFiles& shell_files) {
  auto n = dev_fd_number(full_path);
  if (!n) return std::nullopt;
  if (*n < 0) return std::string();
  // Looked at in place: a copy would be a descriptor of its own, gone with it.
  const auto fd = static_cast<uint32_t>(*n);
  const OpenFile* file = params.open_files.has_entry(fd) ? params.open_files.get(fd) : shell_files.get(fd);
  if (!file) return std::string();
  const int native = file->native_fd();
  if (native < 0) return std::string();
  return "/proc/self/fd/" + std::to_string(native);
}

void set_hosted_mode(bool on) { g_hosted.store(on); }
bool hosted_mode() { return g_hosted.load(); }

Result<OpenFile> open_file(const OpenOptions& o, std::string_view path, std::string_view working_dir,
                           const ExecutionParameters& params, const OpenFiles& shell_files) {
  std::string full = absolute_path(working_dir, path);
  std::optional<OpenFile> named;
  if (auto n = dev_fd_number(full); n && *n >= 0) {
    named = params.fd(shell_files, static_cast<uint32_t>(*n));
    if (!named) return fail(Error::io_errno(EBADF));
    // A regular file is opened anew, as the system opens these names: `>`
    // truncates it, `>>` appends and reading starts at its beginning. A
    // pipe, terminal or socket is the same object either way: share it.
    struct stat st {};
    const int native = named->native_fd();
    if (native < 0 || ::fstat(native, &st) != 0 || !S_ISREG(st.st_mode)) return named->try_clone();
    full = "/proc/self/fd/" + std::to_string(native);
  }
  if (full.find('\0') != std::string::npos) return fail(Error::io_errno(EINVAL));
  int flags = O_CLOEXEC | o.custom_flags;
  if (o.read && (o.write || o.append)) {
    flags |= O_RDWR;
  } else if (o.write || o.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (o.append) flags |= O_APPEND;
  if (o.truncate) flags |= O_TRUNC;
  if (o.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (o.create) {
    flags |= O_CREAT;
  }
  int fd;
  if (params.cancel_token && may_wait_for_partner(full, flags)) {
    fd = open_fifo_cancellable(full, flags, o.mode, *params.cancel_token);
    if (fd < 0 && errno == EINTR) return fail(ErrorKind::Interrupted);
  } else {
    do {
      fd = vorn::base::keep_below_ceiling(::open(full.c_str(), flags, o.mode));
    } while (fd < 0 && errno == EINTR);
  }
  // Without /proc the descriptor itself is shared.
  if (fd < 0 && named && errno == ENOENT) return named->try_clone();
  if (fd < 0) return fail(Error::io_errno(errno));
  if (g_hosted.load() && is_own_controlling_terminal(fd)) {
    ::close(fd);
    return fail(Error::io_errno(ENXIO));
  }
  return OpenFile::file(UniqueFd(fd));
}

Result<size_t> read_cancellable(OpenFile& file, char* buf, size_t len, const ExecutionParameters& params) {
  const int fd = file.native_fd();
  if (fd >= 0 && params.cancel_token) {
    const auto& token = *params.cancel_token;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      for (;;) {
        if (token.fired() != vorn::base::AbortReason::None) return fail(ErrorKind::Interrupted);
        const int cancel_fd = token.notify_fd();
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, token.poll_timeout_ms(cancel_fd >= 0 ? -1 : 50));
        if (n < 0 && errno != EINTR) break;  // the read below reports what is wrong
        if (n > 0 && fds[0].revents != 0) break;
      }
    }
  }
  if (params.cancelled()) return fail(ErrorKind::Interrupted);
  return file.read(buf, len);
}

}  // namespace tolv
