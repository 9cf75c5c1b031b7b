/*
 * Checks the worker and blocking pools, work shared with helpers, and the runtime that can be
 * stopped and started again. Jobs report through atomics, and the tests poll these with a time
 * bound because submitting does not wait for the job. Gates hold jobs in place so that thread
 * counts and queue contents are known when checked. Thread leaks show as a change in the process's
 * own thread count.
 */
#include "base/pool.hpp"

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "base/thread_guard.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vorn::base;
using namespace std::chrono_literals;

namespace {

// Reads the kernel's count for this process; 8 is the length of "Threads:", and stoi skips the
// blanks after it. Gives -1 when no such line is found.
int process_threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits (bounded, so a fault shows as a failure and not a hang) until `pred`.
template <class P>
bool holds_within_10s(P pred) {
  // 2000 rounds of 5 ms make the 10 s; the last call after the loop covers a change during the
  // final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Stays open once released, so a wait that starts after the release returns at once and no wake-up
// can be missed.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(Pools, NoTaskLostUnderContention) {
  for (bool blocking : {false, true}) {
    std::atomic<long> sum{0};
    {
      std::unique_ptr<ThreadPool> pool;
      if (blocking) {
        pool = std::make_unique<BlockingPool>(16);
      } else {
        pool = std::make_unique<WorkerPool>(4);
      }
      std::vector<std::thread> producers;
      for (int p = 0; p < 8; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 1; i <= 2000; ++i) ASSERT_TRUE(pool->submit([&sum, i] { sum += i; }));
        });
      }
      for (auto& t : producers) t.join();
      // Each of the 8 producers adds 1 to 2000, or 2001000, giving 16008000 in all. The wait
      // happens while the pool is alive, since a shutdown may drop jobs still queued.
      ASSERT_TRUE(holds_within_10s([&] { return sum.load() == 8L * 2000 * 2001 / 2; })) << "blocking=" << blocking;
    }
    EXPECT_EQ(sum.load(), 8L * 2000 * 2001 / 2);
  }
}

TEST(Pools, ThreadsAreJoinedOnShutdown) {
  int before = process_threads();
  {
    WorkerPool workers(6);
    BlockingPool blocking(32);
    for (int i = 0; i < 64; ++i) {
      blocking.submit([] { std::this_thread::sleep_for(1ms); });
      workers.submit([] {});
    }
  }
  EXPECT_EQ(process_threads(), before);
}

TEST(Pools, BlockingPoolStaysWithinItsCap) {
  BlockingPool pool(8);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    pool.submit([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises the peak without a lock: a failed exchange reloads `seen`, so the loop ends once
      // `now` is stored or another job has stored at least as much.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      gate.wait();
      --running;
      ++done;
    });
  }
  // The closed gate keeps every started job running, so 8 of the 40 fill the cap and 32 stay
  // queued.
  ASSERT_TRUE(holds_within_10s([&] { return running.load() == 8; }));
  EXPECT_EQ(pool.thread_count(), 8u);
  gate.release();
  ASSERT_TRUE(holds_within_10s([&] { return done.load() == 40; }));
  EXPECT_EQ(peak.load(), 8);
}

TEST(Pools, IdleBlockingThreadsRetire) {
  int before = process_threads();
  BlockingPool pool(4, 20ms);
  Gate gate;
  // No job can end before the gate opens, so the four need a thread each.
  for (int i = 0; i < 4; ++i) pool.submit([&] { gate.wait(); });
  ASSERT_TRUE(holds_within_10s([&] { return pool.thread_count() == 4; }));
  gate.release();
  ASSERT_TRUE(holds_within_10s([&] { return pool.thread_count() == 0; }));
  // A later job still finds a thread.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  ASSERT_TRUE(holds_within_10s([&] { return ran.load(); }));
  pool.shutdown();
  EXPECT_EQ(process_threads(), before);
}

TEST(Pools, ExceptionsStayInsideTheJob) {
  WorkerPool pool(1);
  std::atomic<int> after{0};
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([] { throw 42; });
  // With a single thread, this job runs only if the pool still works after both throws, one of
  // which is no std::exception.
  pool.submit([&] { ++after; });
  ASSERT_TRUE(holds_within_10s([&] { return after.load() == 1; }));
  EXPECT_EQ(pool.thread_count(), 1u);
}

// Work shared with helpers that fails on one thread (out of memory, on a
// pool thread or the caller's) fails the call there once every run has
// ended; the other items are still done, and the pool goes on.
TEST(Pools, AFailedShareOfTheWorkFailsTheCallAfterAllRunsEnd) {
  start_runtime();
  constexpr size_t kItems = 64;
  std::atomic<size_t> next{0}, done{0};
  auto work = [&] {
    // fetch_add hands each index to one thread only, and a thread leaves when it draws 64 or more.
    for (size_t k; (k = next.fetch_add(1)) < kItems;) {
      if (k == kItems / 2) fault_point("pool-test.item");
      ++done;
    }
  };
  arm_fault_point("pool-test.item");
  EXPECT_THROW(run_with_helpers(3, work), std::bad_alloc);
  arm_fault_point(nullptr);
  // Item 32 was drawn but threw before being counted, and no other thread draws it again: 63
  // remain.
  EXPECT_EQ(done.load(), kItems - 1);

  next = 0;
  done = 0;
  run_with_helpers(3, work);
  EXPECT_EQ(done.load(), kItems);
  auto f = submit_blocking_future([] { return 7; });
  EXPECT_EQ(f.get(), 7);
}

TEST(Pools, ShutdownRefusesNewJobsAndDropsQueuedOnes) {
  BlockingPool pool(1);
  Gate started, gate;
  std::atomic<int> ran{0};
  // The queued job holds a copy, so the use count falls back to 1 only when that job is destroyed.
  auto witness = std::make_shared<int>(0);
  pool.submit([&] {
    started.release();
    gate.wait();
    ++ran;
  });
  // Makes sure the pool's only thread is taken before the next job is submitted.
  started.wait();
  pool.submit([&, witness] { ++ran; });  // queued behind the running job
  // Runs on another thread because shutdown waits for the running job, which waits for the gate
  // that this thread opens later.
  std::thread closer([&] { pool.shutdown(); });
  ASSERT_TRUE(holds_within_10s([&] { return witness.use_count() == 1; }));  // queued job dropped
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
  gate.release();
  closer.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Pools, RuntimeRunsFuturesAndRestartsAfterStop) {
  start_runtime();
  EXPECT_GE(worker_count(), 1u);
  auto f = submit_blocking_future([] { return 41 + 1; });
  EXPECT_EQ(f.get(), 42);
  auto g = submit_blocking_future([]() -> int { throw std::runtime_error("bad"); });
  // Unlike a plain job's exception, one thrown under a future reaches whoever calls get.
  EXPECT_THROW(g.get(), std::runtime_error);
  stop_runtime();
  std::atomic<bool> ran{false};
  // No start_runtime call comes first: submitting after a stop brings the runtime back by itself.
  EXPECT_TRUE(submit_worker([&] { ran = true; }));
  EXPECT_TRUE(holds_within_10s([&] { return ran.load(); }));
  stop_runtime();
}
