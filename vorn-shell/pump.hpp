#pragma once
// The output pump: reads a command's output pipe, keeps a bounded capture
// for the minimizer when asked to, and streams the output as UTF-8 text to
// the caller's chunk callback. Reading pauses while the receiving side still
// holds several undelivered batches, so a fast writer and a slow callback
// never pile output up in memory: the writer blocks on the full pipe instead.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/abort.hpp"
#include "base/thread_guard.hpp"
#include "vorn-shell/capture_buffer.hpp"
#include "vorn-shell/minimizer/minimize.hpp"

namespace vorn::shell {

// The receiving side of a run's output text. `push` hands one batch over
// together with a ticket that the receiver drops once the batch has been
// delivered or discarded; at most `max_in_flight` tickets are out at once.
class ChunkStream {
 public:
  using Ticket = std::shared_ptr<void>;
  using Push = std::function<void(std::string batch, Ticket ticket)>;
  explicit ChunkStream(Push push, size_t max_in_flight = 8);

  // Hands the batch over when there is room (or when `force`); false when
  // there is no room.
  bool offer(std::string& batch, bool force = false);
  // Waits until there is room or `stop` fires; true when there is room.
  bool wait_for_room(const base::AbortToken& stop);
  // Waits until the receiver is done with every batch handed over, so that
  // all output has reached the callback before a run settles.
  void wait_drained();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    size_t in_flight = 0;
  };
  Push push_;
  size_t max_in_flight_;
  std::shared_ptr<State> state_;
};

inline constexpr size_t kReadSize = 65536;
inline constexpr size_t kBatchSize = 65536;
// The most one read takes into a capture.
inline constexpr size_t kCaptureReadMost = size_t{1} << 20;
// The most address space a capture takes at once.
inline constexpr size_t kLinesReserveMost = size_t{1} << 30;
// What a stopped pump still reads of the output already in the pipe.
inline constexpr size_t kStopDrainLimit = size_t{1} << 20;

struct CapturedOutput {
  CaptureBuffer text;
  bool truncated = false;
};

// What the runner watches while it drains: output activity and the end.
struct PumpProgress {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t activity = 0;
  bool ended = false;
  std::optional<CapturedOutput> captured;
  // Noted when the pump failed (it still reads the output to its end, and
  // then ends): the run fails with it.
  base::FailureText failure;
};

struct PumpRequest {
  int read_fd = -1;                     // owned: closed when the pump ends
  std::shared_ptr<ChunkStream> chunks;  // absent without a chunk callback
  uint32_t capture_limit = 0;
  bool capture = false;
  base::AbortToken stop;  // fired when the pump must stop reading
  // Reads the capture's lines as they come, for the minimizer; absent when no filter does.
  std::shared_ptr<minimizer::OutputLines> lines;
};

// Runs the pump to its end on the calling thread; the outcome (and every
// read) is published through `progress`. Never throws: a failure is noted in
// `progress.failure`.
void pump_command_output(PumpRequest request, PumpProgress& progress);

}  // namespace vorn::shell
