#pragma once
// Commands on a pseudo-terminal. One PtySession runs at most one command at
// a time: start() opens a terminal, runs the command through a shell on it,
// streams what the command writes back as text and returns when it has
// ended; meanwhile write(), resize() and kill() reach the running command
// through a control channel. Ending a run early (kill, time-out, abort) kills
// the command's whole tree and reaps it; the reader thread is always woken
// and joined, so a run leaves no thread, descriptor or zombie behind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"

namespace vorn::shell {

inline constexpr uint16_t kPtyDefaultCols = 120;
inline constexpr uint16_t kPtyDefaultRows = 40;
uint16_t clamp_pty_cols(uint16_t cols);  // 20 .. 400
uint16_t clamp_pty_rows(uint16_t rows);  // 5 .. 200

// A copy of the host's environment ("NAME=value"), to be taken on the thread
// that may also change it (the JavaScript thread), never on a pool thread.
std::vector<std::string> host_environment();

// Output of a run that was read from the terminal and not yet delivered to
// the caller. Past the bound the reader stops reading, so the command blocks
// on its terminal instead of the host's memory growing while the host is
// busy; each release lets it go on.
class PtyOutputGate {
 public:
  static constexpr uint64_t kDefaultBound = 4u << 20;
  explicit PtyOutputGate(uint64_t bound = kDefaultBound);
  ~PtyOutputGate();
  PtyOutputGate(const PtyOutputGate&) = delete;
  PtyOutputGate& operator=(const PtyOutputGate&) = delete;

  // The reader took `bytes` off the terminal.
  void take(uint64_t bytes);
  // `bytes`, in `chunks` chunks, reached the caller (or were dropped).
  void release(uint64_t bytes, uint64_t chunks = 1);
  uint64_t pending() const { return pending_.load(); }
  // Over the byte bound, or more chunks waiting than kMaxChunks: terminal
  // output comes in small reads, and a slow callback would otherwise face a
  // long queue of them, to be delivered before a cancelled run settles.
  bool over_bound() const {
    return ready_fd_ >= 0 && (pending_.load() > bound_ || chunks_.load() > kMaxChunks);
  }
  static constexpr uint64_t kMaxChunks = 64;
  // Readable after a release (the reader waits on it beside its wake-up).
  int ready_fd() const { return ready_fd_; }
  // Consumes the readiness; counts one more stop of the reader.
  void note_wait();
  // How many times the reader stopped at the bound.
  uint64_t waits() const { return waits_.load(); }

 private:
  const uint64_t bound_;
  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> chunks_{0};
  std::atomic<uint64_t> waits_{0};
  int ready_fd_ = -1;
};

struct PtyStartRequest {
  std::string command;
  std::vector<std::string> host_env;  // from host_environment()
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the host's
  uint16_t cols = kPtyDefaultCols;  // already clamped
  uint16_t rows = kPtyDefaultRows;
  std::string shell = "sh";
  // Released by the caller's sink as it delivers; without one the run makes
  // its own and releases each chunk once its sink returns.
  std::shared_ptr<PtyOutputGate> gate;
};

struct PtyRunOutcome {
  bool cancelled = false;
  bool timed_out = false;
  std::optional<int32_t> exit_code;
};

struct PtyControl {
  enum class Kind { Write, Resize, Kill } kind;
  std::string bytes;
  uint16_t cols = 0, rows = 0;
};

// The argument vector for `shell` running `command`: "/c" for cmd, "-Command"
// for PowerShell, "-lc" otherwise.
std::vector<std::string> pty_shell_argv(const std::string& shell, const std::string& command);

class PtySession {
 public:
  using ControlChannel = base::Channel<PtyControl>;
  using Sink = std::function<void(std::string)>;

  // Registers a run; "PTY session already running" while one is registered.
  // The returned channel is the run's; hand it to run().
  base::Result<std::shared_ptr<ControlChannel>> begin_run();
  // Runs the registered command to its end and unregisters it (also when it
  // fails).
  base::Result<PtyRunOutcome> run(std::shared_ptr<ControlChannel> controls, const PtyStartRequest& request,
                                  const Sink& on_chunk, const base::AbortToken& token);

  // Unregisters a run that will never be run.
  void abandon_run(const std::shared_ptr<ControlChannel>& controls) { end_run(controls); }

  base::Status write(std::string text);
  base::Status resize(uint16_t cols, uint16_t rows);  // clamped here
  base::Status kill();

 private:
  base::Status send(PtyControl message);
  void end_run(const std::shared_ptr<ControlChannel>& controls);

  std::mutex mutex_;
  std::shared_ptr<ControlChannel> controls_;
};

}  // namespace vorn::shell
