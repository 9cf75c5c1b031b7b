/*
 * Forwards to the base pool, stopping it with a wait of zero milliseconds.
 */
#include "napi/runtime.hpp"

namespace vorn::napi::runtime {

void start() { base::start_runtime(); }
void shutdown() { base::stop_runtime(std::chrono::milliseconds(0)); }
bool spawn(base::Job job) { return base::submit_blocking(std::move(job)); }

}  // namespace vorn::napi::runtime
