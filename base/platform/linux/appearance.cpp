#include "base/platform/appearance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/errno_text.hpp"
#include "base/platform/linux/bus.hpp"
#include "base/thread_guard.hpp"

namespace vorn::base::platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr auto kTick = std::chrono::seconds(2);

// The value of a reply or signal positioned at the setting's variant. `Read`
// wraps the value in one variant more than `ReadOne` and the signal do, so
// every level of variant is unwrapped. 1 is dark, 2 light, the rest (0 and
// values of later versions) no preference.
std::optional<ColorScheme> read_scheme_value(sd_bus_message* m) {
  for (int depth = 0; depth < 8; ++depth) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return std::nullopt;
    if (type == SD_BUS_TYPE_VARIANT) {
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) <= 0) return std::nullopt;
      continue;
    }
    int64_t v = 0;
    if (type == SD_BUS_TYPE_UINT32) {
      uint32_t u = 0;
      if (sd_bus_message_read_basic(m, type, &u) <= 0) return std::nullopt;
      v = u;
    } else if (type == SD_BUS_TYPE_INT32) {
      int32_t i = 0;
      if (sd_bus_message_read_basic(m, type, &i) <= 0) return std::nullopt;
      v = i;
    } else {
      return std::nullopt;
    }
    return v == 1 ? ColorScheme::Dark : v == 2 ? ColorScheme::Light : ColorScheme::NoPreference;
  }
  return std::nullopt;
}

std::optional<ColorScheme> read_reply(sd_bus_message* reply) {
  if (!reply || sd_bus_message_is_method_error(reply, nullptr)) return std::nullopt;
  return read_scheme_value(reply);
}

}  // namespace

std::optional<ColorScheme> read_color_scheme() {
  auto bus = open_bus(BusKind::Session);
  if (!bus) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<ColorScheme> out;
  if (sd_bus_call_method(bus->get(), kPortal, kPortalPath, kSettings, "Read", &error, &reply, "ss", kNamespace, kKey) >=
      0)
    out = read_reply(reply);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

struct ColorSchemeWatcher::State {
  Callback on_read;
  std::atomic<bool> stopping{false};
  int wake = -1;  // eventfd: written by stop()
  std::thread thread;
  // Thread-side: a read is under way, and another one is due once it answers.
  sd_bus_slot* pending = nullptr;
  bool read_again = false;
  sd_bus* bus = nullptr;

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  // Called from within the bus library: nothing may be thrown through it.
  void report(std::optional<ColorScheme> v) noexcept {
    if (stopping.load()) return;
    try {
      on_read(v);
    } catch (...) {
      report_current_exception("the appearance observer");
    }
  }

  static int on_reply(sd_bus_message* m, void* self_p, sd_bus_error*) {
    auto* self = static_cast<State*>(self_p);
    sd_bus_slot_unref(self->pending);
    self->pending = nullptr;
    self->report(read_reply(m));
    if (std::exchange(self->read_again, false)) self->request_read();
    return 0;
  }

  static int on_signal(sd_bus_message* m, void* self_p, sd_bus_error*) {
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
    // Anyone may send this signal; it only prompts a read from the service.
    if (ns && key && std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0)
      static_cast<State*>(self_p)->request_read();
    return 0;
  }

  void request_read() {
    if (pending) {
      read_again = true;
      return;
    }
    int r = sd_bus_call_method_async(bus, &pending, kPortal, kPortalPath, kSettings, "Read", &State::on_reply, this,
                                     "ss", kNamespace, kKey);
    if (r < 0) {
      pending = nullptr;
      report(std::nullopt);
    }
  }

  void run() {
    if (stopping.load()) return;
    auto opened = open_bus(BusKind::Session);
    BusPtr owner;
    sd_bus_slot* match = nullptr;
    if (opened) {
      owner = std::move(*opened);
      bus = owner.get();
      // No sender in the rule: a well-known sender cannot be checked locally.
      if (sd_bus_match_signal(bus, &match, nullptr, kPortalPath, kSettings, "SettingChanged", &State::on_signal, this) <
          0)
        match = nullptr;
      request_read();
    } else {
      report(std::nullopt);
    }
    auto next_tick = std::chrono::steady_clock::now() + kTick;
    while (!stopping.load()) {
      if (bus) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0 && !stopping.load()) {
        }
        if (r < 0) {
          // The bus went away: nothing more can be read or noticed.
          sd_bus_slot_unref(std::exchange(pending, nullptr));
          sd_bus_slot_unref(std::exchange(match, nullptr));
          owner.reset();
          bus = nullptr;
        }
        if (stopping.load()) break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        if (bus) request_read();
        next_tick = now + kTick;
        continue;
      }
      auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(next_tick - now).count();
      pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
      nfds_t n = 1;
      if (bus) {
        uint64_t bus_timeout = 0;
        if (sd_bus_get_timeout(bus, &bus_timeout) >= 0 && bus_timeout != UINT64_MAX) {
          timespec ts{};
          ::clock_gettime(CLOCK_MONOTONIC, &ts);
          uint64_t now_mono = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
          auto left = bus_timeout > now_mono ? int64_t(bus_timeout - now_mono) : 0;
          if (left < wait_us) wait_us = left;
        }
        int events = sd_bus_get_events(bus);
        fds[1] = {sd_bus_get_fd(bus), short(events > 0 ? events : 0), 0};
        n = 2;
      }
      int timeout_ms = int((wait_us + 999) / 1000);
      if (::poll(fds, n, timeout_ms) < 0 && errno != EINTR) break;
    }
    sd_bus_slot_unref(std::exchange(pending, nullptr));
    sd_bus_slot_unref(match);
    bus = nullptr;
  }
};

Result<std::unique_ptr<ColorSchemeWatcher>> ColorSchemeWatcher::start(Callback on_read) {
  auto state = std::make_shared<State>();
  state->on_read = std::move(on_read);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return fail(errno_text("Failed to start appearance observer", errno));
  try {
    state->thread = std::thread([s = state] {
      try {
        s->run();
      } catch (...) {
        report_current_exception("the appearance observer");
      }
    });
  } catch (const std::exception& e) {
    return fail(std::string("Failed to start appearance observer: ") + e.what());
  }
  return std::unique_ptr<ColorSchemeWatcher>(new ColorSchemeWatcher(std::move(state)));
}

void ColorSchemeWatcher::stop() {
  if (!state_) return;
  // The flag is looked at before the loop and after every wake-up, so a stop
  // that comes before the thread has started its loop is not lost.
  state_->stopping.store(true);
  uint64_t one = 1;
  while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id())
      state_->thread.detach();  // stopped from its own callback: it ends after this call
    else
      state_->thread.join();
  }
  state_.reset();
}

ColorSchemeWatcher::~ColorSchemeWatcher() { stop(); }

}  // namespace vorn::base::platform
