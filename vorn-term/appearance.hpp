#pragma once
// The desktop's light or dark appearance, read on demand or followed by an
// observer that reports each change once.
#include <functional>

#include "base/result.hpp"
#include "vorn-term/records.hpp"

namespace vorn::term {

// Dark only when the desktop says so; no answer, no preference and light
// all read as Light.
engine::MacOSAppearance read_macos_appearance();

// Starts an observer thread: `on_change` receives the appearance at start,
// then every change, each value once. The returned action stops the thread
// and waits for it (prompt at any time; later calls do nothing).
base::Result<std::function<void()>> spawn_appearance_observer(engine::AppearanceSink on_change);

}  // namespace vorn::term
