/*
 * Runs real `sleep` and `sh` processes through run_child to see how an abort token ends them. A
 * table holds three tokens: one fired beforehand, one fired from a second thread while the child
 * runs, and one whose deadline passes after 20 ms. Each must cut a 600-second sleep short. A final
 * quick command shows that an unfired token leaves exit status and output alone.
 */
#include "vorn-iso/child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace vorn::iso {
namespace {

// A helper that would run for minutes is killed once its token fires, before
// or while it runs; its own time-out is kept apart from the token's.
TEST(RunChild, KillsTheChildOnceTheTokenFires) {
  auto before = std::make_shared<base::AbortState>();
  before->abort(base::AbortReason::Signal);
  auto during = std::make_shared<base::AbortState>();
  const struct {
    base::AbortToken token;
    std::shared_ptr<base::AbortState> fire_later;
  } cases[] = {
      {base::AbortToken(before, std::nullopt), nullptr},
      {base::AbortToken(during, std::nullopt), during},
      {base::AbortToken(nullptr, base::Clock::now() + std::chrono::milliseconds(20)), nullptr},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {"sleep", "600"};
    spec.abort = c.token;
    std::thread firer;
    if (c.fire_later) {
      firer = std::thread([state = c.fire_later] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state->abort(base::AbortReason::User);
      });
    }
    auto r = run_child(spec);
    // Joined ahead of the assertions: ASSERT_TRUE returns from the test on failure, and destroying
    // a joinable thread ends the process.
    if (firer.joinable()) firer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->aborted);
    // The token's own deadline counts as an abort too, so this holds for the third case as well.
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
  }
  ChildSpec quick;
  quick.argv = {"sh", "-c", "echo hi"};
  quick.abort = base::AbortToken(std::make_shared<base::AbortState>(), base::Clock::now() + std::chrono::hours(1));
  auto r = run_child(quick);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "hi\n");
}

}  // namespace
}  // namespace vorn::iso
