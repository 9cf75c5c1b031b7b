// read and mapfile where the differential cases cannot reach: cancellation
// of a blocked read, and terminal inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "tolv-builtins/tests/shell_fixture.hpp"

namespace tolv {
namespace {

using builtins::testing::Shell;

// run_with_input fills exactly one of the two: `result` when the builtin ran to a status, even a
// nonzero one, and `error` when the invocation itself failed.
struct ReadOutcome {
  std::optional<ExecutionResult> result;
  std::optional<Error> error;
};

// Runs one builtin with `input` as descriptor 0 and the given token.
ReadOutcome run_with_input(Interpreter& shell, std::vector<std::string> words, OpenFile input,
                       std::optional<vorn::base::AbortToken> token = std::nullopt) {
  ExecutionParameters params = shell.default_execution_parameters();
  params.open_files.set(0, std::move(input));
  params.cancel_token = std::move(token);
  ExecutionContext ctx{shell, params, words[0]};
  // The argument list includes the command name as its first word.
  auto r = invoke_builtin(shell.builtins.at(words[0]), ctx, ArgumentList(words.begin(), words.end()));
  ReadOutcome o;
  if (r.ok()) o.result = *r;
  else o.error = r.error();
  return o;
}

TEST(ReadInput, CancellationWakesABlockedReader) {
  // The 1000 second timeout is far too long to end the read, and "-n 5" wants more than the two
  // bytes sent, so the abort has to end each command.
  const std::vector<std::vector<std::string>> commands = {
      {"read", "x"}, {"read", "-t", "1000", "x"}, {"read", "-n", "5", "x"}, {"mapfile", "m"}};
  for (const auto& words : commands) {
    Shell s;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);  // a partial unit, then nothing
    auto state = std::make_shared<vorn::base::AbortState>();
    ReadOutcome o;
    std::thread reader([&] {
      // The reader's end passes to the UniqueFd. The write end stays open until after the join, as
      // closing it earlier would end the read by end of file.
      o = run_with_input(*s.shell, words, OpenFile::pipe_reader(UniqueFd(fds[0])),
                         vorn::base::AbortToken(state, std::nullopt));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block first
    state->abort(vorn::base::AbortReason::Signal);
    // `o` is written by the reader thread, so it may be read only after the join.
    reader.join();
    ::close(fds[1]);
    ASSERT_TRUE(o.error.has_value()) << words[0];
    EXPECT_NE(o.error->message().find("interrupted"), std::string::npos) << o.error->message();
  }
}

// The test types and sees the echo on the master side, while the builtin reads from the slave
// side.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  tcflag_t lflag() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
  std::string echoed() const {
    std::string s;
    char buf[256];
    // Non-blocking mode lets the loop end once the pending echo is drained; the old flags are then
    // put back.
    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::fcntl(master, F_SETFL, flags);
    return s;
  }
};

TEST(ReadInput, TerminalModesComeBackAfterTheRead) {
  struct Case {
    std::vector<std::string> words;
    std::string typed;
    uint8_t status;
    std::string value;
    bool echoed;
  };
  // Ctrl-C (\x03) discards the "ab" typed before it and gives 1, while Ctrl-D (\x04) ends the
  // input: 0 with "ab" kept, 1 when nothing came before.
  const Case cases[] = {
      {{"read", "-s", "x"}, "secret\n", 0, "secret", false},
      {{"read", "x"}, "shown\n", 0, "shown", true},
      {{"read", "-n", "2", "x"}, "abc", 0, "ab", true},
      // With -n the terminal's signal keys arrive as bytes.
      {{"read", "-n", "5", "x"}, "ab\x03", 1, "", true},
      {{"read", "-n", "5", "x"}, "ab\x04", 0, "ab", true},
      {{"read", "-s", "-n", "5", "x"}, "\x04", 1, "", false},
  };
  for (const auto& c : cases) {
    Pty pty;
    const tcflag_t before = pty.lflag();
    ASSERT_TRUE(before & ECHO);
    Shell s;
    ReadOutcome o;
    std::thread reader([&] {
      // The builtin gets its own duplicate, so pty.slave stays open for lflag(). Modes belong to
      // the terminal, so changes made through one descriptor show through the other.
      o = run_with_input(*s.shell, c.words, OpenFile::file(UniqueFd(::fcntl(pty.slave, F_DUPFD_CLOEXEC, 3))));
    });
    // Type only once the read has set the terminal up.
    const bool switches = c.words.size() > 2;
    // Gives up after about a second (200 times 5 ms). Typing sooner could echo text that "-s" must
    // hide. Plain "read x" has two words and is not waited for.
    for (int i = 0; switches && i < 200 && pty.lflag() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::write(pty.master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    reader.join();
    ASSERT_TRUE(o.result.has_value()) << c.typed;
    EXPECT_EQ(o.result->exit_code.status(), c.status) << c.typed;
    // "?" tells an unset variable from one set to the empty string.
    EXPECT_EQ(s.shell->env.get_str("x", nullptr).value_or("?"), c.value) << c.typed;
    EXPECT_EQ(pty.lflag(), before) << c.typed;
    std::string echo = pty.echoed();
    // An empty string would be found in any text, so cases with an empty value look for the typed
    // "ab" instead.
    EXPECT_EQ(echo.find(c.value.empty() ? "ab" : c.value) != std::string::npos, c.echoed) << echo;
  }
}

}  // namespace
}  // namespace tolv
