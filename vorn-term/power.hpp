#pragma once
// Power assertions: keeping the machine (or its display) awake while the
// agent works, held by one owner until it gives them back.
#include <memory>
#include <vector>

#include "base/platform/power.hpp"
#include "base/result.hpp"
#include "vorn-term/records.hpp"

namespace vorn::term {

class PowerAssertion {
 public:
  explicit PowerAssertion(std::vector<base::platform::Inhibitor> held) : held_(std::move(held)) {}
  // Releases every held inhibitor (all are tried) and reports the first
  // failure; nothing is held afterwards, so a second call does nothing.
  base::Status release();

 private:
  std::vector<base::platform::Inhibitor> held_;
};

// Takes the inhibitors the options ask for, in kind order; when one fails,
// those already taken are given back and the failure is returned.
base::Result<std::unique_ptr<PowerAssertion>> acquire_power_assertions(const engine::MacOSPowerAssertionOptions& options);

}  // namespace vorn::term
