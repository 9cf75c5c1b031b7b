#pragma once
// The process-wide pool that runs futures. Started when the first environment
// registers the addon and shut down when the last one goes.
#include <functional>

namespace vorn::napi::runtime {

void start();
// Stops taking work; jobs already running finish on their own threads, so
// an environment's teardown never waits for a long run.
void shutdown();
// Runs `job` on a pool thread. Returns false when the pool is not running.
bool spawn(std::function<void()> job);

}  // namespace vorn::napi::runtime
