#pragma once
// Work-profile regions as the addon layer uses them: blocking tasks and
// labelled futures run inside a named region; `getWorkProfile` reports them.
#include <chrono>

#include "vorn-engine/lib/records/misc.hpp"

namespace vorn::napi::profile {

struct RegionGuard {
  const char* name = nullptr;
  std::chrono::steady_clock::time_point start;
};

RegionGuard enter_region(const char* name);
void exit_region(const RegionGuard& guard);
engine::WorkProfile report(double window_seconds);

}  // namespace vorn::napi::profile
