#pragma once
// The input side of read and mapfile: bytes taken from a descriptor without
// consuming more than the caller uses. A pipe, terminal or socket is read
// one byte per call, so `{ read a; cat; } <pipe` leaves the rest to cat; a
// regular file is read in blocks and the unused rest is given back by
// seeking. Every wait also watches the command's cancellation token.
#include <chrono>
#include <optional>
#include <string>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv::builtins {

// The most read keeps of one unit and mapfile of one input: past it they
// fail with TooMuchData rather than grow without end (`read < /dev/zero`
// never ends a line).
inline constexpr size_t kMaxInputBytes = size_t{1} << 30;

class UnitReader {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Got { Byte, End, TimedOut };

  // `to_the_end`: the caller reads until the input ends, so a pipe may be
  // read in blocks too.
  UnitReader(OpenFile& input, const ExecutionParameters& params, std::optional<Clock::time_point> deadline,
             bool to_the_end = false);
  ~UnitReader();
  UnitReader(const UnitReader&) = delete;
  UnitReader& operator=(const UnitReader&) = delete;

  // The next byte, the end of the input, or the deadline passed. Fails with
  // Interrupted when the command is cancelled, IoError when reading fails.
  Result<Got> next(unsigned char& byte);

 private:
  Status wait_readable();
  Result<Got> fill();

  OpenFile& input_;
  const ExecutionParameters& params_;
  std::optional<Clock::time_point> deadline_;
  int fd_ = -1;
  bool seekable_ = false;
  bool to_the_end_ = false;
  bool timed_out_ = false;
  size_t ready_ = 0;  // bytes a pipe or terminal holds that need no wait
  std::string buffer_;
  size_t pos_ = 0;
};

// Whether input is waiting on `file` now (read -t 0): a regular file always,
// anything else when a zero-wait poll reports input, an error or a hang-up.
bool input_waiting(const OpenFile& file);

}  // namespace tolv::builtins
