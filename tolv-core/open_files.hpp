#pragma once
// The interpreter's open descriptors, the per-execution overlay of them, and
// opening paths (with the /dev/fd/N form) relative to the shell's directory.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "tolv-core/error.hpp"

namespace vorn::base::platform {
class ProcessContainer;
}

namespace tolv {

using vorn::base::UniqueFd;

// Duplicates with F_DUPFD_CLOEXEC at the lowest free number not below 3.
Result<UniqueFd> dup_cloexec(int fd);

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> read(char* buf, size_t len) = 0;
  virtual Result<size_t> write(const char* buf, size_t len) = 0;
  virtual Status flush() = 0;
  virtual std::unique_ptr<Stream> clone_stream() const = 0;
  virtual Result<UniqueFd> into_native_fd() = 0;
  virtual Result<int> as_native_fd() const = 0;
};

class OpenFile {
 public:
  enum class Kind : uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, File = 3, PipeReader = 4, PipeWriter = 5, Stream = 6 };

  static OpenFile stdin_() { return OpenFile(Kind::Stdin); }
  static OpenFile stdout_() { return OpenFile(Kind::Stdout); }
  static OpenFile stderr_() { return OpenFile(Kind::Stderr); }
  static OpenFile file(UniqueFd fd) { return OpenFile(Kind::File, std::move(fd)); }
  static OpenFile pipe_reader(UniqueFd fd) { return OpenFile(Kind::PipeReader, std::move(fd)); }
  static OpenFile pipe_writer(UniqueFd fd) { return OpenFile(Kind::PipeWriter, std::move(fd)); }
  static OpenFile stream(std::unique_ptr<Stream> s);
  // Stands in for a descriptor that is not available: every operation fails
  // with `message`. A plain value rather than a stream object, because it is
  // made exactly when descriptors have run out.
  static OpenFile failing(std::string message);

  OpenFile(OpenFile&&) noexcept = default;
  OpenFile& operator=(OpenFile&&) noexcept = default;

  Kind kind() const { return kind_; }
  bool is_terminal() const;
  Result<OpenFile> try_clone() const;
  // try_clone, with a failing stream in place of an error.
  OpenFile clone() const;
  // The descriptor for a child's standard stream (ownership moves to the caller).
  Result<UniqueFd> into_stdio() &&;
  // The descriptor to read, write or poll, without taking ownership (-1 for streams).
  int native_fd() const;
  // Kept from the programs the shell starts (a coprocess's ends). A
  // duplicate made by a redirection starts unmarked; a copy of the whole
  // table for a subshell keeps the mark.
  bool close_on_exec() const { return close_on_exec_; }
  void set_close_on_exec(bool on) { close_on_exec_ = on; }
  // For the pipe between two pipeline members: the bytes the shell has
  // written into it, shared by every duplicate. A write that finds the
  // reader gone while the total stays within one atomic pipe write counts
  // as written, as it would have reached the pipe before a reader that
  // never reads had left; past that the write fails with EPIPE.
  void share_pipe_total(std::shared_ptr<std::atomic<size_t>> total) { pipe_total_ = std::move(total); }

  Result<size_t> read(char* buf, size_t len);
  Result<size_t> write(const char* buf, size_t len);
  Status write_all(std::string_view data);
  Status flush();

 private:
  explicit OpenFile(Kind k) : kind_(k) {}
  OpenFile(Kind k, UniqueFd fd) : kind_(k), fd_(std::move(fd)) {}
  Kind kind_;
  UniqueFd fd_;
  std::unique_ptr<Stream> stream_;  // null for a failing stand-in
  std::string failure_;             // what a failing stand-in reports
  bool close_on_exec_ = false;
  std::shared_ptr<std::atomic<size_t>> pipe_total_;
};

class OpenFiles {
 public:
  static constexpr uint32_t kFirstFree = 3;
  static constexpr uint32_t kLastFree = 1024;

  OpenFiles() = default;
  OpenFiles(OpenFiles&&) noexcept = default;
  OpenFiles& operator=(OpenFiles&&) noexcept = default;
  // Copies duplicate every open entry; closed marks stay closed marks.
  OpenFiles(const OpenFiles& o) { *this = o; }
  OpenFiles& operator=(const OpenFiles& o);

  static OpenFiles standard();  // 0 Stdin, 1 Stdout, 2 Stderr

  // nullptr when absent or marked closed.
  const OpenFile* get(uint32_t fd) const;
  // Whether there is an entry, open or closed.
  bool has_entry(uint32_t fd) const { return files_.count(fd) > 0; }
  void set(uint32_t fd, std::optional<OpenFile> file);
  Result<uint32_t> add(OpenFile file);
  void extend(std::vector<std::pair<uint32_t, OpenFile>> files);
  void apply_overlay(std::vector<std::pair<uint32_t, std::optional<OpenFile>>> list);
  // Descriptor mappings for a child: {parent descriptor, child number}, 0-2 left out.
  Result<std::vector<std::pair<UniqueFd, int>>> child_fd_mappings() &&;
  const std::unordered_map<uint32_t, std::optional<OpenFile>>& entries() const { return files_; }

 private:
  std::unordered_map<uint32_t, std::optional<OpenFile>> files_;
};

// Asked before an external program starts for texts written around its output.
struct CommandMarkers {
  std::string start;
  std::string end;
};
class SpawnHook {
 public:
  virtual ~SpawnHook() = default;
  virtual std::optional<CommandMarkers> markers(const std::vector<std::string>& argv) = 0;
};

// Told of every program an execution starts (on the starting thread, before
// the program can be waited for), so that an embedder can later end exactly
// the processes of one run.
class SpawnWatch {
 public:
  virtual ~SpawnWatch() = default;
  virtual void started(pid_t pid) = 0;
  // The container every program of the execution starts in, if any (see
  // vorn::base::SpawnOptions::container).
  virtual std::shared_ptr<vorn::base::platform::ProcessContainer> container() { return nullptr; }
};

struct ExecutionParameters {
  std::shared_ptr<SpawnHook> spawn_hook;
  std::shared_ptr<SpawnWatch> spawn_watch;
  OpenFiles open_files;  // this execution's overlay
  std::optional<vorn::base::AbortToken> cancel_token;
  bool same_process_group = true;
  bool spawn_hook_disabled = false;
  bool errexit_suppressed = false;
  // The next pipeline is a background job's lone pipeline: its own status is not checked
  // (no errexit, no ERR trap), while the commands inside it are.
  bool own_status_unchecked = false;
  // Background jobs started under these parameters keep standard input
  // instead of reading /dev/null (see execute_command's compound case).
  bool background_keeps_stdin = false;
  // Standard input is the pipe from the previous pipeline member.
  bool stdin_from_pipe = false;
  // Set while the shell itself opens the redirections of a program it is
  // starting in the background: opening a FIFO would wait for its other
  // end, which only the job may do, so such an open is refused and
  // `blocking_open_refused` set (the job then opens its redirections itself).
  bool refuse_blocking_opens = false;
  bool blocking_open_refused = false;
  // Descriptors the running simple command's own redirections set (what
  // `exec` without a command keeps).
  std::vector<uint32_t> redirected_fds;
  // Set on the copy a simple command with redirections runs with: the
  // parameters of the list it belongs to. A descriptor that a redirection
  // around that list set is changed by `exec` there, for the rest of the
  // list only, as the list's redirections are undone when it ends.
  // Only the copy it was set on may use it (`enclosing_for_this`): a copy
  // handed to a job or another thread may outlive the list.
  ExecutionParameters* enclosing = nullptr;
  const ExecutionParameters* enclosing_set_on = nullptr;
  ExecutionParameters* enclosing_for_this() const { return enclosing_set_on == this ? enclosing : nullptr; }
  // Set by `time` around a lone ( ) with redirections of its own: the
  // report goes where that command's standard error went, kept here as
  // its redirections are opened.
  std::optional<OpenFile>* time_report_to = nullptr;

  // The overlay first, then the shell's own table; the caller owns the copy.
  std::optional<OpenFile> fd(const OpenFiles& shell_files, uint32_t n) const;
  OpenFile stdin_(const OpenFiles& shell_files) const;
  OpenFile stdout_(const OpenFiles& shell_files) const;
  OpenFile stderr_(const OpenFiles& shell_files) const;
  std::optional<OpenFile> try_stderr(const OpenFiles& shell_files) const { return fd(shell_files, 2); }
  bool cancelled() const { return cancel_token && cancel_token->fired() != vorn::base::AbortReason::None; }
};

struct OpenOptions {
  int custom_flags = 0;
  unsigned mode = 0666;
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
};

using vorn::base::absolute_path;

// For interpreters that run inside another program's process (the engine's
// sessions), process-wide and off by default (the command-line runner is a
// shell of its own and owns its terminal):
// - a file that turns out to be that process's controlling terminal
//   (/dev/tty, or the terminal's own name) is refused as a program without a
//   terminal sees it, "No such device or address", so no redirection can
//   change the host's terminal modes;
// - programs that the shell waits for get SIGKILL when the thread that
//   started them ends, so that a host that dies (killed, crashed) leaves none
//   of them running. Background programs, which may outlive their command,
//   do not.
void set_hosted_mode(bool on);
bool hosted_mode();

// Opens a path for a redirection or for sourcing; /dev/fd/N (and
// /proc/self/fd/N, /dev/stdin, /dev/stdout, /dev/stderr) duplicates the
// descriptor N that this execution sees, or fails when it has none.
Result<OpenFile> open_file(const OpenOptions& options, std::string_view path, std::string_view working_dir,
                           const ExecutionParameters& params, const OpenFiles& shell_files);

// For a path naming one of this execution's descriptors (as open_file
// takes them): the path through which the process can look at that
// descriptor's file, or an empty string when the execution has no such
// descriptor. Nothing for any other path.
std::optional<std::string> own_descriptor_path(std::string_view full_path, const ExecutionParameters& params,
                                               const OpenFiles& shell_files);

// OpenFile::read that waits for input on a pipe, FIFO, terminal or socket
// with the run's cancellation token watched: Interrupted when it fires
// first, so that a cancelled run never stays blocked in a read.
Result<size_t> read_cancellable(OpenFile& file, char* buf, size_t len, const ExecutionParameters& params);

}  // namespace tolv
