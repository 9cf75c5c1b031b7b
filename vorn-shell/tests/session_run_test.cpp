// How runs end: those whose interpreter gets no thread of its own (the
// interpreter's threads all taken by other work) go on in the calling
// thread, and the call's deadline and signal must still end them; a run
// cancelled while it writes must not be left blocked on its output pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "base/thread_guard.hpp"
#include "tolv-core/execution_internal.hpp"
#include "vorn-shell/session.hpp"

namespace vorn::shell {
namespace {

using namespace std::chrono_literals;

struct AllShellThreadsTaken {
  int taken = 0;
  AllShellThreadsTaken() {
    while (tolv::take_thread_slot()) ++taken;
  }
  ~AllShellThreadsTaken() {
    while (taken-- > 0) tolv::return_thread_slot();
  }
};

const std::vector<std::string> kHostEnv{"PATH=/usr/bin:/bin"};

// The call, bounded: a run that nothing ends would hang the test for good.
base::Result<RunResult> settle(std::future<base::Result<RunResult>> call) {
  if (call.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "the run did not end within 120 s\n");
    std::_Exit(1);
  }
  return call.get();
}

TEST(SessionRun, DeadlineEndsARunWithoutAThreadOfItsOwn) {
  AllShellThreadsTaken taken;
  auto token = base::AbortToken::make(300, nullptr);
  auto started = std::chrono::steady_clock::now();
  auto r = settle(std::async(std::launch::async, [&] {
    return execute_shell({}, RunRequest{"while :; do :; done", {}, {}, {}}, kHostEnv, nullptr, token);
  }));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(SessionRun, SignalEndsASessionRunWithoutAThreadOfItsOwnAndTheSessionGoesOn) {
  AllShellThreadsTaken taken;
  auto session = std::make_shared<ShellSession>(SessionSettings{});
  base::AbortToken token;
  token.ensure_state();
  auto call = std::async(std::launch::async, [&] {
    return session->run(ShellSession::Place(session), RunRequest{"while :; do :; done", {}, {}, {}}, kHostEnv,
                        nullptr, token);
  });
  std::this_thread::sleep_for(200ms);
  token.state()->abort(base::AbortReason::Signal);
  auto r = settle(std::move(call));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->cancelled);

  auto next = settle(std::async(std::launch::async, [&] {
    return session->run(ShellSession::Place(session), RunRequest{"exit 7", {}, {}, {}}, kHostEnv, nullptr,
                        base::AbortToken());
  }));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->exit_code, 7);
}

// A builtin of the run is in the middle of one long write when the run is
// cancelled: the output pump stops reading, and the writer must then see the
// pipe closed. Left blocked on a full pipe that nothing reads, the run's
// thread (and all the run holds: its output stream, its interpreter) would
// never end.
TEST(SessionRun, ACancelledRunBlockedOnItsOutputEnds) {
  base::AbortToken token;
  token.ensure_state();
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> kept = keep;
  auto chunks = std::make_shared<ChunkStream>(
      [keep, state = token.state()](std::string, ChunkStream::Ticket) {
        state->abort(base::AbortReason::Signal);  // at the first output
      },
      1);
  keep.reset();
  auto r = settle(std::async(std::launch::async, [&] {
    return execute_shell({}, RunRequest{"x=$(printf '%*s' 1000000 x); x=$x$x$x$x$x$x$x$x; echo \"$x\"", {}, {}, {}}, kHostEnv,
                         std::move(chunks), token);
  }));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->cancelled);
  // The run lets go of its output stream once it has ended.
  for (int waited = 0; !kept.expired(); waited += 10) {
    if (waited > 120000) {
      std::fprintf(stderr, "the cancelled run never ended\n");
      std::_Exit(1);
    }
    std::this_thread::sleep_for(10ms);
  }
}


// A pump that fails (out of memory, at its start or once the output is in)
// fails its run: the call ends with an error, even when the command writes
// far more than the pipe holds, and the next run works.
TEST(SessionRun, APumpThatFailsFailsItsRunAndTheProcessGoesOn) {
  struct Case {
    const char* point;
    bool capture;
  };
  for (const Case c : {Case{"pump.start", false}, Case{"pump.start", true}, Case{"pump.finish", true}}) {
    SCOPED_TRACE(c.point);
    std::optional<MinimizerState> minimizer;
    if (c.capture) {
      minimizer.emplace();
      minimizer->enabled = true;
    }
    // Invalid UTF-8 makes the finished pump rewrite the capture.
    const char* command = "printf '\\377'; printf '%*s' 1000000 x";
    base::arm_fault_point(c.point);
    auto failed = settle(std::async(std::launch::async, [&] {
      return execute_shell({}, RunRequest{command, {}, {}, minimizer}, kHostEnv, nullptr, base::AbortToken());
    }));
    base::arm_fault_point(nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("Failed to read the command's output: std::bad_alloc"), std::string::npos)
        << failed.error().message;
    auto next = settle(std::async(std::launch::async, [&] {
      return execute_shell({}, RunRequest{command, {}, {}, minimizer}, kHostEnv, nullptr, base::AbortToken());
    }));
    ASSERT_TRUE(next.ok()) << next.error().message;
  }
}

}  // namespace
}  // namespace vorn::shell
