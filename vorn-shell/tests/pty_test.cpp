// Pseudo-terminal runs driven from C++: the shell flag, input and output
// through the terminal, and a kill that ends the whole session.
#include "vorn-shell/pty.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/thread_guard.hpp"
#include "vorn-shell/process_table.hpp"

using namespace vorn;
using namespace vorn::shell;
using namespace std::chrono_literals;

TEST(PtyShellArgv, FlagFollowsTheShell) {
  struct Case {
    const char* shell;
    const char* flag;
  } cases[] = {
      {"sh", "-lc"},           {"/usr/bin/zsh", "-lc"},    {"C:\\Windows\\CMD.EXE", "/c"}, {"cmd", "/c"},
      {"PowerShell.exe", "-Command"}, {"/opt/pwsh-7/pwsh", "-Command"}, {"cmdx", "-lc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pty_shell_argv(c.shell, "echo hi"), (std::vector<std::string>{c.shell, c.flag, "echo hi"})) << c.shell;
  }
}

namespace {

struct PtyRun {
  std::shared_ptr<PtySession> session = std::make_shared<PtySession>();
  std::string output;
  std::mutex mutex;
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (char c : output) {
      if (c != '\r') out += c;
    }
    return out;
  }
  base::Result<PtyRunOutcome> start(PtyStartRequest r, base::AbortToken token = {}) {
    auto controls = session->begin_run();
    if (!controls.ok()) return base::err(controls.error());
    return session->run(controls.value(), r, [this](std::string s) {
      std::lock_guard lock(mutex);
      output += s;
    }, token);
  }
};

PtyStartRequest command(std::string text) {
  PtyStartRequest r;
  r.command = std::move(text);
  r.host_env = host_environment();
  r.env = {{"TERM", "dumb"}};
  return r;
}

}  // namespace

TEST(PtySession, InputSizeAndExitCodeGoThroughTheTerminal) {
  PtyRun run;
  std::thread typist([&] {
    while (run.text().find("name? ") == std::string::npos) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(run.session->resize(10, 1000).ok());
    ASSERT_TRUE(run.session->write("bob\n").ok());
  });
  auto r = run.start(command("printf 'name? '; read n; stty size; echo \"hi $n\"; exit 5"));
  typist.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_code, 5);
  EXPECT_FALSE(r->cancelled || r->timed_out);
  EXPECT_NE(run.text().find("200 20\nhi bob\n"), std::string::npos) << run.text();
  EXPECT_EQ(run.session->write("x").error().message, "PTY session is not running");
}

TEST(PtySession, KillEndsTheSessionAndEverythingInIt) {
  PtyRun run;
  std::thread killer([&] {
    while (run.text().find("started") == std::string::npos) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(run.session->kill().ok());
  });
  // A grandchild in a group of its own that ignores SIGTERM and SIGHUP.
  auto r = run.start(command("setsid sh -c 'trap \"\" TERM HUP; echo started; exec sleep 300' & wait"));
  killer.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->cancelled);
  // SIGKILL takes effect asynchronously; nothing of the tree may stay alive.
  auto self = identity_of(::getpid());
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i, std::this_thread::sleep_for(5ms)) gone = descendants_of(*self).empty();
  EXPECT_TRUE(gone);
}

// Output the caller has not taken yet is bounded: the reader stops at the
// gate's bound and goes on once the caller releases what it holds.
// A reader that fails (out of memory) fails the run: the command, which
// would write for ever, is ended, and the next run works.
TEST(PtySession, AReaderThatFailsFailsTheRunAndEndsTheCommand) {
  PtyRun failing;
  base::arm_fault_point("pty.read");
  auto r = failing.start(command("yes"));
  base::arm_fault_point(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "PTY output reader failed: std::bad_alloc");

  PtyRun next;
  auto ok = next.start(command("echo after"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_NE(next.text().find("after"), std::string::npos) << next.text();
}

TEST(PtyOutputGate, ReaderStopsAtTheBoundAndGoesOnWhenReleased) {
  constexpr uint64_t kBound = 256 * 1024;
  constexpr uint64_t kTotal = 8 * 1024 * 1024;
  auto gate = std::make_shared<PtyOutputGate>(kBound);
  auto session = std::make_shared<PtySession>();
  std::mutex mutex;
  uint64_t received = 0, held = 0, held_chunks = 0, most_held = 0;
  bool flowing = false;
  std::atomic<bool> done{false};
  auto r = command("head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' x");
  r.gate = gate;
  // The caller holds every chunk until the reader has stopped at the bound,
  // then lets them go (those held, and each new one as it comes).
  std::thread release([&] {
    while (gate->waits() == 0 && !done.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    flowing = true;
    gate->release(held, held_chunks);
    held = 0;
  });
  auto controls = session->begin_run();
  ASSERT_TRUE(controls.ok());
  auto outcome = session->run(controls.value(), r, [&](std::string s) {
    std::lock_guard lock(mutex);
    received += s.size();
    if (flowing) {
      gate->release(s.size());
      return;
    }
    held += s.size();
    ++held_chunks;
    most_held = std::max(most_held, held);
  }, {});
  done.store(true);
  release.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_GE(received, kTotal);
  EXPECT_GE(gate->waits(), 1u);
  // One read past the bound at most (a read is 64 KiB).
  EXPECT_LE(most_held, kBound + 65536);
}

TEST(PtyOutputGate, ManySmallChunksStopTheReaderAsTheBytesWould) {
  PtyOutputGate gate;
  for (uint64_t i = 0; i < PtyOutputGate::kMaxChunks; ++i) gate.take(10);
  EXPECT_FALSE(gate.over_bound());
  gate.take(10);
  EXPECT_TRUE(gate.over_bound());
  gate.release(10);
  EXPECT_FALSE(gate.over_bound());
  gate.take(PtyOutputGate::kDefaultBound);
  EXPECT_TRUE(gate.over_bound());
  gate.release(PtyOutputGate::kDefaultBound + 10 * PtyOutputGate::kMaxChunks, PtyOutputGate::kMaxChunks + 1);
  EXPECT_EQ(gate.pending(), 0u);
  EXPECT_FALSE(gate.over_bound());
}
