#pragma once
// The process-wide pools that run futures. Started when the first environment
// registers the addon and stopped when the last one goes.
#include "base/pool.hpp"

namespace vorn::napi::runtime {

void start();
// Stops taking work; jobs already running finish on their own threads, so an
// environment's teardown never waits for a long run.
void shutdown();
// Runs `job` on the blocking pool (futures sleep in child waits and reads).
// Returns false when the pool refused it.
bool spawn(base::Job job);

}  // namespace vorn::napi::runtime
