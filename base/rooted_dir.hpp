#pragma once
// Files below a directory opened once: reads and atomic replacements that follow no symbolic
// link below it, so a link planted in the tree after it was listed never redirects a read or a
// write to a file outside it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace vorn::base {

// Replaced: the new content is in place. Changed: the file no longer holds what was read.
// Vanished: nothing is at the name any more. NotWritable: its mode (or access check) says the
// caller may not write it. Nothing was written for the last three.
enum class ReplaceOutcome : uint8_t { Replaced, Changed, Vanished, NotWritable };

class RootedDir {
 public:
  // Failure: the os_error_text of opening `path` as a directory.
  static Result<RootedDir> open(const std::string& path);
  RootedDir(RootedDir&& other) noexcept : fd_(other.fd_), swept_(std::move(other.swept_)) { other.fd_ = -1; }
  RootedDir& operator=(RootedDir&& other) noexcept;
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;
  ~RootedDir();

  // The whole content of the regular file `rel` ("/"-separated, relative). Failures are
  // os_error_text texts; a file larger than `max_bytes` fails as EFBIG, one that is not a
  // regular file as EINVAL.
  Result<std::string> read_file(std::string_view rel, uint64_t max_bytes) const;

  // The size of `rel` as the directory entry says, without following a final link; 0 when
  // it cannot be told. Only a hint (for scheduling work): the file may change before it is read.
  uint64_t size_hint(std::string_view rel) const;
  // Up to `bytes` bytes from the start of the regular file `rel`; empty when it cannot be
  // read. A hint too: the file may change before it is read whole.
  std::string head_hint(std::string_view rel, size_t bytes) const;

  // Gives the regular file `rel` the content `content`: a new file is written beside it with
  // its permission bits, owner (where allowed) and extended attributes, flushed, and renamed over
  // it, so readers see the old or the new content and never a mix. A file with several hard
  // links is rewritten in place instead, so that every name keeps sharing the new content.
  // The check and the commit hold an exclusive flock on the present file, which every
  // replacement (in this process or another) takes, and the name is verified to still lead to
  // the locked inode; so `still_current` sees exactly what the rename replaces, and when it
  // refuses, nothing is written and the answer is Changed. The new file has no name until it
  // is complete where the file system allows; the first replacement in a directory removes the
  // temporary files that a writer killed there earlier left behind.
  Result<ReplaceOutcome> replace_file(std::string_view rel, std::string_view content,
                                      const std::function<bool(std::string_view)>& still_current) const;

 private:
  // The directories whose leftover temporary files were looked for, each once.
  struct Swept {
    std::mutex mutex;
    std::set<std::pair<dev_t, ino_t>> seen;
    void once(int dir_fd);
  };

  explicit RootedDir(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::unique_ptr<Swept> swept_;
};

// A file named by a caller (a snapshot, a settings file): opened without
// blocking, so that a FIFO cannot stall the open, and read whole only when it
// is a regular file of at most `max_bytes`. Failures name the path:
// "<path>: not a regular file", "<path>: larger than N bytes", or the
// os_error_text of opening or reading it; `error_number`, when given,
// receives that errno (EINVAL for a file that is not regular, EFBIG for one
// too large).
Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes, int* error_number = nullptr);

}  // namespace vorn::base
