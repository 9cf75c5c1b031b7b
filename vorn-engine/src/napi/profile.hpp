#pragma once
// Work-profile regions as the addon layer uses them: blocking tasks and
// labelled futures run inside a named region; `getWorkProfile` reports them
// (its glue turns the profiler's report into the result record).
#include "base/profiler.hpp"

namespace vorn::napi::profile {

using base::enter_region;
using base::RegionGuard;

}  // namespace vorn::napi::profile
