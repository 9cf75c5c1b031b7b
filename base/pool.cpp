#include "base/pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::base {

namespace detail {

struct PoolState {
  ThreadPool::Options options;
  mutable std::mutex mutex;
  std::condition_variable work_cv;   // jobs queued or shutdown
  std::condition_variable exit_cv;   // a thread ended
  std::deque<Job> queue;
  size_t live = 0;
  size_t idle = 0;
  bool closed = false;
  // Threads that are running, and those that have returned and wait to be
  // joined by whoever takes the lock next.
  std::list<std::thread> threads;
  std::vector<std::thread::id> finished;
};

}  // namespace detail

namespace {

using detail::PoolState;

void run_job(Job& job, const char* pool_name) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    report_task_failure(pool_name, e.what());
  } catch (...) {
    report_task_failure(pool_name, "unknown exception");
  }
}

// Joins threads that have announced their end. Called with the lock held;
// those threads no longer take the lock, so joining here cannot deadlock.
void reap_finished(PoolState& s) {
  if (s.finished.empty()) return;
  for (auto id : s.finished) {
    for (auto it = s.threads.begin(); it != s.threads.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        s.threads.erase(it);
        break;
      }
    }
  }
  s.finished.clear();
}

void thread_main(std::shared_ptr<PoolState> state, bool permanent) {
  PoolState& s = *state;
  pthread_setname_np(pthread_self(), s.options.name.substr(0, 15).c_str());
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.queue.empty() && !s.closed) {
      ++s.idle;
      bool timed_out = false;
      if (permanent) {
        s.work_cv.wait(lock, [&] { return !s.queue.empty() || s.closed; });
      } else {
        timed_out = !s.work_cv.wait_for(lock, s.options.keep_alive, [&] { return !s.queue.empty() || s.closed; });
      }
      --s.idle;
      if (timed_out) break;
    }
    if (s.closed) break;
    Job job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    run_job(job, s.options.name.c_str());
    job = nullptr;  // captures die outside the lock
    lock.lock();
  }
  --s.live;
  s.finished.push_back(std::this_thread::get_id());
  s.exit_cv.notify_all();
}

void start_thread(const std::shared_ptr<PoolState>& state, bool permanent) {
  PoolState& s = *state;
  s.threads.emplace_back(thread_main, state, permanent);
  ++s.live;
}

}  // namespace

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<detail::PoolState>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
  state_->options = std::move(options);
  std::lock_guard lock(state_->mutex);
  for (size_t i = 0; i < state_->options.min_threads; ++i) start_thread(state_, true);
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(Job job) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return false;
  reap_finished(s);
  s.queue.push_back(std::move(job));
  // Every idle thread will take one queued job; start another thread only
  // when the queue outgrows them.
  if (s.queue.size() > s.idle && s.live < s.options.max_threads) {
    try {
      start_thread(state_, s.live < s.options.min_threads);
    } catch (const std::system_error&) {
      // No thread could be made; the job waits for one that exists, or, with
      // none at all, fails now rather than never running.
      if (s.live == 0) {
        s.queue.pop_back();
        return false;
      }
    }
  }
  s.work_cv.notify_one();
  return true;
}

void ThreadPool::shutdown(std::optional<std::chrono::milliseconds> grace) {
  auto& s = *state_;
  std::deque<Job> dropped;
  std::unique_lock lock(s.mutex);
  if (s.closed) return;  // the first shutdown did the waiting
  s.closed = true;
  dropped.swap(s.queue);
  s.work_cv.notify_all();
  // Dropped jobs release what they hold now, outside the lock (their
  // destructors may touch this pool).
  lock.unlock();
  dropped.clear();
  lock.lock();
  // A pool thread that shuts its own pool down cannot wait for itself.
  auto self = std::this_thread::get_id();
  bool inside = false;
  for (auto& t : s.threads) inside |= t.get_id() == self;
  size_t wait_for = inside ? 1 : 0;
  auto done = [&] { return s.live <= wait_for; };
  if (grace) {
    s.exit_cv.wait_for(lock, *grace, done);
  } else {
    s.exit_cv.wait(lock, done);
  }
  reap_finished(s);
  // Whatever still runs keeps the shared state alive through its own
  // reference and ends after its current job.
  for (auto& t : s.threads) t.detach();
  s.threads.clear();
}

size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

size_t ThreadPool::max_threads() const { return state_->options.max_threads; }

size_t ThreadPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

namespace {
size_t cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}
}  // namespace

WorkerPool::WorkerPool(size_t threads)
    : ThreadPool(Options{"vorn-worker", threads ? threads : cpu_count(), threads ? threads : cpu_count(),
                         std::chrono::milliseconds(0)}) {}

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : ThreadPool(Options{"vorn-blocking", 0, max_threads, keep_alive}) {}

namespace {

struct Runtime {
  WorkerPool workers;
  BlockingPool blocking;
};

// Never destroyed: threads of a pool left to finish during shutdown may still
// touch the runtime's lock at process exit.
std::mutex& runtime_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Runtime>& runtime_slot() {
  static auto* r = new std::shared_ptr<Runtime>;
  return *r;
}

std::shared_ptr<Runtime> current_runtime() {
  std::lock_guard lock(runtime_mutex());
  auto& slot = runtime_slot();
  if (!slot) slot = std::make_shared<Runtime>();
  return slot;
}

}  // namespace

void start_runtime() { (void)current_runtime(); }

void stop_runtime(std::chrono::milliseconds grace) {
  std::shared_ptr<Runtime> rt;
  {
    std::lock_guard lock(runtime_mutex());
    rt = std::move(runtime_slot());
    runtime_slot() = nullptr;
  }
  if (!rt) return;
  rt->workers.shutdown(grace);
  rt->blocking.shutdown(grace);
}

bool submit_worker(Job job) { return current_runtime()->workers.submit(std::move(job)); }
bool submit_blocking(Job job) { return current_runtime()->blocking.submit(std::move(job)); }
size_t worker_count() { return current_runtime()->workers.max_threads(); }

void report_task_failure(const char* where, const char* what) noexcept {
  char line[512];
  int n = std::snprintf(line, sizeof line, "vorn-engine: a job on %s failed: %s\n", where ? where : "a thread",
                        what ? what : "unknown exception");
  if (n > 0) {
    ssize_t w = ::write(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    (void)w;
  }
}

}  // namespace vorn::base
