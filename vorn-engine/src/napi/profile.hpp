#pragma once
// Work-profile regions as the addon layer uses them: blocking tasks and
// labelled futures run inside a named region; `getWorkProfile` reports them.
#include "base/profiler.hpp"
#include "vorn-engine/lib/records/misc.hpp"

namespace vorn::napi::profile {

using base::enter_region;
using base::RegionGuard;

inline engine::WorkProfile report(double window_seconds) {
  base::WorkProfile p = base::get_work_profile(window_seconds);
  return engine::WorkProfile{std::move(p.folded), std::move(p.summary), p.total_ms, p.sample_count, std::move(p.svg)};
}

}  // namespace vorn::napi::profile
