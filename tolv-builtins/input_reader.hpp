#pragma once
// The input side of read and mapfile: bytes taken from a descriptor without
// consuming more than the caller uses. A pipe, terminal or socket is read
// one byte per call, so `{ read a; cat; } <pipe` leaves the rest to cat; a
// regular file is read in blocks and the unused rest is given back by
// seeking. Every wait also watches the command's cancellation token.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tolv-core/builtin_api.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv::builtins {

class UnitReader {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Got { Byte, End, TimedOut };

  // `to_the_end`: the caller reads until the input ends, so a pipe may be
  // read in blocks too.
  UnitReader(OpenFile& input, const ExecutionParameters& params, std::optional<Clock::time_point> deadline,
             bool to_the_end = false);
  // Reads the descriptor directly (one the caller keeps open throughout).
  UnitReader(int fd, const ExecutionParameters& params, std::optional<Clock::time_point> deadline,
             bool to_the_end = false);
  ~UnitReader();
  UnitReader(const UnitReader&) = delete;
  UnitReader& operator=(const UnitReader&) = delete;

  // The next byte, the end of the input, or the deadline passed. Fails with
  // Interrupted when the command is cancelled, IoError when reading fails.
  Result<Got> next(unsigned char& byte);
  // The bytes already read and not yet taken, and taking the first `n` of
  // them, for a caller that scans a run at once.
  std::string_view buffered() const { return std::string_view(buffer_).substr(pos_); }
  void consume(size_t n) { pos_ += n; }

 private:
  Status wait_readable();
  Result<Got> fill();

  OpenFile* stream_ = nullptr;  // read through when it has no descriptor
  const ExecutionParameters& params_;
  std::optional<Clock::time_point> deadline_;
  int fd_ = -1;
  bool seekable_ = false;
  bool to_the_end_ = false;
  bool timed_out_ = false;
  size_t ready_ = 0;  // bytes a pipe or terminal holds that need no wait
  std::string buffer_;
  size_t pos_ = 0;
  size_t block_ = 0;  // the next block of a regular file; grows while a unit goes on
};

// The open file behind descriptor `n` of a builtin, without the copy that
// ExecutionContext::fd makes; nullptr when it is closed or absent.
const OpenFile* peek_open_file(const ExecutionContext& ctx, uint32_t n);

// Whether input is waiting on `file` now (read -t 0): a regular file always,
// anything else when a zero-wait poll reports input, an error or a hang-up.
bool input_waiting(const OpenFile& file);

}  // namespace tolv::builtins
