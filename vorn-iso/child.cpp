/*
 * Runs a child process to its end, feeding its input and collecting its output on the calling
 * thread. run_child resolves the program through find_on_path, makes the pipes and spawns, then
 * polls until its pipe ends are closed, the timeout passes or the token fires; only then is the
 * child reaped and its status turned into the result. Failures up to the spawn carry the Spawn
 * stage and later ones the Wait stage, while a timeout, an abort or a failed input write is
 * reported inside the output.
 */
#include "vorn-iso/child.hpp"

#include <sys/stat.h>

#include "base/child.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

extern char** environ;

namespace vorn::iso {
namespace {

// Owns both ends, with -1 marking a closed one, so each early return releases what was opened. It
// must not be copied, as both copies would close the same descriptors.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { close_both(); }
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_both() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
};

// Resetting to -1 takes the descriptor out of the poll loop and keeps the Pipe destructor from
// closing a number that may since have been reused.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool scrubbed(const char* entry) {
  // The "=" makes the whole name match: "GIT_DIR=/x" is dropped, "GIT_DIRECTORY=/x" is kept.
  static const char* const kNames[] = {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_COMMON_DIR=",
                                       "GIT_OBJECT_DIRECTORY="};
  for (const char* n : kNames)
    if (strncmp(entry, n, strlen(n)) == 0) return true;
  return false;
}

// Writes to a pipe whose reader may be gone without dying of SIGPIPE: the
// signal is blocked for this thread and a pending one consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Noted before the write, so that a SIGPIPE already pending for other reasons is left in place.
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    // The zero timeout takes the signal this write raised without waiting. Left pending, it would
    // be delivered as soon as the old mask returns.
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

static ChildFailure failure(ChildStage stage, int error) {
  ChildFailure f;
  f.stage = stage;
  f.error = error;
  return f;
}

std::string ChildFailure::text() const { return detail.empty() ? base::os_error_text(error) : detail; }

// The program's path on PATH, as execvp would find it; ENOENT when absent.
int find_on_path(const std::string& program, std::string& found) {
  if (program.find('/') != std::string::npos) {
    found = program;
    return access(program.c_str(), X_OK) == 0 ? 0 : errno;
  }
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  // Becomes EACCES once a regular file without execute permission is met, so that is reported
  // instead of ENOENT if no later directory has a usable one.
  int last = ENOENT;
  size_t i = 0;
  for (;;) {
    size_t j = dirs.find(':', i);
    std::string dir = dirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // An empty entry means the current directory: "/bin::/usr/bin" tries "/bin", "." and
    // "/usr/bin".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        return 0;
      }
      last = EACCES;
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return last;
}

base::Result<ChildOutput, ChildFailure> run_child(const ChildSpec& spec) {
  using Clock = std::chrono::steady_clock;
  if (spec.argv.empty()) return base::err(failure(ChildStage::Spawn, EINVAL));
  for (auto& a : spec.argv)
    if (a.find('\0') != std::string::npos) return base::err(failure(ChildStage::Spawn, EINVAL));
  std::string program;
  if (int rc = find_on_path(spec.argv[0], program)) return base::err(failure(ChildStage::Spawn, rc));

  Pipe in, out, errp;
  if (spec.input && !in.open()) return base::err(failure(ChildStage::Spawn, errno));
  if (spec.capture_stdout && !out.open()) return base::err(failure(ChildStage::Spawn, errno));
  if (!errp.open()) return base::err(failure(ChildStage::Spawn, errno));
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::err(failure(ChildStage::Spawn, errno));

  base::SpawnOptions options;
  options.program = program;
  options.args = spec.argv;
  options.setsid = true;
  options.fds = {{0, spec.input ? in.r : null_fd}, {1, spec.capture_stdout ? out.w : null_fd}, {2, errp.w}};
  if (spec.scrub_git_env) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
      if (!scrubbed(*e)) env.emplace_back(*e);
    options.env = std::move(env);
  }
  auto spawned = base::spawn(options);
  close(null_fd);
  if (!spawned) return base::err(ChildFailure{ChildStage::Spawn, EAGAIN, spawned.error().message});
  base::Child child = std::move(spawned).value();
  // The parent must drop its copies of the child's ends: while it held a write end itself, reading
  // the output would never reach end of file.
  close_fd(in.r);
  close_fd(out.w);
  close_fd(errp.w);

  ChildOutput result;
  const std::string* input = spec.input ? &*spec.input : nullptr;
  size_t written = 0;
  // Closed at once so the child sees end of file; in the loop a write of zero bytes would be taken
  // for a broken pipe.
  if (input && input->empty()) close_fd(in.w);
  // A blocking write of a large input could wait on a child that is itself stuck on a full output
  // pipe nobody reads.
  if (in.w >= 0) fcntl(in.w, F_SETFL, fcntl(in.w, F_GETFL) | O_NONBLOCK);

  auto deadline = spec.timeout_ms >= 0 ? Clock::now() + std::chrono::milliseconds(spec.timeout_ms)
                                       : Clock::time_point::max();
  char buf[65536];
  int io_error = 0;
  // Ends when all the pipes are closed, not when the child exits, so a helper that inherited an
  // output end keeps it going.
  while (out.r >= 0 || errp.r >= 0 || in.w >= 0) {
    if (spec.abort.fired() != base::AbortReason::None) {
      result.aborted = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.w >= 0) idx_in = n, fds[n++] = {in.w, POLLOUT, 0};
    if (out.r >= 0) idx_out = n, fds[n++] = {out.r, POLLIN, 0};
    if (errp.r >= 0) idx_err = n, fds[n++] = {errp.r, POLLIN, 0};
    if (spec.abort.notify_fd() >= 0) fds[n++] = {spec.abort.notify_fd(), POLLIN, 0};
    int wait_ms = -1;
    if (spec.timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    // The token's deadline wakes the loop too; its check comes first above.
    if (spec.abort.deadline()) {
      int abort_ms = spec.abort.poll_timeout_ms(std::numeric_limits<int>::max());
      // The sooner limit wins: 500 and 200 give 200. A negative wait means no limit and must not
      // enter the minimum.
      wait_ms = wait_ms < 0 ? abort_ms : std::min(wait_ms, abort_ms);
    }
    int pr = poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      io_error = errno;
      break;
    }
    if (pr == 0) {
      // Woken for the token (checked above), or a little early.
      if (spec.timeout_ms < 0 || Clock::now() < deadline) continue;
      result.timed_out = true;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write_no_sigpipe(in.w, input->data() + written, input->size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input->size()) close_fd(in.w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // Not fatal to the run: a child may stop reading early, and its output and status are
        // still collected.
        result.write_error = errno;
        close_fd(in.w);
      } else if (w == 0) {
        result.write_error = EPIPE;
        close_fd(in.w);
      }
    }
    struct Stream {
      int idx;
      int* fd;
      std::string* sink;
    };
    for (Stream st : {Stream{idx_out, &out.r, &result.out}, Stream{idx_err, &errp.r, &result.err}}) {
      // Any event counts, hang-up included, as the read then returns 0 and closes the stream.
      if (st.idx < 0 || !fds[st.idx].revents) continue;
      ssize_t r = read(*st.fd, buf, sizeof buf);
      if (r > 0)
        st.sink->append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        close_fd(*st.fd);
    }
  }
  close_fd(in.w);
  close_fd(out.r);
  close_fd(errp.r);

  base::Result<base::ExitStatus> status = base::ExitStatus{};
  if (result.timed_out || result.aborted || io_error) {
    // The child leads its own session: its helpers are killed with it.
    status = child.kill_and_reap();
  } else {
    auto waited = child.wait();
    if (waited) status = waited->status;
    else status = base::err(waited.error());
  }
  if (!status) return base::err(ChildFailure{ChildStage::Wait, EIO, status.error().message});
  if (io_error) return base::err(failure(ChildStage::Wait, io_error));
  result.signaled = !status->exited();
  // Signal 9 gives 9 and a plain exit with 3 gives 3; `signaled` tells the two apart.
  result.code = status->signal ? status->signal : status->code;
  return result;
}

}  // namespace vorn::iso
