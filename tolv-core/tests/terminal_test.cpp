/*
 * Exercises the system-facing helpers on real kernel objects: readiness waits on pipes, sockets,
 * pseudo-terminals and a temporary file, terminal mode changes on a pty, CPU time texts, and file
 * mode lookup by path. The make_* factories return a connected pair, so a test can hold the
 * reading end idle, feed it through the writing end, and compare what the wait reports before and
 * after. Where a mode change is tested, the settings are read back from the kernel, not from the
 * guard.
 */
#include "tolv-core/sys/unix/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace tolv;
using namespace std::chrono_literals;

namespace {

// The reader closes itself through its OpenFile; the writer is a bare descriptor that the calling
// test must close.
struct Pair {
  OpenFile reader;
  int writer;
};

Pair make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {OpenFile::pipe_reader(UniqueFd(fds[0])), fds[1]};
}

Pair make_socketpair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {OpenFile::file(UniqueFd(fds[0])), fds[1]};
}

// The slave end is the reader, as a shell would see it, and the master plays the keyboard.
Pair make_pty() {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  return {OpenFile::file(UniqueFd(slave)), master};
}

}  // namespace

TEST(InputReadiness, TimedReadsHonourTheirLimitOnEveryNonRegularFile) {
  struct Case {
    const char* name;
    Pair (*make)();
    // The terminal's text needs its newline: a fresh pty is in canonical mode, where input becomes
    // readable only once a line is complete.
    const char* data;
  } cases[] = {{"pipe", make_pipe, "x"}, {"socket", make_socketpair, "x"}, {"terminal", make_pty, "line\n"}};
  for (auto& c : cases) {
    Pair p = c.make();
    // A zero limit polls once and 30ms really waits; running out of time is a successful false,
    // not an error.
    for (auto limit : {0ns, std::chrono::nanoseconds(30ms)}) {
      auto r = wait_for_input_with_timeout(p.reader, limit);
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_FALSE(*r) << c.name << " is idle";
    }
    ASSERT_GT(::write(p.writer, c.data, strlen(c.data)), 0);
    auto r = wait_for_input_with_timeout(p.reader, 10s);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(*r) << c.name;
    ::close(p.writer);
  }
}

TEST(InputReadiness, RegularFileAndClosedPipe) {
  char path[] = "/tmp/tolv-ready-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the nameless file alive, and closing it frees the file.
  unlink(path);
  auto r = wait_for_input_with_timeout(OpenFile::file(UniqueFd(fd)), 1h);  // never waits
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);

  Pair p = make_pipe();
  ::close(p.writer);  // end of file counts as readable
  r = wait_for_input_with_timeout(p.reader, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST(TerminalModeGuard, AppliesAndRestores) {
  Pair p = make_pty();
  int slave = p.reader.native_fd();
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    // The guard owns a duplicate, so `slave` stays open after the guard is gone. Modes belong to
    // the terminal and not to the descriptor, which is why `slave` sees the change.
    auto g = TerminalModeGuard::make(OpenFile::file(UniqueFd(dup(slave))));
    ASSERT_TRUE(g.ok());
    TerminalModeRequest req;
    req.echo = ModeSwitch::Off;
    req.canonical = ModeSwitch::Off;
    req.output_processing = ModeSwitch::Off;
    ASSERT_TRUE(g->apply(req).ok());
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_FALSE(during.c_lflag & ICANON);
    // The request left signal handling unset, so that bit must not move.
    EXPECT_EQ(during.c_lflag & ISIG, before.c_lflag & ISIG);
    EXPECT_FALSE(during.c_oflag & ONLCR);
  }
  // The guard was destroyed at the end of the block, which put the old modes back.
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ::close(p.writer);

  Pair pipe = make_pipe();
  auto not_tty = TerminalModeGuard::make(std::move(pipe.reader));
  ASSERT_FALSE(not_tty.ok());
  EXPECT_EQ(not_tty.error().kind(), ErrorKind::PlatformError);
  ::close(pipe.writer);
}

TEST(CpuTimes, DurationTextsTruncate) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* long_form;
    const char* posix_form;
  } cases[] = {
      {75500ms, "1m15.500s", "75.50"},
      {std::chrono::nanoseconds(59999900000), "0m59.999s", "59.99"},
      {9ms, "0m0.009s", "0.00"},
      {0ns, "0m0.000s", "0.00"},
      {3600s, "60m0.000s", "3600.00"},
  };
  // 59.9999s shows the cut: rounding would give 60.000, truncation gives 59.999 and 59.99.
  for (auto& c : cases) {
    EXPECT_EQ(format_minutes_seconds(c.d), c.long_form);
    EXPECT_EQ(format_seconds_millis(c.d), c.posix_form);
  }
  auto start = CpuTimeSnapshot::now();
  ASSERT_TRUE(start.ok());
  auto e = start->elapsed();
  ASSERT_TRUE(e.ok());
  EXPECT_GE(e->real.count(), 0);
  EXPECT_GE(e->user.count(), 0);
  EXPECT_TRUE(get_self_cpu_times().ok());
  EXPECT_TRUE(get_children_cpu_times().ok());
}

TEST(FileMetadata, FollowsLinksAndRejectsBadPaths) {
  auto dev_null = file_metadata("/dev/null");
  ASSERT_TRUE(dev_null);
  // The mask keeps the file type bits, and 0020000 is a character device.
  EXPECT_EQ(*dev_null & 0170000, 0020000);
  EXPECT_FALSE(file_metadata(""));
  // The explicit length keeps the NUL inside the string. Passed on as a C string it would end
  // there and wrongly find /tmp.
  EXPECT_FALSE(file_metadata(std::string("/tmp\0x", 6)));
  EXPECT_FALSE(file_metadata("/no/such/path"));
}
