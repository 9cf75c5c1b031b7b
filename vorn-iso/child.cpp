#include "vorn-iso/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vorn::iso {
namespace {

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

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool scrubbed(const char* entry) {
  static const char* const kNames[] = {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_COMMON_DIR=",
                                       "GIT_OBJECT_DIRECTORY="};
  for (const char* n : kNames)
    if (strncmp(entry, n, strlen(n)) == 0) return true;
  return false;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void kill_child(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
#endif
  // The child leads its own session: its helpers go too. It is not reaped yet,
  // so its pid (and group id) cannot have been reused.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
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
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

base::Result<ChildOutput, ChildFailure> run_child(const ChildSpec& spec) {
  using Clock = std::chrono::steady_clock;
  if (spec.argv.empty()) return base::err(ChildFailure{ChildStage::Spawn, EINVAL});
  for (auto& a : spec.argv)
    if (a.find('\0') != std::string::npos) return base::err(ChildFailure{ChildStage::Spawn, EINVAL});

  Pipe in, out, errp;
  if (spec.input && !in.open()) return base::err(ChildFailure{ChildStage::Spawn, errno});
  if (spec.capture_stdout && !out.open())
    return base::err(ChildFailure{ChildStage::Spawn, errno});
  if (!errp.open()) return base::err(ChildFailure{ChildStage::Spawn, errno});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input)
    posix_spawn_file_actions_adddup2(&actions, in.r, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errp.w, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!spec.scrub_git_env || !scrubbed(*e)) envp.push_back(*e);
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::err(ChildFailure{ChildStage::Spawn, rc});
  close_fd(in.r);
  close_fd(out.w);
  close_fd(errp.w);

  int pidfd = open_pidfd(pid);
  ChildOutput result;
  const std::string* input = spec.input ? &*spec.input : nullptr;
  size_t written = 0;
  if (input && input->empty()) close_fd(in.w);
  if (in.w >= 0) fcntl(in.w, F_SETFL, fcntl(in.w, F_GETFL) | O_NONBLOCK);

  auto deadline = spec.timeout_ms >= 0 ? Clock::now() + std::chrono::milliseconds(spec.timeout_ms)
                                       : Clock::time_point::max();
  char buf[65536];
  int wait_error = 0;
  while (out.r >= 0 || errp.r >= 0 || in.w >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.w >= 0) idx_in = n, fds[n++] = {in.w, POLLOUT, 0};
    if (out.r >= 0) idx_out = n, fds[n++] = {out.r, POLLIN, 0};
    if (errp.r >= 0) idx_err = n, fds[n++] = {errp.r, POLLIN, 0};
    int wait_ms = -1;
    if (spec.timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    int pr = poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      wait_error = errno;
      break;
    }
    if (pr == 0) {
      result.timed_out = true;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write_no_sigpipe(in.w, input->data() + written, input->size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input->size()) close_fd(in.w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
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
      int idx = st.idx;
      int* fd = st.fd;
      std::string* sink = st.sink;
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t r = read(*fd, buf, sizeof buf);
      if (r > 0)
        sink->append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        close_fd(*fd);
    }
  }
  close_fd(in.w);
  close_fd(out.r);
  close_fd(errp.r);
  if (result.timed_out || wait_error) kill_child(pid, pidfd);

  int status = 0;
  for (;;) {
    siginfo_t info{};
    int wr;
    if (pidfd >= 0) {
      wr = waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pidfd), &info, WEXITED);
      if (wr == 0) {
        if (info.si_code == CLD_EXITED) {
          result.code = info.si_status;
        } else {
          result.signaled = true;
          result.code = info.si_status;
        }
        break;
      }
    } else {
      wr = waitpid(pid, &status, 0);
      if (wr == pid) {
        if (WIFEXITED(status)) {
          result.code = WEXITSTATUS(status);
        } else {
          result.signaled = true;
          result.code = WTERMSIG(status);
        }
        break;
      }
    }
    if (errno == EINTR) continue;
    wait_error = errno;
    break;
  }
  if (pidfd >= 0) close(pidfd);
  if (wait_error) return base::err(ChildFailure{ChildStage::Wait, wait_error});
  return result;
}

}  // namespace vorn::iso
