#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "vorn-shell/pump.hpp"
#include "vorn-shell/minimizer/minimize.hpp"

namespace vorn::shell {
namespace {

// A pump over a pipe whose writes the test paces: each write is read on its
// own before the next one is made.
class PumpFixture {
 public:
  explicit PumpFixture(bool capture = false, uint32_t limit = 0, size_t max_in_flight = 8) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_fd_ = fds[1];
    chunks_ = std::make_shared<ChunkStream>(
        [this](std::string batch, ChunkStream::Ticket ticket) {
          std::lock_guard lock(mutex_);
          texts_.push_back(std::move(batch));
          if (hold_) held_.push_back(std::move(ticket));
        },
        max_in_flight);
    stop_.ensure_state();
    PumpRequest request{fds[0], chunks_, limit, capture, stop_, nullptr};
    done_ = std::async(std::launch::async, [this, request]() mutable { pump_command_output(request, progress_); });
  }
  ~PumpFixture() {
    close_writer();
    stop_.state()->abort(base::AbortReason::Signal);
    release_held();
    done_.wait();
  }

  // Writes `bytes` and waits until the pump has read them.
  void write_read(std::string_view bytes) {
    uint64_t before;
    {
      std::lock_guard lock(progress_.mutex);
      before = progress_.activity;
    }
    ASSERT_EQ(::write(write_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::unique_lock lock(progress_.mutex);
    progress_.cv.wait(lock, [&] { return progress_.activity > before; });
  }
  void close_writer() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  void finish() {
    close_writer();
    done_.wait();
  }
  // Writes until the pipe refuses more for a while (or 64 MiB went in);
  // returns how much went in.
  size_t fill_until_refused() {
    EXPECT_EQ(::fcntl(write_fd_, F_SETFL, O_NONBLOCK), 0);
    std::string block(65536, 'y');
    size_t written = 0;
    for (int spins = 0; spins < 100000; ++spins) {
      ssize_t n = ::write(write_fd_, block.data(), block.size());
      if (n > 0) {
        written += static_cast<size_t>(n);
        spins = 0;
        continue;
      }
      if (errno != EAGAIN) {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        break;
      }
      if (written > (size_t{64} << 20)) break;
      std::this_thread::yield();
    }
    return written;
  }
  // Ends the pump as the end of its command does.
  void stop() {
    stop_.state()->abort(base::AbortReason::Signal);
    done_.wait();
  }
  void hold_tickets() { hold_ = true; }
  void release_held() {
    std::vector<ChunkStream::Ticket> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      hold_ = false;
    }
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::string all_text() {
    std::string s;
    for (const auto& t : texts()) s += t;
    return s;
  }
  PumpProgress& progress() { return progress_; }
  int write_fd() const { return write_fd_; }

 private:
  int write_fd_ = -1;
  std::shared_ptr<ChunkStream> chunks_;
  base::AbortToken stop_;
  PumpProgress progress_;
  std::future<void> done_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<ChunkStream::Ticket> held_;
  bool hold_ = false;
};

TEST(OutputPump, JoinsACharacterSplitAcrossReads) {
  PumpFixture pump;
  pump.write_read("a\xF0\x9F");
  pump.write_read("\x98\x80z");
  pump.finish();
  EXPECT_EQ(pump.texts(), (std::vector<std::string>{"a", "\xF0\x9F\x98\x80z"}));
}

TEST(OutputPump, ReplacesInvalidBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ab\xFF" "cd", "ab\uFFFDcd"},
      {"x\xC3", "x\uFFFD"},            // cut off at the end
      {"\xF0\x9F\x98", "\uFFFD"},      // one replacement for the whole cut-off sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is three invalid bytes
  };
  for (const auto& c : cases) {
    PumpFixture pump;
    pump.write_read(c.bytes);
    pump.finish();
    EXPECT_EQ(pump.all_text(), c.text);
  }
}

TEST(OutputPump, CaptureStopsAtTheFirstChunkThatDoesNotFit) {
  {
    PumpFixture pump(true, 6);
    pump.write_read("abc");
    pump.write_read("def");  // exactly the limit
    pump.finish();
    ASSERT_TRUE(pump.progress().captured);
    EXPECT_EQ(pump.progress().captured->text.view(), "abcdef");
    EXPECT_FALSE(pump.progress().captured->truncated);
  }
  {
    PumpFixture pump(true, 6);
    pump.write_read("abcd");
    pump.write_read("efg");  // does not fit: nothing of it is kept
    pump.write_read("h");    // nor of anything later
    pump.finish();
    EXPECT_EQ(pump.progress().captured->text.view(), "abcd");
    EXPECT_TRUE(pump.progress().captured->truncated);
    EXPECT_EQ(pump.all_text(), "abcdefgh");  // streaming goes on
  }
  {
    PumpFixture pump;  // stream only: no capture at all
    pump.write_read("abc");
    pump.finish();
    EXPECT_FALSE(pump.progress().captured);
  }
}

TEST(OutputPump, StopsReadingWhileTheReceiverIsBehind) {
  PumpFixture pump(false, 0, 2);
  pump.hold_tickets();
  // Fill the pipe until it refuses more: the pump must have stopped reading.
  size_t written = pump.fill_until_refused();
  // The pump holds at most the two batches out plus one batch of its own
  // and a read; the rest waits in the pipe.
  EXPECT_LT(written, size_t{4} << 20);
  pump.release_held();
  pump.finish();
  EXPECT_EQ(pump.all_text().size(), written);
}

// The command ends while the receiver is still behind: the pump, waiting for
// room, is stopped. What the command wrote is still the run's: the rest of
// the pipe is read and handed over, room or not.
TEST(OutputPump, StoppedWhileTheReceiverIsBehindLosesNothing) {
  PumpFixture pump(false, 0, 2);
  pump.hold_tickets();
  size_t written = pump.fill_until_refused();
  pump.close_writer();
  pump.stop();
  EXPECT_EQ(pump.all_text().size(), written);
}

// A stopped pump reads what is already in the pipe (the pump may start late,
// after the command is over and its stop has fired), but it does not wait
// for more, since a program left behind may hold the pipe open for ever.
TEST(OutputPump, AfterItsStopReadsWhatIsAlreadyInThePipe) {
  for (bool writer_open : {false, true}) {
    SCOPED_TRACE(writer_open ? "writer still open" : "writer closed");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string written = "x\ny";
    ASSERT_EQ(::write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    if (!writer_open) ::close(fds[1]);
    std::string text;
    auto chunks = std::make_shared<ChunkStream>([&](std::string batch, ChunkStream::Ticket) { text += batch; });
    base::AbortToken stop;
    stop.ensure_state();
    stop.state()->abort(base::AbortReason::Signal);
    PumpProgress progress;
    pump_command_output(PumpRequest{fds[0], chunks, 1024, true, stop, nullptr}, progress);
    if (writer_open) ::close(fds[1]);
    EXPECT_EQ(text, written);
    ASSERT_TRUE(progress.captured);
    EXPECT_EQ(progress.captured->text.view(), written);
    EXPECT_TRUE(progress.ended);
  }
}

// A writer that never stops is cut off after a bounded amount.
TEST(OutputPump, AfterItsStopLeavesAnEndlessWriterBehind) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);  // the end comes as EPIPE
    std::string block(4096, 'z');
    while (!done) {
      if (::write(fds[1], block.data(), block.size()) < 0) break;
    }
  });
  size_t got = 0;
  auto chunks = std::make_shared<ChunkStream>([&](std::string batch, ChunkStream::Ticket) { got += batch.size(); });
  base::AbortToken stop;
  stop.ensure_state();
  stop.state()->abort(base::AbortReason::Signal);
  PumpProgress progress;
  pump_command_output(PumpRequest{fds[0], chunks, 0, false, stop, nullptr}, progress);
  done = true;
  writer.join();  // the read end is closed: the writer's next write fails
  ::close(fds[1]);
  EXPECT_TRUE(progress.ended);
  EXPECT_LE(got, kStopDrainLimit + kReadSize);
}

// A listing large enough to be read on a thread of its own behind the pump, written in uneven
// pieces: the summary made from the lines read as they came is the one made from the whole
// capture, and a capture that had to be rewritten (invalid bytes) or was cut at its limit
// leaves that reading unused.
TEST(OutputPump, ListingLinesReadBehindThePumpMakeTheWholeOutputsSummary) {
  std::string ls;
  for (int i = 0; ls.size() < (size_t{1} << 20); ++i) {
    ls += std::string(i % 5 ? "-rw-r--r--" : "drwxr-xr-x") + " 1 me staff " + std::to_string(i * 7919 % 99999) +
          " Jan 3 10:0" + std::to_string(i % 10) + " f" + std::to_string(i) + (i % 3 ? ".js" : ".ts") + "\n";
  }
  struct Case {
    const char* title;
    std::string output;
    uint32_t limit;
    bool read_as_it_came;
  } cases[] = {
      {"plain", ls, 64u << 20, true},
      {"invalid byte late", ls + "-rw-r--r-- 1 me staff 5 Jan 3 10:00 z\xff.txt\n", 64u << 20, false},
      {"cut at the limit", ls, 512u << 10, false},
  };
  minimizer::MinimizerState state;
  state.enabled = true;
  struct Pumped {
    std::shared_ptr<minimizer::OutputLines> lines;
    std::unique_ptr<PumpProgress> progress = std::make_unique<PumpProgress>();
  };
  auto pump_through = [&](const std::string& output, uint32_t limit) {
    Pumped p;
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    p.lines = minimizer::OutputLines::open("ls -la", state);
    EXPECT_TRUE(p.lines);
    base::AbortToken stop;
    stop.ensure_state();
    std::thread pump([&] { pump_command_output(PumpRequest{fds[0], nullptr, limit, true, stop, p.lines}, *p.progress); });
    for (size_t at = 0, piece = 1; at < output.size(); at += piece, piece = piece * 7 % 100003 + 1) {
      size_t n = std::min(piece, output.size() - at);
      EXPECT_EQ(::write(fds[1], output.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
    pump.join();
    return p;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Pumped first = pump_through(c.output, c.limit);
    ASSERT_TRUE(first.progress->captured);
    EXPECT_EQ(first.progress->captured->truncated, c.limit < c.output.size());
    if (first.progress->captured->truncated) continue;
    std::string_view text = first.progress->captured->text.view();
    auto whole = minimizer::minimize_kept("ls -la", text, 0, state);
    auto read = minimizer::minimize_kept("ls -la", text, 0, state, nullptr, first.lines.get());
    EXPECT_TRUE(whole.changed);
    EXPECT_EQ(read.text, whole.text);
    EXPECT_EQ(read.filter, whole.filter);
    Pumped second = pump_through(c.output, c.limit);
    EXPECT_EQ(second.lines->finish(second.progress->captured->text.view()) != nullptr, c.read_as_it_came);
  }
}

}  // namespace
}  // namespace vorn::shell
