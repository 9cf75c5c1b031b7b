/*
 * Checks the text and exit status of errors, the conversion between statuses and ExitCode, and the
 * tables of open files. An OpenFiles table maps descriptor numbers to files or to marks that say
 * closed, and an ExecutionParameters object lays its own table over the shell's, so a lookup asks
 * the overlay first. Files own their descriptors and close them when destroyed, while a clone or a
 * copied table gets duplicates. The last test checks when a write into a pipe without a reader is
 * forgiven.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

using namespace tolv;

namespace {

// Stands in for a builtin's own failure, which supplies both text and status. Error::builtin puts
// the command name in front, so the table expects "cd: bad usage" with status 2.
struct UsageFailure : BuiltinFailure {
  std::string message() const override { return "bad usage"; }
  ExitCode exit_code() const override { return ExitCode::invalid_usage(); }
};

}  // namespace

TEST(Errors, MessagesAndStatuses) {
  // A broken pipe gives 141, which is 128 plus 13, the number of SIGPIPE, whether it arrives as an
  // errno or as an error code. The int_parse case passes 8 as the base: octal 777 is 511, more
  // than a u8 can hold.
  struct Case {
    Error e;
    std::string msg;
    uint8_t status;
  } cases[] = {
      {Error::with_text(ErrorKind::CommandNotFound, "foo"), "command not found: foo", 127},
      {Error::execute_failed("x", std::make_error_code(std::errc::permission_denied)),
       "failed to execute command 'x': Permission denied", 126},
      {Error::unimplemented("thing"), "not yet implemented: thing", 99},
      {Error::with_text(ErrorKind::ParseError, "main:1,2", "unexpected token"), "main:1,2: unexpected token", 2},
      {Error::with_text(ErrorKind::WordParseError, "bad word"), "bad word", 1},
      {Error(ErrorKind::TestCommandParseError), "invalid test command", 2},
      {Error::io_errno(EPIPE), "i/o error: Broken pipe", 141},
      {Error::io(std::make_error_code(std::errc::broken_pipe)), "i/o error: Broken pipe", 141},
      {Error::io_errno(ENOENT), "i/o error: No such file or directory", 1},
      {Error::builtin("cd", std::make_shared<UsageFailure>()), "cd: bad usage", 2},
      {Error::source_failed("/x", std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to source file: /x", 1},
      {Error::unexpected_scope(ScopeType::Local, ScopeType::Global),
       "unexpected environment scope type: expected 'local', found 'global'", 1},
      {Error::int_parse("777", "u8", 8, "number too large to fit in target type"),
       "failed to parse '777' as a u8, base-8 integer: number too large to fit in target type", 1},
      {Error::with_text(ErrorKind::InvalidSignal, "FOO"), "FOO: invalid signal specification", 1},
      {Error::with_text(ErrorKind::FunctionNameShadowsSpecialBuiltin, "exit"),
       "function name 'exit' shadows a special built-in command", 2},
      {Error::platform(ENOENT), "platform error: ENOENT: No such file or directory", 1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.msg);
    EXPECT_EQ(exit_status_for_error(c.e).status(), c.status) << c.msg;
  }
  EXPECT_FALSE(Error(ErrorKind::NotArray).fatal());
}

TEST(ExitCodes, RoundTrip) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int s = 0; s < 256; ++s) EXPECT_EQ(ExitCode::from_status(static_cast<uint8_t>(s)).status(), s);
  EXPECT_EQ(ExitCode::from_status(127).tag, ExitCodeTag::NotFound);
  EXPECT_EQ(ExitCode::from_status(42).tag, ExitCodeTag::Custom);
  // Status 0 stored as a custom code must still read as 0.
  EXPECT_EQ((ExitCode{ExitCodeTag::Custom, 0}).status(), 0);
}

TEST(OpenFiles, AddCloneAndOverlay) {
  OpenFiles t;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto n = t.add(OpenFile::pipe_reader(UniqueFd(fds[0])));
  ASSERT_TRUE(n.ok());
  // Numbers 0 to 2 are left to the standard streams, so the search for a free one starts at 3.
  EXPECT_EQ(*n, 3u);
  t.set(4, std::nullopt);  // a closed mark counts as taken
  auto m = t.add(OpenFile::pipe_writer(UniqueFd(fds[1])));
  EXPECT_EQ(*m, 5u);

  OpenFiles copy = t;  // duplicates every open entry
  ASSERT_NE(copy.get(5), nullptr);
  EXPECT_NE(copy.get(5)->native_fd(), t.get(5)->native_fd());
  // has_entry also counts a closed mark, while get returns null for it. The copy must keep the
  // mark, or number 4 would look free.
  EXPECT_TRUE(copy.has_entry(4));
  EXPECT_EQ(copy.get(4), nullptr);

  // Writes through a duplicate of the original's writer and reads through the copy's reader, which
  // shows that both still refer to the same pipe.
  OpenFile w = t.get(5)->clone();
  ASSERT_TRUE(w.write_all("hi").ok());
  char buf[4];
  // get() gives only const access, hence the cast. If the entry is absent, a read of zero bytes
  // lets the comparison below fail without dereferencing null.
  auto r = copy.get(3) ? const_cast<OpenFile*>(copy.get(3))->read(buf, sizeof buf) : Result<size_t>(size_t(0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "hi");

  EXPECT_EQ(const_cast<OpenFile*>(t.get(3))->write("x", 1).error().message(), "cannot write to pipe reader");
  EXPECT_EQ(const_cast<OpenFile*>(t.get(5))->read(buf, 1).error().message(), "cannot read from pipe writer");
}

TEST(OpenFiles, FullTableClosesTheFile) {
  OpenFiles t;
  // Closed marks take up every number from 3 to 1024 without using real descriptors, so add()
  // finds none free.
  for (uint32_t i = 3; i <= 1024; ++i) t.set(i, std::nullopt);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto r = t.add(OpenFile::pipe_reader(UniqueFd(fds[0])));
  EXPECT_EQ(r.error().message(), "too many open files");
  // add() took over ownership, so the file must be closed even on failure. Nothing may open a file
  // before this check, since the system could give out the same number again.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed
  close(fds[1]);
}

TEST(ExecutionParameters, OverlayLookupsAndFailingStreams) {
  OpenFiles shell = OpenFiles::standard();
  ExecutionParameters p;
  // The mark hides the shell's standard output; the lookup must not fall through to it.
  p.open_files.set(1, std::nullopt);
  OpenFile out = p.stdout_(shell);
  EXPECT_EQ(out.kind(), OpenFile::Kind::Stream);
  EXPECT_EQ(out.write("x", 1).error().message(), "i/o error: I/O write error: standard output not available");
  // This kind of file has no descriptor behind it, so it can't be handed to a child process.
  EXPECT_EQ(std::move(out).into_stdio().error().message(), "cannot convert open file to native file descriptor");
  // The overlay says nothing about 2, so the shell's own entry is used. Number 7 is in neither
  // table and gives no result.
  EXPECT_EQ(p.stderr_(shell).kind(), OpenFile::Kind::Stderr);
  EXPECT_FALSE(p.fd(shell, 7));
}

TEST(OpenFile, PathsAndDevFd) {
  char dir[] = "/tmp/tolv-open-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  OpenFiles shell = OpenFiles::standard();
  ExecutionParameters p;
  OpenOptions w;
  w.write = w.create = w.truncate = true;
  // A relative name is resolved against the directory passed in and not against that of the
  // process.
  auto f = open_file(w, "out.txt", dir, p, shell);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all("data").ok());
  p.open_files.set(9, std::move(*f));

  // /dev/fd/9 duplicates what this execution has at 9, whatever the options say.
  OpenOptions r;
  r.read = true;
  auto dup = open_file(r, "/dev/fd/9", dir, p, shell);
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->kind(), OpenFile::Kind::File);
  EXPECT_NE(dup->native_fd(), p.open_files.get(9)->native_fd());

  auto missing = open_file(r, "nope", dir, p, shell);
  EXPECT_EQ(missing.error().message(), "i/o error: No such file or directory");
  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// A pipe between pipeline members takes up to one atomic pipe write from the
// shell even when its reader has gone, the total shared by every duplicate;
// a pipe without that total fails at once.
TEST(OpenFile, PipeTotalForgivesOnlyAShortWriteIntoAClosedPipe) {
  struct Pipe {
    UniqueFd r, w;
    // Uses EXPECT because the return inside ASSERT is not allowed in a constructor.
    Pipe() {
      int p[2];
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
      r = UniqueFd(p[0]);
      w = UniqueFd(p[1]);
    }
  };
  // SIGPIPE would end the process at the first write without a reader. While it is blocked, the
  // write returns EPIPE instead.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_signal, &old), 0);

  Pipe shared;
  OpenFile out = OpenFile::pipe_writer(std::move(shared.w));
  out.share_pipe_total(std::make_shared<std::atomic<size_t>>(0));
  // Assigning an empty UniqueFd closes the only read end.
  shared.r = UniqueFd();
  auto copy = out.try_clone();
  ASSERT_TRUE(copy.ok());
  // The two writes add up to exactly PIPE_BUF, with 4096 for example 4086 + 10, and go through
  // different duplicates, so they pass only if the total is shared. The one byte after them goes
  // over the limit and fails.
  EXPECT_TRUE(out.write_all(std::string(PIPE_BUF - 10, 'a')).ok());
  EXPECT_TRUE(copy->write_all("0123456789").ok());
  auto past = copy->write("x", 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().io_error()->value(), EPIPE);

  Pipe plain;
  OpenFile bare = OpenFile::pipe_writer(std::move(plain.w));
  plain.r = UniqueFd();
  auto lost = bare.write("x", 1);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().io_error()->value(), EPIPE);

  // Drop a SIGPIPE the writes left pending before unblocking it.
  timespec none{};
  // With a zero timeout, sigtimedwait takes a pending signal or returns at once, so the loop can't
  // hang.
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
