#pragma once
// The desktop's light or dark preference, as the desktop settings service
// publishes it, read once or watched for changes.
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"

namespace vorn::base::platform {

enum class ColorScheme { NoPreference, Dark, Light };

// The current setting; nothing when no settings service answers.
std::optional<ColorScheme> read_color_scheme();

// Watches the setting from a thread of its own. `on_read` runs on that thread
// with the value read at start, after every change notice and at every tick
// (every 2 seconds, so a missed notice is made up for); nothing when the
// service did not answer. Consecutive calls may repeat a value.
class ColorSchemeWatcher {
 public:
  using Callback = std::function<void(std::optional<ColorScheme>)>;
  static Result<std::unique_ptr<ColorSchemeWatcher>> start(Callback on_read);
  ~ColorSchemeWatcher();
  // Ends the thread and waits for it; prompt at any point after start, even
  // before the thread got going. Calling it again does nothing. No call of
  // `on_read` begins after it returns.
  void stop();

  struct State;

 private:
  explicit ColorSchemeWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorn::base::platform
