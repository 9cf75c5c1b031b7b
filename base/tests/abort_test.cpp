/*
 * Checks abort tokens, which join an optional shared state holding an abort reason with an
 * optional deadline. The tests fire the state or let the deadline pass, then read the outcome
 * through check, fired, wait or a descriptor that can be polled. Short sleeps make sure that a
 * zero deadline lies in the past before it is looked at.
 */
#include "base/abort.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

using namespace vorn::base;
using namespace std::chrono_literals;

TEST(AbortToken, NeverFiresWithoutStateOrDeadline) {
  AbortToken t;
  EXPECT_TRUE(t.check().ok());
  EXPECT_EQ(t.fired(), AbortReason::None);
}

TEST(AbortToken, ZeroTimeoutFailsOnFirstLaterCheck) {
  auto t = AbortToken::make(0, nullptr);
  std::this_thread::sleep_for(1ms);
  auto s = t.check();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Aborted: Timeout");
}

TEST(AbortToken, ReasonWinsOverPassedDeadline) {
  auto state = std::make_shared<AbortState>();
  auto t = AbortToken::make(0, state);
  std::this_thread::sleep_for(1ms);
  // Still true with the deadline past: running out of time has not taken the state's one reason.
  EXPECT_TRUE(state->abort(AbortReason::Signal));
  EXPECT_EQ(*t.check_message(), "Aborted: Signal");
}

TEST(AbortToken, FirstReasonWins) {
  AbortState state;
  EXPECT_TRUE(state.abort(AbortReason::Signal));
  EXPECT_FALSE(state.abort(AbortReason::User));
  EXPECT_EQ(state.reason(), AbortReason::Signal);
  // The shared pointer is built from an empty owner, so it points at the local state without ever
  // deleting it. The state must outlive the token, which holds here as it is declared first.
  AbortToken t(std::shared_ptr<AbortState>(std::shared_ptr<AbortState>{}, &state), std::nullopt);
  EXPECT_EQ(*t.check_message(), "Aborted: Signal");
}

TEST(AbortToken, ReasonBytesAboveFourReadAsUnknown) {
  for (uint8_t b : {5, 9, 255}) EXPECT_EQ(abort_reason_from_byte(b), AbortReason::Unknown);
  EXPECT_EQ(abort_reason_from_byte(0), AbortReason::None);
  EXPECT_STREQ(abort_reason_text(AbortReason::User), "User");
}

TEST(AbortToken, WaiterWakesOnAbortFromAnotherThread) {
  auto state = std::make_shared<AbortState>();
  AbortToken t(state, std::nullopt);
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    state->abort(AbortReason::Signal);
  });
  auto start = Clock::now();
  EXPECT_EQ(t.wait(Clock::now() + 10s), AbortReason::Signal);
  // The abort comes after about 20 ms, so ending within 5 s shows a real wake-up and not the 10 s
  // limit running out.
  EXPECT_LT(Clock::now() - start, 5s);
  firer.join();
}

TEST(AbortToken, WaitHonoursDeadlineAsTimeout) {
  auto t = AbortToken::make(30, std::make_shared<AbortState>());
  EXPECT_EQ(t.wait(), AbortReason::Timeout);
}

TEST(AbortToken, NotifyDescriptorBecomesReadable) {
  auto state = std::make_shared<AbortState>();
  AbortToken t(state, std::nullopt);
  pollfd p{t.notify_fd(), POLLIN, 0};
  // Asking before the abort creates the descriptor while nothing has fired, so the later abort has
  // to make an existing one readable.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  state->abort(AbortReason::Signal);
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
}

// The descriptor is made when first asked for: asked for only after the
// abort, it is readable at once; a state never asked holds none.
TEST(AbortToken, NotifyDescriptorAskedForAfterTheAbortIsReadable) {
  // F_GETFD fails on a number that is not open, so this counts the open descriptors below 4096.
  auto fds_open = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  int before = fds_open();
  auto state = std::make_shared<AbortState>();
  AbortToken t(state, std::nullopt);
  EXPECT_EQ(fds_open(), before);
  state->abort(AbortReason::Signal);
  pollfd p{t.notify_fd(), POLLIN, 0};
  ASSERT_GE(p.fd, 0);
  EXPECT_EQ(t.notify_fd(), p.fd);
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(AbortToken, ClonesShareStateAndDeadline) {
  auto t = AbortToken::make(100000, nullptr);
  // The state has to exist before the copy is taken for both to share it.
  t.ensure_state();
  AbortToken copy = t;
  t.state()->abort(AbortReason::Signal);
  EXPECT_EQ(copy.fired(), AbortReason::Signal);
  EXPECT_EQ(copy.deadline(), t.deadline());
}
