/*
 * Translates the platform's optional color scheme into engine::MacOSAppearance, either once on
 * request or through a watcher whose callback drops repeats. The callback owns a lock and the last
 * value it reported.
 */
#include "vorn-term/appearance.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "base/platform/appearance.hpp"

namespace vorn::term {

namespace {

using base::platform::ColorScheme;

engine::MacOSAppearance appearance_of(std::optional<ColorScheme> scheme) {
  return scheme == ColorScheme::Dark ? engine::MacOSAppearance::Dark : engine::MacOSAppearance::Light;
}

}  // namespace

engine::MacOSAppearance read_macos_appearance() { return appearance_of(base::platform::read_color_scheme()); }

base::Result<std::function<void()>> spawn_appearance_observer(engine::AppearanceSink on_change) {
  struct Reported {
    std::mutex lock;
    std::optional<engine::MacOSAppearance> last;
  };
  auto reported = std::make_shared<Reported>();
  auto watcher = base::platform::ColorSchemeWatcher::start(
      [reported, on_change = std::move(on_change)](std::optional<ColorScheme> scheme) {
        std::lock_guard guard(reported->lock);
        // A read that went unanswered says nothing about a change: it only
        // counts (as light) while nothing has been reported yet.
        if (!scheme && reported->last) return;
        auto now = appearance_of(scheme);
        // Light, no answer, Light, Dark thus makes two calls: Light, then Dark.
        if (reported->last == now) return;
        reported->last = now;
        if (on_change) on_change(now);
      });
  if (!watcher) return base::fail(watcher.error().message);
  // std::function needs a copyable target, so the stop action holds the watcher through a
  // shared_ptr. The watcher lives as long as some copy of that action.
  std::shared_ptr<base::platform::ColorSchemeWatcher> shared = std::move(*watcher);
  return std::function<void()>([shared] { shared->stop(); });
}

}  // namespace vorn::term
