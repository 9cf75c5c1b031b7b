/*
 * Holds off system sleep, idle or display sleep for as long as an Inhibitor object lives.
 * inhibit() asks logind on the system bus, which answers with a descriptor, or the screen saver on
 * the session bus, which answers with a cookie. The object then owns either the descriptor or the
 * bus connection with its cookie, and release(), also run by the destructor and by move
 * assignment, gives back whichever is set.
 */
#include "base/platform/power.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.hpp"
#include "base/platform/linux/bus.hpp"

namespace vorn::base::platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";

// What went wrong, in the bus's words when it gave some, else the system's.
std::string failure_text(const char* step, int r, const sd_bus_error* error) {
  std::string out = step;
  out += ": ";
  if (error && sd_bus_error_is_set(error) && error->message && *error->message) return out + error->message;
  return out + errno_text(r < 0 ? -r : EIO);
}

// The error code is always a negative errno value: an r that is not negative becomes -EIO.
Result<Inhibitor, InhibitError> failed(int r, std::string reason) {
  return err(InhibitError{r < 0 ? r : -EIO, std::move(reason)});
}

}  // namespace

// The source is left with neither descriptor nor bus, so its destructor releases nothing; the
// cookie means something only beside a bus.
Inhibitor::Inhibitor(Inhibitor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bus_(std::exchange(other.bus_, nullptr)), cookie_(other.cookie_) {}

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  if (this != &other) {
    (void)release();
    fd_ = std::exchange(other.fd_, -1);
    bus_ = std::exchange(other.bus_, nullptr);
    cookie_ = other.cookie_;
  }
  return *this;
}

Inhibitor::~Inhibitor() { (void)release(); }

// Both handles are taken out of the object before use, so a second call finds nothing and
// succeeds, even after a failure.
Result<void, InhibitError> Inhibitor::release() {
  int r = 0;
  std::string reason;
  if (int fd = std::exchange(fd_, -1); fd >= 0) {
    // The login manager drops the inhibitor when the last copy of the
    // descriptor closes; ours is the only one (close-on-exec).
    if (::close(fd) < 0 && errno != EINTR) {
      r = -errno;
      reason = failure_text("closing the logind inhibitor", r, nullptr);
    }
  }
  if (BusPtr bus{std::exchange(bus_, nullptr)}) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int c = sd_bus_call_method(bus.get(), kSaver, kSaverPath, kSaver, "UnInhibit", &error, nullptr, "u", cookie_);
    // An error from closing the descriptor came first and is kept.
    if (c < 0 && r == 0) {
      r = bus_error_code(c, &error);
      reason = failure_text("screen saver UnInhibit", c, &error);
    }
    sd_bus_error_free(&error);
  }
  if (r < 0) return err(InhibitError{r, std::move(reason)});
  return {};
}

Result<Inhibitor, InhibitError> inhibit(InhibitKind kind, const std::string& reason) {
  bool display = kind == InhibitKind::DisplaySleep;
  auto bus = open_bus(display ? BusKind::Session : BusKind::System);
  if (!bus) return failed(bus.error(), failure_text(display ? "session bus" : "system bus", bus.error(), nullptr));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r;
  Inhibitor out;
  if (display) {
    r = sd_bus_call_method(bus->get(), kSaver, kSaverPath, kSaver, "Inhibit", &error, &reply, "ss", reason.c_str(),
                           reason.c_str());
    if (r >= 0) r = sd_bus_message_read(reply, "u", &out.cookie_);
    // The connection moves into the result because release() sends UnInhibit over it; a logind
    // inhibitor needs only its descriptor.
    if (r >= 0) out.bus_ = bus->release();
  } else {
    const char* what = kind == InhibitKind::SystemSleep ? "sleep" : "idle";
    r = sd_bus_call_method(bus->get(), kLogin, kLoginPath, kLoginManager, "Inhibit", &error, &reply, "ssss", what,
                           reason.c_str(), reason.c_str(), "block");
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply: keep a copy of our own.
    if (r >= 0 && (out.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) r = -errno;
  }
  std::string why;
  if (r < 0) {
    // The text is built first, from the raw code and while the bus error still holds its message.
    why = failure_text(display ? "screen saver Inhibit" : "logind Inhibit", r, &error);
    r = bus_error_code(r, &error);
  }
  // Unreferencing the reply may close its descriptor, so this comes after the duplication.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0) return failed(r, std::move(why));
  return out;
}

}  // namespace vorn::base::platform
