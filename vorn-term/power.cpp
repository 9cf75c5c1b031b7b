/*
 * Turns optional flags into held platform inhibitors and gives them back on request.
 * acquire_power_assertions settles the reason text, picks the kinds, takes them one at a time and
 * hands them to a PowerAssertion. Its release empties that owner, and both report failures with
 * the platform's code and platform_reason.
 */
#include "vorn-term/power.hpp"

#include <string>

#include "base/utf8.hpp"

namespace vorn::term {

namespace {

using base::platform::InhibitKind;

struct KindInfo {
  InhibitKind kind;
  const char* name;
};
// Row order is tied to the wanted array in acquire_power_assertions: one index reads both, so a
// row added or moved here needs the same change there.
constexpr KindInfo kKinds[] = {
    {InhibitKind::IdleSleep, "PreventIdleSystemSleep"},
    {InhibitKind::SystemSleep, "PreventSystemSleep"},
    {InhibitKind::UserActive, "DeclareUserActive"},
    {InhibitKind::DisplaySleep, "PreventDisplaySleep"},
};

constexpr const char* kDefaultReason = "Vorn agent session";

// The messages keep the macOS mechanism's words, which callers match; the
// platform's own reason follows them in parentheses.
std::string platform_reason(const base::platform::InhibitError& error) {
  return error.reason.empty() ? std::string() : " (" + base::utf8::decode_lossy(error.reason) + ")";
}

}  // namespace

base::Status PowerAssertion::release() {
  auto held = std::move(held_);
  // A moved-from vector is valid but not guaranteed empty; clearing it ensures a second call finds
  // nothing to release.
  held_.clear();
  base::Status first;
  for (auto& h : held) {
    auto r = h.release();
    if (!r && first.ok())
      first = base::fail("Failed to release macOS power assertion (IOReturn=" + std::to_string(r.error().code) + ")" +
                         platform_reason(r.error()));
  }
  return first;
}

base::Result<std::unique_ptr<PowerAssertion>> acquire_power_assertions(const engine::MacOSPowerAssertionOptions& options) {
  std::string reason = options.reason.value_or("");
  if (base::utf8::trim_white_space(reason).empty()) reason = kDefaultReason;
  if (reason.find('\0') != std::string::npos) return base::fail("Power assertion strings must not contain NUL bytes");

  bool system = options.system.value_or(false);
  bool user = options.user.value_or(false);
  bool display = options.display.value_or(false);
  // Idle is also the fallback: with no other flag true it is taken even when idle was passed as
  // false. Display alone gives {false, false, false, true}.
  bool wanted[] = {options.idle.value_or(false) || !(system || user || display), system, user, display};

  std::vector<base::platform::Inhibitor> held;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (!wanted[i]) continue;
    auto taken = base::platform::inhibit(kKinds[i].kind, reason);
    // On failure `held` goes out of scope, giving back what was taken.
    if (!taken)
      return base::fail(std::string("Failed to acquire macOS power assertion ") + kKinds[i].name +
                        " (IOReturn=" + std::to_string(taken.error().code) + ")" + platform_reason(taken.error()));
    held.push_back(std::move(*taken));
  }
  return std::make_unique<PowerAssertion>(std::move(held));
}

}  // namespace vorn::term
