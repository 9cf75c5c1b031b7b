/*
 * Hands out the bytes of a descriptor or an open file one at a time. next takes a byte from
 * buffer_ and calls fill once that is used up; fill sizes the next read and, for a descriptor that
 * is not a regular file, first calls wait_readable unless bytes are known to be waiting. buffer_
 * and pos_ mark what was read but not yet taken, and the destructor relies on them to move a
 * regular file's offset back. ready_ carries the count of waiting bytes from one fill to the next.
 */
#include "tolv-builtins/input_reader.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

namespace {

constexpr size_t kFileBlock = 4096;
// A regular file is read from a small block up: a unit is mostly one short
// line, and what is read past it is only given back.
constexpr size_t kFirstFileBlock = 256;
constexpr size_t kLargestFileBlock = 65536;
constexpr int kWaitSliceMs = 100;

bool is_regular_file(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

UnitReader::UnitReader(OpenFile& input, const ExecutionParameters& params, std::optional<Clock::time_point> deadline,
                       bool to_the_end)
    : params_(params), deadline_(deadline), to_the_end_(to_the_end) {
  fd_ = input.native_fd();
  // Only a plain descriptor is read directly; anything else (a stream, or a
  // file open for writing only) goes through the open file, which knows.
  const auto kind = input.kind();
  if (fd_ < 0 || (kind != OpenFile::Kind::File && kind != OpenFile::Kind::PipeReader && kind != OpenFile::Kind::Stdin))
    stream_ = &input;
  seekable_ = is_regular_file(fd_);
}

UnitReader::UnitReader(int fd, const ExecutionParameters& params, std::optional<Clock::time_point> deadline,
                       bool to_the_end)
    : params_(params), deadline_(deadline), fd_(fd), to_the_end_(to_the_end) {
  seekable_ = is_regular_file(fd_);
}

// The command's own table wins whenever it has an entry for n, even one that gives nullptr, so a
// descriptor closed for this command does not fall back to the shell's.
const OpenFile* peek_open_file(const ExecutionContext& ctx, uint32_t n) {
  const OpenFile* f = ctx.params.open_files.has_entry(n) ? ctx.params.open_files.get(n) : ctx.shell.open_files.get(n);
  return f;
}

UnitReader::~UnitReader() {
  // Give back what was read ahead so the next reader of the file sees it.
  if (seekable_ && pos_ < buffer_.size()) {
    (void)::lseek(fd_, -static_cast<off_t>(buffer_.size() - pos_), SEEK_CUR);
  }
}

Status UnitReader::wait_readable() {
  const int cancel_fd = params_.cancel_token ? params_.cancel_token->notify_fd() : -1;
  for (;;) {
    if (params_.cancelled()) return fail(ErrorKind::Interrupted);
    int wait_ms = kWaitSliceMs;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      // Checked before polling, so a deadline already passed is a timeout even if bytes are
      // waiting. The status is still a success; timed_out_ is what tells fill.
      if (*deadline_ <= Clock::now()) {
        timed_out_ = true;
        return {};
      }
      // The cast drops fractions, so one is added: 0.4 ms left polls for 1 ms instead of spinning,
      // and 250 ms left polls for one slice of 100 ms.
      wait_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 1, kWaitSliceMs));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    // A hang-up or an error ends the wait too; the read that follows then reports it.
    if (fds[0].revents != 0) break;
  }
  if (params_.cancelled()) return fail(ErrorKind::Interrupted);
  int avail = 0;
  if (::ioctl(fd_, FIONREAD, &avail) == 0 && avail > 0) ready_ = static_cast<size_t>(avail);
  return {};
}

Result<UnitReader::Got> UnitReader::fill() {
  buffer_.clear();
  pos_ = 0;
  if (params_.cancelled()) return fail(ErrorKind::Interrupted);
  size_t want = 1;
  if (seekable_) {
    // Blocks grow 256, 512, 1024 and so on up to 65536, or start from 4096 when reading to the
    // end.
    block_ = block_ == 0 ? (to_the_end_ ? kFileBlock : kFirstFileBlock) : std::min(block_ * 2, kLargestFileBlock);
    want = block_;
  } else if (fd_ >= 0) {
    if (ready_ == 0) {
      if (auto st = wait_readable(); !st.ok()) return fail(std::move(st).error());
      if (timed_out_) return Got::TimedOut;
    }
    if (to_the_end_) want = std::clamp<size_t>(ready_, 1, kFileBlock);
  }
  buffer_.resize(want);
  Result<size_t> n = size_t{0};
  if (stream_) {
    n = stream_->read(buffer_.data(), want);
  } else {
    for (;;) {
      ssize_t r = ::read(fd_, buffer_.data(), want);
      if (r >= 0) {
        n = static_cast<size_t>(r);
        break;
      }
      if (errno != EINTR) {
        n = fail(Error::io_errno(errno));
        break;
      }
    }
  }
  if (!n.ok()) {
    buffer_.clear();
    return fail(std::move(n).error());
  }
  buffer_.resize(*n);
  // With 10 bytes waiting, ten one-byte reads need a single poll. The test keeps the unsigned
  // count from wrapping when a read returns more than was known.
  ready_ = ready_ > *n ? ready_ - *n : 0;
  return buffer_.empty() ? Got::End : Got::Byte;
}

Result<UnitReader::Got> UnitReader::next(unsigned char& byte) {
  if (pos_ >= buffer_.size()) {
    auto got = fill();
    if (!got.ok() || *got != Got::Byte) return got;
  }
  byte = static_cast<unsigned char>(buffer_[pos_++]);
  return Got::Byte;
}

bool input_waiting(const OpenFile& file) {
  int fd = file.native_fd();
  if (fd < 0) return false;
  if (is_regular_file(fd)) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace tolv::builtins
