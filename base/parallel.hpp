#pragma once
// Work shared out between the calling thread and the worker pool.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "base/pool.hpp"

namespace vorn::base {

// Runs `work` on the calling thread and, at the same time, on up to `helpers`
// worker-pool threads; returns when every run has ended. The calling thread
// always takes part, so the work ends even when no pool thread is free, and a
// run that the pool drops unrun counts as ended. Runs share the work out
// among themselves (a shared counter, typically). The first exception that
// escapes a run, on any thread, is thrown here once every run has ended (the
// others should then stop early: they are not told).
template <class F>
void run_with_helpers(size_t helpers, F& work) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
    std::exception_ptr failure;
  } pending;
  auto run = [&work, &pending]() noexcept {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> lock(pending.mu);
      if (!pending.failure) pending.failure = std::current_exception();
    }
  };
  // Ends one helper's run, whether it ran or was dropped unrun.
  struct Done {
    Pending* p;
    explicit Done(Pending* pending) : p(pending) {}
    Done(Done&& o) noexcept : p(o.p) { o.p = nullptr; }
    Done(const Done&) = delete;
    ~Done() {
      if (!p) return;
      std::lock_guard<std::mutex> lock(p->mu);
      --p->count;
      p->cv.notify_all();
    }
  };
  for (size_t h = 0; h < helpers; ++h) {
    {
      std::lock_guard<std::mutex> lock(pending.mu);
      ++pending.count;
    }
    bool submitted = false;
    try {
      submitted = submit_worker([&run, done = Done(&pending)]() mutable { run(); });
    } catch (...) {  // no memory for the job: the runs already out and this thread do the work
    }
    if (!submitted) break;
  }
  run();
  std::unique_lock<std::mutex> lock(pending.mu);
  pending.cv.wait(lock, [&] { return pending.count == 0; });
  if (pending.failure) std::rethrow_exception(pending.failure);
}

}  // namespace vorn::base
