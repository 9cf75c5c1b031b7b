#include "base/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/platform/process_handle.hpp"

extern char** environ;

namespace vorn::base {

namespace {

ExitStatus from_platform(const platform::ChildExit& e) { return ExitStatus{e.code, e.signal, e.core_dumped}; }

// Owns the resources of one posix_spawn call.
struct SpawnScratch {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  std::vector<int> temps;
  ~SpawnScratch() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    for (int fd : temps) ::close(fd);
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> spawn(const SpawnOptions& o) {
  auto failure = [&](const char* step, int e) {
    return fail("failed to start " + o.program + ": " + (step ? std::string(step) + ": " : std::string()) +
                std::strerror(e));
  };
  if (o.program.empty()) return fail("failed to start: no program given");

  SpawnScratch s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc) return failure("posix_spawnattr_init", rc);
  s.attr_ok = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc) return failure("posix_spawn_file_actions_init", rc);
  s.actions_ok = true;

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  if (o.setsid) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, *o.process_group);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  // Map through temporary close-on-exec copies above every target, so that
  // mappings that swap or overlap descriptors cannot clobber each other.
  int top = 2;
  for (const auto& m : o.fds) top = std::max(top, m.child_fd);
  for (const auto& m : o.fds) {
    if (m.child_fd < 0 || m.parent_fd < 0) return failure("descriptor mapping", EBADF);
    int temp = ::fcntl(m.parent_fd, F_DUPFD_CLOEXEC, top + 1);
    if (temp < 0) return failure("descriptor mapping", errno);
    s.temps.push_back(temp);
    rc = posix_spawn_file_actions_adddup2(&s.actions, temp, m.child_fd);
    if (rc) return failure("posix_spawn_file_actions_adddup2", rc);
  }
  if (o.close_other_fds) {
    for (int fd = 3; fd <= top; ++fd) {
      bool mapped = std::any_of(o.fds.begin(), o.fds.end(), [&](const FdMapping& m) { return m.child_fd == fd; });
      if (!mapped) posix_spawn_file_actions_addclose(&s.actions, fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&s.actions, top + 1);
  }
  if (o.cwd) {
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, o.cwd->c_str());
    if (rc) return failure("posix_spawn_file_actions_addchdir_np", rc);
  }

  std::vector<std::string> argv_store;
  const std::vector<std::string>* args = &o.args;
  if (o.args.empty()) {
    argv_store.push_back(o.program);
    args = &argv_store;
  }
  auto argv = c_strings(*args);
  std::vector<char*> envp;
  if (o.env) envp = c_strings(*o.env);
  char* const* env = o.env ? envp.data() : environ;

  pid_t pid = -1;
  rc = o.search_path ? posix_spawnp(&pid, o.program.c_str(), &s.actions, &s.attr, argv.data(), env)
                     : posix_spawn(&pid, o.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc) return failure(nullptr, rc);

  Child child;
  child.pid_ = pid;
  child.leads_group_ = o.setsid || (o.process_group && *o.process_group == 0);
  auto handle = platform::open_process_handle(pid);
  if (!handle.ok()) {
    // Without a handle the child cannot be waited for safely; do not leave it behind.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    child.pid_ = -1;
    return fail("failed to start " + o.program + ": " + handle.error().message);
  }
  child.handle_ = handle.value();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), leads_group_(other.leads_group_), status_(other.status_) {
  other.pid_ = -1;
  other.handle_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = other.pid_;
    handle_ = other.handle_;
    leads_group_ = other.leads_group_;
    status_ = other.status_;
    other.pid_ = -1;
    other.handle_ = -1;
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  if (pid_ > 0 && !status_ && handle_ >= 0) {
    (void)platform::signal_process_handle(handle_, SIGKILL);
    (void)reap_now();
  }
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  pid_ = -1;
}

Result<ExitStatus> Child::reap_now() {
  if (status_) return *status_;
  auto r = platform::reap_process_handle(handle_, pid_, true);
  if (!r.ok()) return err(r.error());
  if (!r.value()) return fail("waitid returned no status");
  status_ = from_platform(*r.value());
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child to wait for");
  auto r = platform::reap_process_handle(handle_, pid_, false);
  if (!r.ok()) return err(r.error());
  if (r.value()) status_ = from_platform(*r.value());
  return status_;
}

Result<WaitResult> Child::wait(const AbortToken& token) {
  if (status_) return WaitResult{*status_, AbortReason::None};
  if (pid_ <= 0) return fail("no child to wait for");
  for (;;) {
    AbortReason fired = token.fired();
    if (fired != AbortReason::None) {
      // The child may have ended just now; its own status wins then.
      auto done = try_wait();
      if (done.ok() && done.value()) return WaitResult{*done.value(), AbortReason::None};
      auto killed = kill_and_reap();
      if (!killed.ok()) return err(killed.error());
      return WaitResult{killed.value(), fired};
    }
    pollfd fds[2] = {{handle_, POLLIN, 0}, {token.notify_fd(), POLLIN, 0}};
    // A state without a wake-up descriptor (none could be made) is checked
    // every 50 ms instead.
    bool pollable = token.notify_fd() >= 0;
    int n = ::poll(fds, pollable ? 2 : 1, token.poll_timeout_ms(token.state() && !pollable ? 50 : -1));
    if (n < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto r = reap_now();
      if (!r.ok()) return err(r.error());
      return WaitResult{r.value(), AbortReason::None};
    }
  }
}

Status Child::signal(int sig) {
  if (pid_ <= 0 || status_) return {};
  return platform::signal_process_handle(handle_, sig);
}

Status Child::signal_group(int sig) {
  if (pid_ <= 0 || status_) return {};
  if (leads_group_) {
    // The unreaped leader keeps the group id from being reused.
    if (::kill(-pid_, sig) == 0 || errno == ESRCH) return {};
    return fail(std::string("kill: ") + std::strerror(errno));
  }
  return signal(sig);
}

Result<ExitStatus> Child::kill_and_reap() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child to kill");
  auto s = signal_group(SIGKILL);
  if (!s.ok()) (void)signal(SIGKILL);
  return reap_now();
}

}  // namespace vorn::base
