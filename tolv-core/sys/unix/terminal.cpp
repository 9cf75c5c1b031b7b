/*
 * Reads and changes terminal attributes, puts the shell in control of its terminal, waits for
 * input and measures CPU time, through POSIX calls. A TerminalModeGuard goes through
 * get_terminal_settings and set_terminal_settings: it stores the attributes on creation, apply
 * changes them on the device, and the destructor writes the stored ones back. Timing works in
 * pairs: CpuTimeSnapshot::now records a start, and elapsed takes a second snapshot and subtracts.
 * The session and foreground calls work on descriptor 0, so that must already be the terminal.
 */
#include "tolv-core/sys/unix/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolv {

namespace {

// Standard streams map to their fixed numbers by kind; for the rest native_fd decides, and a
// negative number becomes an error.
Result<int> terminal_fd(const OpenFile& file) {
  switch (file.kind()) {
    case OpenFile::Kind::Stdin: return 0;
    case OpenFile::Kind::Stdout: return 1;
    case OpenFile::Kind::Stderr: return 2;
    default: break;
  }
  int fd = file.native_fd();
  if (fd < 0) return fail(ErrorKind::CannotConvertToNativeFd);
  return fd;
}

std::chrono::nanoseconds from_timeval(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Result<CpuTimes> usage(int who) {
  rusage ru{};
  if (getrusage(who, &ru) != 0) return fail(Error::platform(errno));
  return CpuTimes{from_timeval(ru.ru_utime), from_timeval(ru.ru_stime)};
}

// Unchanged matches neither test, so the bit keeps the value the terminal already had.
void apply_switch(tcflag_t& flags, tcflag_t bit, ModeSwitch s) {
  if (s == ModeSwitch::On) flags |= bit;
  if (s == ModeSwitch::Off) flags &= ~bit;
}

}  // namespace

Result<TerminalSettings> get_terminal_settings(const OpenFile& file) {
  auto fd = terminal_fd(file);
  if (!fd.ok()) return fail(std::move(fd).error());
  TerminalSettings t{};
  if (tcgetattr(*fd, &t) != 0) return fail(Error::platform(errno));
  return t;
}

Status set_terminal_settings(const TerminalSettings& settings, const OpenFile& file) {
  auto fd = terminal_fd(file);
  if (!fd.ok()) return fail(std::move(fd).error());
  // TCSANOW applies the change at once, without waiting for pending output or discarding unread
  // input.
  if (tcsetattr(*fd, TCSANOW, &settings) != 0) return fail(Error::platform(errno));
  return {};
}

Result<TerminalModeGuard> TerminalModeGuard::make(OpenFile file) {
  // On failure `file` goes out of scope here: a file or pipe end is closed,
  // a standard stream never is.
  auto saved = get_terminal_settings(file);
  if (!saved.ok()) return fail(std::move(saved).error());
  return TerminalModeGuard(std::move(file), *saved);
}

TerminalModeGuard::TerminalModeGuard(TerminalModeGuard&& o) noexcept : file_(std::move(o.file_)), saved_(o.saved_) {
  // A moved-from optional still holds a value, so it is emptied here; otherwise the old guard's
  // destructor would also restore the settings, while the new guard is still in use.
  o.file_.reset();
}

TerminalModeGuard::~TerminalModeGuard() {
  if (file_) (void)set_terminal_settings(saved_, *file_);
}

Status TerminalModeGuard::apply(const TerminalModeRequest& request) {
  // Empty only after this guard has been moved from.
  if (!file_) return fail(ErrorKind::BadFileDescriptor);
  auto current = get_terminal_settings(*file_);
  if (!current.ok()) return fail(std::move(current).error());
  // Starts from the current attributes, not saved_, so successive calls add up while the
  // destructor still returns to the state before the first.
  TerminalSettings t = *current;
  apply_switch(t.c_lflag, ECHO, request.echo);
  apply_switch(t.c_lflag, ICANON, request.canonical);
  apply_switch(t.c_lflag, ISIG, request.signals);
  // Off clears ONLCR alone and leaves OPOST as it was; On sets both, since ONLCR has no effect
  // without OPOST.
  if (request.output_processing == ModeSwitch::Off) t.c_oflag &= ~ONLCR;
  if (request.output_processing == ModeSwitch::On) t.c_oflag |= OPOST | ONLCR;
  return set_terminal_settings(t, *file_);
}

Status become_session_leader() {
  // setsid fails for a process that already leads a group. It must also come before TIOCSCTTY,
  // which only a session leader without a controlling terminal may use.
  if (setsid() < 0) {
    int err = errno;
    return fail(Error::io(std::error_code(err, std::generic_category()),
                          std::string("failed to become session leader: ") + Error::platform(err).message().substr(16)));
  }
  if (ioctl(0, TIOCSCTTY, 0) != 0)
    return fail(Error::io(std::error_code(errno, std::generic_category()), "failed to set controlling terminal"));
  return {};
}

Status take_terminal_foreground() {
  // Without a terminal on descriptor 0 there is nothing to hand over, which counts as success.
  if (!isatty(0)) return {};
  pid_t group = getpgid(0);
  if (group < 0) return fail(Error::io_errno(errno));
  (void)tcsetpgrp(0, group);
  return {};
}

std::optional<std::string> get_tty_name() {
  char buf[1024] = {};
  if (ttyname_r(0, buf, sizeof buf) != 0) return std::nullopt;
  size_t n = strnlen(buf, sizeof buf);
  if (n == sizeof buf) return std::nullopt;
  return std::string(buf, n);
}

Result<bool> wait_for_input_with_timeout(const OpenFile& file, std::chrono::nanoseconds limit) {
  int fd = file.native_fd();
  if (fd < 0) {
    auto t = terminal_fd(file);
    if (!t.ok()) return fail(Error::io(std::make_error_code(std::errc::bad_file_descriptor), t.error().message()));
    fd = *t;
  }
  struct stat st{};
  // Only a regular file is ready at once; sockets share a bit with the
  // regular-file type, so the type is compared as a whole.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
  using clock = std::chrono::steady_clock;
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  auto start = clock::now();
  // A limit beyond the clock's range waits as long as poll can.
  auto max_left = clock::time_point::max() - start;
  auto deadline = limit >= max_left ? clock::time_point::max() : start + limit;
  for (;;) {
    // The deadline is fixed before the loop, so interrupted or repeated polls do not lengthen the
    // wait.
    auto left = deadline - clock::now();
    long long ms = 0;
    if (left > clock::duration::zero()) {
      // Rounds down: with 2.5 ms left, poll waits 2 ms, then the loop polls with a zero timeout
      // until the rest has passed. The cap is the largest int; a longer wait takes several rounds.
      auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      ms = whole > 2147483647LL ? 2147483647LL : whole;
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(ms));
    if (n < 0) {
      if (errno != EINTR) return fail(Error::io_errno(errno));
      if (deadline - clock::now() <= clock::duration::zero()) return false;
      continue;
    }
    if (n == 0) {
      // poll counts whole milliseconds; wait out what is left of the limit.
      if (deadline - clock::now() > clock::duration::zero()) continue;
      return false;
    }
    // An error or hangup counts as ready, because a read would then return at once instead of
    // blocking.
    return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && (p.revents & ~0x1ff) == 0;
  }
}

Result<CpuTimeSnapshot> CpuTimeSnapshot::now() {
  CpuTimeSnapshot s;
  s.wall = std::chrono::system_clock::now();
  auto self = usage(RUSAGE_SELF);
  if (!self.ok()) return fail(std::move(self).error());
  // Covers only children that have ended and been waited for; a running child adds nothing yet.
  auto children = usage(RUSAGE_CHILDREN);
  if (!children.ok()) return fail(std::move(children).error());
  s.self_user = self->user;
  s.self_system = self->system;
  s.children_user = children->user;
  s.children_system = children->system;
  return s;
}

Result<ElapsedTimes> CpuTimeSnapshot::elapsed() const {
  auto now_s = now();
  if (!now_s.ok()) return fail(std::move(now_s).error());
  ElapsedTimes e;
  e.user = (now_s->self_user - self_user) + (now_s->children_user - children_user);
  e.system = (now_s->self_system - self_system) + (now_s->children_system - children_system);
  auto real = now_s->wall - wall;
  // The wall clock can be set back between the two snapshots, which gives an error rather than a
  // negative time.
  if (real < std::chrono::system_clock::duration::zero()) {
    auto back = std::chrono::duration_cast<std::chrono::nanoseconds>(-real);
    return fail(Error::with_text(ErrorKind::TimeError, "second time provided was later than self by " +
                                                           format_seconds_millis(back) + "s"));
  }
  e.real = std::chrono::duration_cast<std::chrono::nanoseconds>(real);
  return e;
}

std::string format_minutes_seconds(std::chrono::nanoseconds d) {
  long long ns = d.count() < 0 ? 0 : d.count();
  long long secs = ns / 1000000000LL;
  // Cuts off rather than rounds: 59.9996 s gives 0m59.999s, not 1m0.000s. Negative durations print
  // as zero.
  long long millis = (ns % 1000000000LL) / 1000000LL;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lldm%lld.%03llds", secs / 60, secs % 60, millis);
  return buf;
}

std::string format_seconds_millis(std::chrono::nanoseconds d) {
  long long ns = d.count() < 0 ? 0 : d.count();
  char buf[64];
  // Prints hundredths, also cut off: 1.239 s leaves 239000000 ns, which divided by 10000000 gives
  // 23, so 1.23.
  std::snprintf(buf, sizeof buf, "%lld.%02lld", ns / 1000000000LL, (ns % 1000000000LL) / 10000000LL);
  return buf;
}

Result<CpuTimes> get_self_cpu_times() { return usage(RUSAGE_SELF); }
Result<CpuTimes> get_children_cpu_times() { return usage(RUSAGE_CHILDREN); }

std::optional<uint16_t> file_metadata(const std::string& path) {
  // c_str() would end at an embedded null byte, and stat would then report on a different, shorter
  // path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint16_t>(st.st_mode);
}

}  // namespace tolv
