#pragma once
// The interpreter's layer over terminal attributes, process groups on the
// terminal, input readiness with a time limit, CPU times and file modes.
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {

using TerminalSettings = struct termios;

enum class ModeSwitch : uint8_t { Unchanged = 0, Off = 1, On = 2 };

struct TerminalModeRequest {
  ModeSwitch echo = ModeSwitch::Unchanged;
  ModeSwitch canonical = ModeSwitch::Unchanged;
  ModeSwitch signals = ModeSwitch::Unchanged;
  ModeSwitch output_processing = ModeSwitch::Unchanged;
};

Result<TerminalSettings> get_terminal_settings(const OpenFile& file);
Status set_terminal_settings(const TerminalSettings& settings, const OpenFile& file);

// Saves a terminal's attributes when made and puts them back when dropped.
class TerminalModeGuard {
 public:
  static Result<TerminalModeGuard> make(OpenFile file);
  TerminalModeGuard(TerminalModeGuard&& o) noexcept;
  TerminalModeGuard& operator=(TerminalModeGuard&&) = delete;
  ~TerminalModeGuard();

  Status apply(const TerminalModeRequest& request);

 private:
  TerminalModeGuard(OpenFile file, TerminalSettings saved) : file_(std::move(file)), saved_(saved) {}
  std::optional<OpenFile> file_;
  TerminalSettings saved_;
};

// Run in a child before exec: a new session whose controlling terminal is
// the one on descriptor 0.
Status become_session_leader();
// Gives the terminal on descriptor 0 to the shell's own process group.
Status take_terminal_foreground();
std::optional<std::string> get_tty_name();

// Whether `file` becomes readable within `limit`. A regular file is always
// readable; everything else (pipes, terminals, sockets) waits at most `limit`.
Result<bool> wait_for_input_with_timeout(const OpenFile& file, std::chrono::nanoseconds limit);

struct CpuTimes {
  std::chrono::nanoseconds user{0};
  std::chrono::nanoseconds system{0};
};

struct ElapsedTimes {
  std::chrono::nanoseconds real{0};
  std::chrono::nanoseconds user{0};
  std::chrono::nanoseconds system{0};
};

struct CpuTimeSnapshot {
  std::chrono::system_clock::time_point wall;
  std::chrono::nanoseconds self_user{0};
  std::chrono::nanoseconds self_system{0};
  std::chrono::nanoseconds children_user{0};
  std::chrono::nanoseconds children_system{0};

  static Result<CpuTimeSnapshot> now();
  Result<ElapsedTimes> elapsed() const;
};

std::string format_minutes_seconds(std::chrono::nanoseconds d);  // 1m15.500s
std::string format_seconds_millis(std::chrono::nanoseconds d);   // 75.50

Result<CpuTimes> get_self_cpu_times();
Result<CpuTimes> get_children_cpu_times();

// The mode of a path, following symbolic links; nothing when it cannot be read.
std::optional<uint16_t> file_metadata(const std::string& path);

}  // namespace tolv
