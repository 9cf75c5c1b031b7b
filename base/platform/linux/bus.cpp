/*
 * Opens session or system bus connections whose method calls wait a bounded time for an answer,
 * and reduces a failed call's result and error object to one negative error number.
 */
#include "base/platform/linux/bus.hpp"

#include <cerrno>

namespace vorn::base::platform {

Result<BusPtr, int> open_bus(BusKind kind) {
  sd_bus* raw = nullptr;
  int r = kind == BusKind::Session ? sd_bus_open_user(&raw) : sd_bus_open_system(&raw);
  if (r < 0) return err(r);
  BusPtr bus(raw);
  r = sd_bus_set_method_call_timeout(raw, kBusCallTimeoutUsec);
  if (r < 0) return err(r);
  return bus;
}

int bus_error_code(int r, const sd_bus_error* error) {
  if (error && sd_bus_error_is_set(error)) {
    int e = sd_bus_error_get_errno(error);
    if (e > 0) return -e;
  }
  return r < 0 ? r : -EIO;
}

}  // namespace vorn::base::platform
