#include "vorn-shell/pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_guard.hpp"
#include "base/utf8.hpp"

namespace vorn::shell {

ChunkStream::ChunkStream(Push push, size_t max_in_flight)
    : push_(std::move(push)), max_in_flight_(max_in_flight ? max_in_flight : 1), state_(std::make_shared<State>()) {}

bool ChunkStream::offer(std::string& batch, bool force) {
  {
    std::lock_guard lock(state_->mutex);
    if (!force && state_->in_flight >= max_in_flight_) return false;
    ++state_->in_flight;
  }
  // The ticket gives the slot back when the receiver is done with the batch.
  Ticket ticket(nullptr, [state = state_](void*) {
    std::lock_guard lock(state->mutex);
    --state->in_flight;
    state->cv.notify_all();
  });
  push_(std::move(batch), std::move(ticket));
  batch.clear();
  return true;
}

bool ChunkStream::wait_for_room(const base::AbortToken& stop) {
  std::unique_lock lock(state_->mutex);
  uint64_t waker = 0;
  if (stop.state()) {
    lock.unlock();
    waker = stop.state()->notifier().add_waker([state = state_] {
      std::lock_guard l(state->mutex);
      state->cv.notify_all();
    });
    lock.lock();
  }
  bool room = false;
  for (;;) {
    if (state_->in_flight < max_in_flight_) {
      room = true;
      break;
    }
    if (stop.fired() != base::AbortReason::None) break;
    state_->cv.wait(lock);
  }
  lock.unlock();
  if (waker) stop.state()->notifier().remove_waker(waker);
  return room;
}

void ChunkStream::wait_drained() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->in_flight == 0; });
}

namespace {

// Reads the capture's lines for the minimizer. Once the output has grown past kLinesThreadFrom
// they are read on a thread of their own, behind the pump, so that the filter's reading overlaps
// the pipe's instead of following each read; smaller output (or output read where no thread can
// be had) is read on the pump's thread. The thread reads only bytes the pump has published, in
// a capture that stays in place, and is joined before the capture is handed on.
class LinesReader {
 public:
  static constexpr size_t kLinesThreadFrom = size_t{256} << 10;

  explicit LinesReader(minimizer::OutputLines* lines) : lines_(lines) {}
  ~LinesReader() { finish(); }
  LinesReader(const LinesReader&) = delete;
  LinesReader& operator=(const LinesReader&) = delete;

  // The capture so far, after a read.
  void advance(std::string_view captured) {
    if (!lines_) return;
    if (!thread_.joinable()) {
      if (captured.size() < kLinesThreadFrom || here_only_ || !start(captured.data())) {
        lines_->advance(captured);
        return;
      }
    }
    if (captured.data() != base_) {
      // Never read where the capture no longer is.
      abandon();
      return;
    }
    published_.store(captured.size(), std::memory_order_release);
    published_.notify_one();
  }

  // Every published line is read once this returns.
  void finish() {
    if (!thread_.joinable()) return;
    published_.fetch_or(kDone, std::memory_order_release);
    published_.notify_one();
    thread_.join();
    if (failed_.load(std::memory_order_acquire)) lines_->abandon();
  }

  // What was read no longer stands for the output.
  void abandon() {
    if (!lines_) return;
    finish();
    lines_->abandon();
    lines_ = nullptr;
  }

 private:
  static constexpr uint64_t kDone = uint64_t{1} << 63;

  bool start(const char* base) {
    base_ = base;
    try {
      thread_ = std::thread([this] { read_behind(); });
      return true;
    } catch (...) {
      here_only_ = true;
      return false;
    }
  }

  void read_behind() noexcept {
    size_t read = 0;
    try {
      for (;;) {
        uint64_t state = published_.load(std::memory_order_acquire);
        size_t size = static_cast<size_t>(state & ~kDone);
        if (size > read) {
          lines_->advance(std::string_view(base_, size));
          read = size;
          continue;
        }
        if (state & kDone) return;
        published_.wait(state, std::memory_order_acquire);
      }
    } catch (...) {
      failed_.store(true, std::memory_order_release);
    }
  }

  minimizer::OutputLines* lines_;
  const char* base_ = nullptr;
  std::thread thread_;
  std::atomic<uint64_t> published_{0};
  std::atomic<bool> failed_{false};
  bool here_only_ = false;  // no thread could be had
};

// The pump proper; the descriptor is closed, and `request.read_fd` cleared,
// once the output is read.
void pump_to_end(PumpRequest& request, PumpProgress& progress) {
  int fd = request.read_fd;
  std::vector<char> buffer(kReadSize);
  CaptureBuffer capture;
  bool ascii = true;
  bool truncated = false;
  base::utf8::StreamDecoder decoder;
  std::string batch;
  bool readable = fd >= 0;
  if (readable) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) readable = false;
  }
  if (!readable) truncated = true;  // the minimizer must leave such output alone
  base::fault_point("pump.start");

  // Address space for the whole capture is taken at once (pages still come as they are
  // written, in huge pages where the capture grows large), so that it never moves: lines read
  // as they come point into it. A capture that moves after all leaves that reading unused.
  minimizer::OutputLines* lines = request.capture ? request.lines.get() : nullptr;
  bool reserved = request.capture &&
                  capture.reserve(std::min<size_t>(size_t{request.capture_limit} + kReadSize, kLinesReserveMost));
  if (lines && !reserved) {
    lines->abandon();
    lines = nullptr;
  }
  LinesReader reader(lines);

  const base::AbortToken& stop = request.stop;
  int stop_fd = stop.notify_fd();
  // Output is read straight into the capture while there is one: no
  // second copy of it is made on the way.
  auto read_some = [&](std::string_view& chunk) -> ssize_t {
    // A capture about to outgrow its address space may move: its lines stop being read first.
    if (request.capture && !truncated && capture.room() < kReadSize) reader.abandon();
    bool into_capture = request.capture && !truncated && capture.make_room(kReadSize);
    char* at = into_capture ? capture.end() : buffer.data();
    ssize_t n = ::read(fd, at, into_capture ? std::min(capture.room(), kCaptureReadMost) : buffer.size());
    if (n <= 0) return n;
    auto got = static_cast<size_t>(n);
    chunk = std::string_view(at, got);
    if (request.capture && !truncated) {
      // Checked while the bytes are fresh in the cache: ASCII needs no
      // second look.
      if (ascii) ascii = base::utf8::is_ascii(chunk);
      if (capture.size() + got > request.capture_limit) truncated = true;
      else if (into_capture) capture.extend(got);
      else if (!capture.append(chunk)) truncated = true;
      if (!truncated) reader.advance(capture.view());
    }
    return n;
  };
  auto take = [&](std::string_view chunk) {
    {
      std::lock_guard lock(progress.mutex);
      ++progress.activity;
    }
    progress.cv.notify_all();
    if (request.chunks) decoder.feed_into(batch, chunk);
  };
  bool stopped = false;
  while (readable) {
    if (stop.fired() != base::AbortReason::None) {
      stopped = true;
      break;
    }
    // A batch held back for want of room is offered again once room appears.
    if (!batch.empty() && request.chunks) {
      // Stopped while waiting: the command is over, and what it wrote is
      // still read below.
      if (batch.size() >= kBatchSize && !request.chunks->wait_for_room(stop)) {
        stopped = true;
        break;
      }
      request.chunks->offer(batch);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, batch.empty() ? -1 : 10);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) {
      stopped = true;
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::string_view chunk;
    ssize_t n = read_some(chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (n == 0) break;
    take(chunk);
  }
  // Stopped (the command is over, and only a program left behind may still
  // hold the pipe): what is already in the pipe was written before the
  // stop and still belongs to the run. A pump that starts late, on a loaded
  // machine, finds all of the command's output there. A writer that keeps
  // writing is cut off after a bounded amount.
  for (size_t drained = 0; stopped && drained < kStopDrainLimit;) {
    std::string_view chunk;
    ssize_t n = read_some(chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
    take(chunk);
  }
  if (fd >= 0) ::close(std::exchange(request.read_fd, -1));
  reader.finish();
  if (request.chunks) {
    batch += decoder.finish();
    // What was read is handed over before the run settles, room or not.
    if (!batch.empty()) request.chunks->offer(batch, true);
  }
  size_t warm_mapped = 0, warm_bytes = 0;
  {
    std::lock_guard lock(progress.mutex);
    if (request.capture) {
      base::fault_point("pump.finish");
      // Output that is valid UTF-8 already is handed over as it is, without a copy.
      if (!truncated && !ascii && !base::utf8::is_valid(capture.view())) {
        std::string decoded = base::utf8::decode_lossy(capture.view());
        if (!capture.assign(decoded)) truncated = true;
        reader.abandon();
      }
      capture.set_known_ascii(ascii);
      warm_mapped = capture.mapped();
      warm_bytes = truncated ? 0 : capture.size();
      progress.captured = CapturedOutput{std::move(capture), truncated};
    }
    progress.ended = true;
    progress.cv.notify_all();
  }
  // The capture goes on with the run's result and keeps its memory as long as its holder does:
  // the next one finds as many pages in place, asked for while nothing waits on them.
  if (warm_bytes) warm_capture_pool(warm_mapped, warm_bytes);
}

// What a failed pump does with the rest of the output: reads and drops it
// until its end or the stop, so that no writer of the run waits for ever on
// a full pipe. Nothing here allocates.
void drop_output(int fd, const base::AbortToken& stop, PumpProgress& progress) noexcept {
  int stop_fd = stop.notify_fd();
  char buffer[4096];
  while (stop.fired() == base::AbortReason::None) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (stop_fd >= 0 && (fds[1].revents & POLLIN))) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    {
      std::lock_guard lock(progress.mutex);
      ++progress.activity;
    }
    progress.cv.notify_all();
  }
}

}  // namespace

void pump_command_output(PumpRequest request, PumpProgress& progress) {
  if (base::guarded([&] { pump_to_end(request, progress); }, progress.failure)) return;
  if (request.read_fd >= 0) {
    drop_output(request.read_fd, request.stop, progress);
    ::close(request.read_fd);
  }
  std::lock_guard lock(progress.mutex);
  progress.captured.reset();
  progress.ended = true;
  progress.cv.notify_all();
}

}  // namespace vorn::shell
