#pragma once
// Thread pools. The worker pool has one thread per CPU and runs short,
// non-blocking jobs; the blocking pool grows on demand up to a cap (512 by
// default) for jobs that sleep in system calls, and retires threads that stay
// idle for a while. The process-wide runtime owns one of each; the addon
// starts it when it registers and stops it when the last environment goes.
//
// A job never lets an exception out: the pool catches it at the thread entry
// and reports it on standard error.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/function.hpp"

namespace vorn::base {

using Job = UniqueFunction<void()>;

namespace detail {
struct PoolState;
}

// Common core of both pools: threads between `min_threads` (started at once,
// never retired) and `max_threads` (started on demand, retired after
// `keep_alive` idle), one FIFO queue.
class ThreadPool {
 public:
  struct Options {
    std::string name = "vorn-pool";
    size_t min_threads = 0;
    size_t max_threads = 1;
    std::chrono::milliseconds keep_alive{10000};
  };
  explicit ThreadPool(Options options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; false (and the job is destroyed unrun) once shut down.
  bool submit(Job job);
  // Refuses new jobs, drops the queued ones that have not started and waits
  // for the running ones. With a grace period, threads still busy when it
  // ends are left to finish on their own (their state stays alive).
  void shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  size_t thread_count() const;  // live threads
  size_t max_threads() const;
  size_t queued() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// One thread per CPU (at least one), all started at once.
class WorkerPool : public ThreadPool {
 public:
  explicit WorkerPool(size_t threads = 0);  // 0: one per CPU
};

// Up to `max_threads` threads, created when a job finds no idle thread.
class BlockingPool : public ThreadPool {
 public:
  explicit BlockingPool(size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::milliseconds(10000));
};

// The process-wide runtime. start_runtime() and stop_runtime() may be called
// any number of times; submitting to a stopped runtime starts it again, so
// code below the addon (and its tests) can use the pools directly.
void start_runtime();
// Stops both pools: queued jobs are dropped, running ones get `grace` to end.
void stop_runtime(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
bool submit_worker(Job job);
bool submit_blocking(Job job);
size_t worker_count();

// Runs `f` on the blocking pool and hands back its result (or its exception)
// through a future. A job refused by a stopped pool leaves a broken promise.
template <class F>
auto submit_blocking_future(F f) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::packaged_task<R()> task(std::move(f));
  auto future = task.get_future();
  submit_blocking([task = std::move(task)]() mutable { task(); });
  return future;
}

// Writes one line about a job that failed with an exception; used by every
// thread entry of the engine.
void report_task_failure(const char* where, const char* what) noexcept;

}  // namespace vorn::base
