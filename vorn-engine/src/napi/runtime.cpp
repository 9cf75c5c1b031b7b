#include "napi/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::napi::runtime {

namespace {

// Futures block (child waits, pipe reads), so the pool grows on demand up to
// a cap instead of queueing behind busy threads; idle threads retire.
constexpr size_t kMaxThreads = 512;
constexpr auto kIdleRetire = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

std::mutex g_mu;
std::shared_ptr<Pool> g_pool;

void worker(std::shared_ptr<Pool> pool) {
  std::unique_lock lock(pool->mu);
  for (;;) {
    if (pool->jobs.empty()) {
      if (pool->stopping) break;
      ++pool->idle;
      bool woke = pool->cv.wait_for(lock, kIdleRetire, [&] { return pool->stopping || !pool->jobs.empty(); });
      --pool->idle;
      if (!woke) break;
      continue;
    }
    auto job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs catch their own failures; nothing may escape a thread.
    }
    job = nullptr;
    lock.lock();
  }
  --pool->threads;
}

}  // namespace

void start() {
  std::lock_guard g(g_mu);
  if (!g_pool) g_pool = std::make_shared<Pool>();
}

void shutdown() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard g(g_mu);
    pool = std::move(g_pool);
  }
  if (!pool) return;
  std::lock_guard lock(pool->mu);
  pool->stopping = true;
  pool->cv.notify_all();
}

bool spawn(std::function<void()> job) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard g(g_mu);
    pool = g_pool;
  }
  if (!pool) return false;
  std::lock_guard lock(pool->mu);
  pool->jobs.push_back(std::move(job));
  if (pool->jobs.size() <= pool->idle || pool->threads >= kMaxThreads) {
    pool->cv.notify_one();
    return true;
  }
  ++pool->threads;
  try {
    std::thread(worker, pool).detach();
  } catch (...) {
    --pool->threads;
    if (pool->threads == 0) {
      pool->jobs.pop_back();
      return false;
    }
  }
  return true;
}

}  // namespace vorn::napi::runtime
