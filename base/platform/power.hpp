#pragma once
// Keeping the machine or its display awake: an inhibitor held from the
// desktop's power services until it is released or destroyed. The system
// and idle kinds are taken from the login manager (a descriptor it watches:
// closing our copy releases it); the display kind from the session's screen
// saver service (a cookie, tied to the connection that took it).
#include <string>

#include "base/result.hpp"

struct sd_bus;

namespace vorn::base::platform {

enum class InhibitKind { IdleSleep, SystemSleep, UserActive, DisplaySleep };

// A failure of the power services: a negative error number (the bus's own
// error mapped to one where it names no system error), and the platform's
// own account of it, naming the service ("logind Inhibit: Access denied").
struct InhibitError {
  int code = 0;
  std::string reason;
};

class Inhibitor {
 public:
  Inhibitor() = default;
  Inhibitor(Inhibitor&& other) noexcept;
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  ~Inhibitor();

  bool held() const { return fd_ >= 0 || bus_ != nullptr; }
  // Gives the inhibitor back (once: afterwards nothing is held, whatever the
  // outcome).
  Result<void, InhibitError> release();

 private:
  friend Result<Inhibitor, InhibitError> inhibit(InhibitKind kind, const std::string& reason);
  int fd_ = -1;            // login manager inhibitor
  sd_bus* bus_ = nullptr;  // screen saver connection, with its cookie
  uint32_t cookie_ = 0;
};

// `reason` names the inhibitor for the services that list them; it must be
// valid UTF-8 without NUL bytes.
Result<Inhibitor, InhibitError> inhibit(InhibitKind kind, const std::string& reason);

}  // namespace vorn::base::platform
