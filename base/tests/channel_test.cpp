/*
 * Checks the channel between threads: order, closing, a full queue, and waits ended by an abort
 * token or a time limit. Senders get a status back, while receivers get an item or the reason
 * there is none. Where a wait has to be broken, a second thread fires the state or makes room
 * while the other side blocks.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vorn::base;
using namespace std::chrono_literals;

TEST(Channel, ManySendersOneReceiverKeepEveryItemInSenderOrder) {
  for (size_t capacity : {size_t{0}, size_t{3}}) {
    Channel<std::pair<int, int>> ch(capacity);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.send({s, i}), SendStatus::Sent);
      });
    }
    // Closing must follow the last send, or a sender would get Closed in place of Sent. It has its
    // own thread because this one must keep receiving: with room for 3 items, senders would
    // otherwise block and never be joined.
    std::thread closer([&] {
      for (auto& t : senders) t.join();
      ch.close();
    });
    std::vector<int> next(4, 0);
    int total = 0;
    while (auto item = ch.recv()) {
      // Holds the number expected next from each sender; how the senders interleave is left open.
      EXPECT_EQ(item->second, next[item->first]++) << "capacity " << capacity;
      ++total;
    }
    closer.join();
    EXPECT_EQ(total, 4000);
  }
}

TEST(Channel, CloseDeliversWhatWasSentThenReportsClosed) {
  Channel<std::string> ch;
  ch.send("a");
  ch.send("b");
  ch.close();
  EXPECT_EQ(ch.send("c"), SendStatus::Closed);
  EXPECT_EQ(*ch.recv(), "a");
  EXPECT_EQ(ch.try_recv().value(), "b");
  // The refused "c" was not queued, so nothing follows "b".
  EXPECT_EQ(ch.try_recv().error(), RecvError::Closed);
  EXPECT_FALSE(ch.recv().has_value());
}

TEST(Channel, TrySendRefusesWhenFullAndKeepsTheValue) {
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(ch.try_send(std::move(a)), SendStatus::Sent);
  EXPECT_EQ(ch.try_send(std::move(b)), SendStatus::Full);
  // std::move only permits a move; a refused send leaves the pointer filled, so the same value can
  // be sent again below.
  ASSERT_TRUE(b);
  EXPECT_EQ(*ch.try_recv().value(), 1);
  EXPECT_EQ(ch.try_send(std::move(b)), SendStatus::Sent);
  ch.close();
  auto c = std::make_unique<int>(3);
  EXPECT_EQ(ch.try_send(std::move(c)), SendStatus::Closed);
  EXPECT_TRUE(c);
}

TEST(Channel, BlockedSenderResumesWhenRoomAppears) {
  Channel<int> ch(1);
  ch.send(1);
  std::thread sender([&] { EXPECT_EQ(ch.send(2), SendStatus::Sent); });
  // Gives the sender time to block on the full channel. The results are the same if it is late,
  // but then no blocked send is tried.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*ch.recv(), 1);
  EXPECT_EQ(*ch.recv(), 2);
  sender.join();
}

TEST(Channel, ReceiveHonoursTheAbortToken) {
  struct Case {
    const char* name;
    bool fire;             // fire the state from another thread
    std::optional<uint32_t> timeout_ms;
    std::optional<std::chrono::milliseconds> until;
    RecvError expected;
  };
  const Case cases[] = {
      {"signal wakes the receiver", true, std::nullopt, std::nullopt, RecvError::Aborted},
      {"deadline ends the wait", false, 20, std::nullopt, RecvError::Aborted},
      {"own time limit", false, std::nullopt, 20ms, RecvError::TimedOut},
  };
  for (const auto& c : cases) {
    Channel<int> ch;
    auto state = std::make_shared<AbortState>();
    auto token = AbortToken::make(c.timeout_ms, state);
    std::thread firer([&] {
      if (c.fire) {
        std::this_thread::sleep_for(20ms);
        state->abort(AbortReason::Signal);
      }
    });
    std::optional<Clock::time_point> until;
    // Worked out just before the wait: a time point fixed in the table would have run out during
    // the earlier cases, which take about 20 ms each.
    if (c.until) until = Clock::now() + *c.until;
    auto r = ch.recv(token, until);
    firer.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

TEST(Channel, QueuedItemsWinOverAFiredToken) {
  Channel<int> ch;
  auto state = std::make_shared<AbortState>();
  AbortToken token(state, std::nullopt);
  ch.send(7);
  state->abort(AbortReason::Signal);
  EXPECT_EQ(ch.recv(token).value(), 7);
  // The queue is now empty, so the fired token decides.
  EXPECT_EQ(ch.recv(token).error(), RecvError::Aborted);
}

TEST(Channel, BoundedSendGivesUpOnAbort) {
  Channel<int> ch(1);
  ch.send(1);
  auto state = std::make_shared<AbortState>();
  AbortToken token(state, std::nullopt);
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    state->abort(AbortReason::Signal);
  });
  int v = 2;
  // The channel is full and nobody receives, so only the abort can end this send.
  EXPECT_EQ(ch.send(std::move(v), token), SendStatus::Aborted);
  firer.join();
}
