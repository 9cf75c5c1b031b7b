#pragma once
// Connections to the desktop's message buses (session and system), shared by
// the backends that talk to desktop services. A connection serves one thread.
#include <systemd/sd-bus.h>

#include <memory>

#include "base/result.hpp"

namespace vorn::base::platform {

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

enum class BusKind { Session, System };

// How long one call may wait for its answer: a service that hangs must not
// hang the engine's caller.
constexpr uint64_t kBusCallTimeoutUsec = 5'000'000;

// A new private connection (the address comes from the usual environment
// variables); a negative error number when there is no bus to reach.
Result<BusPtr, int> open_bus(BusKind kind);
// A negative error number for a failed call: `r` unless the bus named an
// error that maps to a more telling one.
int bus_error_code(int r, const sd_bus_error* error);

}  // namespace vorn::base::platform
