#include "base/child.hpp"

#include "base/platform/close_fds.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/detached.hpp"
#include "base/hex.hpp"
#include "base/platform/process_container.hpp"
#include "base/platform/process_handle.hpp"

extern char** environ;

namespace vorn::base {

namespace {

ExitStatus from_platform(const platform::ChildExit& e) { return ExitStatus{e.code, e.signal, e.core_dumped}; }

// Children started and not reaped yet (whether each leads its group). An
// entry leaves under the lock at the reap, so a signal sent under the lock
// never reaches a reused process id.
struct LiveChildren {
  std::mutex mu;
  std::map<pid_t, bool> leads_group;
  // Statuses of children the keeper reaped (reap_when_ended), by the
  // process handle of their Child, until that Child takes them. Every reap
  // happens under `mu`, so a Child that finds nothing here may reap its
  // process itself; the entry goes before the handle closes, so a reused
  // descriptor number never finds another child's status.
  std::unordered_map<int, ExitStatus> reaped_for_owner;
};

// Replaced in a copy of the process: the original's children are not its own.
std::atomic<LiveChildren*> g_live_in_copy{nullptr};

LiveChildren& live_children() {
  static LiveChildren* live = new LiveChildren();  // never destroyed: threads may outlive static teardown
  LiveChildren* copy = g_live_in_copy.load(std::memory_order_acquire);
  return copy ? *copy : *live;
}

// The status the keeper left for the child behind `handle`; the caller
// holds the lock.
std::optional<ExitStatus> take_reaped_locked(int handle) {
  auto& reaped = live_children().reaped_for_owner;
  if (reaped.empty()) return std::nullopt;
  auto it = reaped.find(handle);
  if (it == reaped.end()) return std::nullopt;
  ExitStatus status = it->second;
  reaped.erase(it);
  return status;
}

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


// The declared dispositions (declare_signal_dispositions); unset: none declared.
std::atomic<uint64_t> g_declared_dispositions{0};
std::atomic<bool> g_dispositions_declared{false};

// What a new child does before it runs its program, for what posix_spawn
// cannot do (umask, resource limits, ignored signals, a parent-death signal).
struct ExecPlan {
  const SpawnOptions* o;
  const std::vector<std::pair<int, int>>* maps;
  int top;
  char* const* argv;
  char* const* env;
  pid_t parent;
  int keep_fd;    // a descriptor the child must keep open until exec (-1: none)
  int container_fd = -1;  // the container's cgroup.procs, which the child enters first (-1: none)
  bool dispositions_known = false;  // `non_default` holds the declared dispositions
  uint64_t non_default = 0;
  int error = 0;  // why the child could not run its program
};

// Added to the error number of a child that could not enter its container,
// so that the caller can tell that step from the program's own failure.
constexpr int kContainerStepFailed = 1 << 20;

// The signals whose disposition is not the default in the calling process
// (bit n-1 for signal n), from the SigIgn and SigCgt lines of its status.
// Async-signal-safe: a buffer on the stack, plain reads. False when the
// status cannot be read or lacks either line.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("address", "thread", "undefined")))
#endif
bool signals_caught_or_ignored(uint64_t& out) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, text + used, sizeof text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    // The status comes whole from one read; a further read only for a
    // text that ends before its signal lines.
    if (used == sizeof text || std::string_view(text, used).find("\nSigCgt:") != std::string_view::npos) break;
  }
  ::close(fd);
  int found = 0;
  uint64_t bits = 0;
  for (size_t i = 0; i < used; ++i) {
    // Each line starts after a newline; "SigIgn:\t" and "SigCgt:\t" hold
    // sixteen hex digits.
    if (i != 0 && text[i - 1] != '\n') continue;
    if (used - i < 8 || std::memcmp(text + i, "Sig", 3) != 0) continue;
    if (std::memcmp(text + i + 3, "Ign:", 4) != 0 && std::memcmp(text + i + 3, "Cgt:", 4) != 0) continue;
    const char* at = text + i + 7;
    const char* const end = text + used;
    while (at < end && (*at == '\t' || *at == ' ')) ++at;
    int digits = 0;
    const uint64_t value = read_hex(at, end, &digits);
    if (digits == 0 || at >= end || *at != '\n') return false;
    bits |= value;
    ++found;
  }
  if (found != 2) return false;
  out = bits;
  return true;
}

// Runs in the child, which shares nothing with the caller it may change:
// only async-signal-safe calls, no allocation, no lock. Returns only when
// the program could not be run, with the reason.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("address", "thread", "undefined")))
#endif
int prepare_and_exec(const ExecPlan& p) {
  const SpawnOptions& o = *p.o;
  // First of all: whatever the program does from its first instruction on
  // (a session of its own, a daemon's double fork) happens inside.
  if (p.container_fd >= 0) {
    ssize_t n;
    while ((n = ::write(p.container_fd, "0", 1)) < 0 && errno == EINTR) {}
    if (n != 1) return kContainerStepFailed + (n < 0 ? errno : EIO);
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // Only a signal that is caught or ignored needs its default back: the
  // declared ones, or else those the child's own status lists (three calls
  // rather than one per signal). Without /proc every signal is reset.
  uint64_t non_default = p.non_default;
  if (!p.dispositions_known && !signals_caught_or_ignored(non_default)) non_default = ~uint64_t{0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig > 64 || (non_default >> (sig - 1)) & 1) ::sigaction(sig, &dfl, nullptr);
  }
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  for (int sig : o.ignored_signals) ::sigaction(sig, &ign, nullptr);
  if (o.parent_death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, o.parent_death_signal) != 0) return errno;
    // The caller may have ended before the request took hold.
    if (::getppid() != p.parent) ::_exit(128 + o.parent_death_signal);
  }
  if (o.setsid) {
    if (::setsid() < 0) return errno;
  } else if (o.process_group) {
    if (::setpgid(0, *o.process_group) < 0) return errno;
  }
  if (o.cwd_fd >= 0 && ::fchdir(o.cwd_fd) != 0) return errno;
  for (const auto& [temp, child_fd] : *p.maps) {
    if (temp != child_fd) {
      if (::dup2(temp, child_fd) < 0) return errno;
      continue;
    }
    // Passed through as inherited: it only has to survive the exec (one
    // that is closed stays closed, as ours is).
    if (child_fd >= 0 && child_fd <= 2 && ((o.inheritable_standard_fds >> child_fd) & 1)) continue;
    const int flags = ::fcntl(child_fd, F_GETFD);
    if (flags < 0) continue;
    if ((flags & FD_CLOEXEC) && ::fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
  }
  if (o.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) < 0) return errno;
  for (int fd : o.closed) {
    if (fd != p.keep_fd) ::close(fd);
  }
  if (o.close_other_fds) {
    for (int fd = 3; fd <= p.top; ++fd) {
      bool mapped = false;
      for (const auto& m : *p.maps) mapped = mapped || m.second == fd;
      if (!mapped && fd != p.keep_fd) ::close(fd);
    }
    // Everything above the mapped numbers but the kept descriptor.
    platform::close_descriptors_from(p.top + 1, p.keep_fd);
  }
  if (o.cwd && o.cwd_fd < 0 && ::chdir(o.cwd->c_str()) != 0) return errno;
  if (o.umask) ::umask(*o.umask);
  for (const auto& l : o.limits) {
    struct rlimit r;
    r.rlim_cur = l.soft;
    r.rlim_max = l.hard;
    if (::setrlimit(l.resource, &r) != 0) return errno;
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (o.search_path) {
    ::execvpe(o.program.c_str(), p.argv, p.env);
  } else {
    ::execve(o.program.c_str(), p.argv, p.env);
  }
  return errno;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' run-time cannot follow a child that shares the caller's
// memory, so sanitized builds copy the caller instead.
constexpr bool kShareMemoryUntilExec = false;
#else
constexpr bool kShareMemoryUntilExec = true;
#endif

// The child shares the caller's memory and runs on a stack of its own until
// it calls exec; the calling thread waits until then (as vfork does), so no
// page table of a large host is copied. The child writes its failure into
// the plan.
int vfork_child(void* arg) {
  auto* plan = static_cast<ExecPlan*>(arg);
  plan->error = prepare_and_exec(*plan);
  ::_exit(127);
}

// The stack such children run on, kept by the thread that starts them (it
// waits while one runs, so one stack serves all of them) and unmapped when
// the thread ends.
struct ChildStack {
  void* base = nullptr;
  std::size_t size = 0;
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() { release(); }
  void release() {
    if (base) ::munmap(base, size);
    base = nullptr;
    size = 0;
  }
  // The top of a stack of at least `wanted` bytes above a guard page; null
  // (with errno) when none could be mapped.
  char* top_for(std::size_t wanted) {
    if (size >= wanted) return static_cast<char*>(base) + size;
    release();
    void* m = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    ::mprotect(m, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
    base = m;
    size = wanted;
    return static_cast<char*>(base) + size;
  }
};

// Whether the system hands out the child's process handle with the clone
// itself (one call fewer per start); cleared the first time it refuses.
std::atomic<bool> g_handle_with_clone{true};

int start_sharing_memory(ExecPlan& plan, pid_t* out_pid, int* out_handle) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  thread_local ChildStack stack;
  std::size_t argc = 0;
  while (plan.argv[argc]) ++argc;
  // execvpe builds a longer argv and a path on the stack.
  std::size_t size = 128 * 1024 + (argc + 4) * sizeof(char*) + 2 * 4096;
  size = (size + page - 1) / page * page + page;  // and a guard page below
  char* top = stack.top_for(size);
  if (!top) return errno;
  int handle = -1;
  const bool with_handle = g_handle_with_clone.load(std::memory_order_relaxed);
  pid_t pid = with_handle ? ::clone(vfork_child, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &handle)
                          : ::clone(vfork_child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (pid < 0 && errno == EINVAL && with_handle) {
    // A kernel without handles from clone: the handle is opened afterwards.
    g_handle_with_clone.store(false, std::memory_order_relaxed);
    handle = -1;
    pid = ::clone(vfork_child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  int clone_errno = errno;
  if (pid < 0) return clone_errno;
  if (plan.error) {
    if (handle >= 0) ::close(handle);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return plan.error;
  }
  *out_pid = pid;
  *out_handle = handle;
  return 0;
}

// A copy of the caller runs the child's steps; an exec failure comes back
// as an errno through a close-on-exec pipe.
int start_by_fork(ExecPlan& plan, pid_t* out_pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  plan.keep_fd = report[1];
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = prepare_and_exec(plan);
    while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {}
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fork_errno;
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return child_errno;
  }
  *out_pid = pid;
  return 0;
}

// Starts the child by its own steps. *out_handle receives its process
// handle when the start made one (-1 otherwise).
int start_with_plan(const SpawnOptions& o, const std::vector<std::pair<int, int>>& maps, int top, char* const* argv,
                  char* const* env, int container_fd, pid_t* out_pid, int* out_handle) {
  // The parent's id only matters to a child that is to die with it.
  ExecPlan plan{&o, &maps, top, argv, env, o.parent_death_signal ? ::getpid() : 0, -1};
  plan.container_fd = container_fd;
  plan.dispositions_known = g_dispositions_declared.load(std::memory_order_acquire);
  plan.non_default = g_declared_dispositions.load(std::memory_order_acquire);
  sigset_t all, old;
  sigfillset(&all);
  // No handler of ours may run in the child before its dispositions are reset.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int saved_errno = errno;
  *out_handle = -1;
  int rc = kShareMemoryUntilExec ? start_sharing_memory(plan, out_pid, out_handle) : start_by_fork(plan, out_pid);
  errno = saved_errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

}  // namespace

Result<Child> spawn(const SpawnOptions& o) { return spawn(o, nullptr); }

Result<Child> spawn(const SpawnOptions& o, int* error_number) {
  auto failure = [&](const char* step, int e) {
    if (error_number) *error_number = e;
    return fail("failed to start " + o.program + ": " + (step ? std::string(step) + ": " : std::string()) +
                std::strerror(e));
  };
  if (o.program.empty()) return fail("failed to start: no program given");

  // Held until the child has entered (the start below returns only then):
  // a container that is being ended takes no program in the meantime.
  std::optional<platform::ProcessContainer::Entry> entry;
  if (o.container) {
    entry.emplace(o.container->enter());
    if (entry->refused) return failure(nullptr, ECANCELED);
  }
  const int container_fd = entry ? entry->procs_fd : -1;

  SpawnScratch s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc) return failure("posix_spawnattr_init", rc);
  s.attr_ok = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc) return failure("posix_spawn_file_actions_init", rc);
  s.actions_ok = true;

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  // Every signal, including the two the C library keeps for itself:
  // sigfillset leaves those out, and the spawn then leaves them ignored in
  // the new program.
  std::memset(&all, 0xff, sizeof all);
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

  // What posix_spawn cannot do, the child does by its own steps; those need
  // no file actions (whose checks cost a limit query per descriptor). With
  // the dispositions declared, the steps are taken every time: they reset
  // only the signals that are not at their default, where posix_spawn asks
  // about every one.
  const bool by_plan = o.umask || !o.limits.empty() || o.controlling_terminal || !o.ignored_signals.empty() ||
                       o.parent_death_signal || container_fd >= 0 ||
                       g_dispositions_declared.load(std::memory_order_acquire);

  // Map through temporary close-on-exec copies above every target, so that
  // mappings that swap or overlap descriptors cannot clobber each other. A
  // descriptor already above every target needs no copy when the child
  // closes everything above the targets anyway, and one that keeps its own
  // number needs none either: no other mapping writes to that number.
  int top = 2;
  for (const auto& m : o.fds) top = std::max(top, m.child_fd);
  std::vector<std::pair<int, int>> maps;  // {temporary copy, child descriptor}
  if (o.cwd_fd >= 0 && !by_plan) {
    rc = posix_spawn_file_actions_addfchdir_np(&s.actions, o.cwd_fd);
    if (rc) return failure("posix_spawn_file_actions_addfchdir_np", rc);
  }
  for (const auto& m : o.fds) {
    if (m.child_fd < 0 || m.parent_fd < 0) return failure("descriptor mapping", EBADF);
    int temp = m.parent_fd;
    if (temp != m.child_fd && (!o.close_other_fds || temp <= top)) {
      temp = ::fcntl(m.parent_fd, F_DUPFD_CLOEXEC, top + 1);
      if (temp < 0) return failure("descriptor mapping", errno);
      s.temps.push_back(temp);
    }
    maps.emplace_back(temp, m.child_fd);
    if (by_plan) continue;
    rc = posix_spawn_file_actions_adddup2(&s.actions, temp, m.child_fd);
    if (rc) return failure("posix_spawn_file_actions_adddup2", rc);
  }
  for (int fd : o.closed) {
    if (by_plan) break;
    rc = posix_spawn_file_actions_addclose(&s.actions, fd);
    if (rc) return failure("posix_spawn_file_actions_addclose", rc);
  }
  if (o.close_other_fds && !by_plan) {
    for (int fd = 3; fd <= top; ++fd) {
      bool mapped = std::any_of(o.fds.begin(), o.fds.end(), [&](const FdMapping& m) { return m.child_fd == fd; });
      if (!mapped) posix_spawn_file_actions_addclose(&s.actions, fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&s.actions, top + 1);
  }
  if (o.cwd && o.cwd_fd < 0 && !by_plan) {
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
  if (o.env && !o.env_entries) envp = c_strings(*o.env);
  char* const* env = o.env_entries ? o.env_entries : o.env ? envp.data() : environ;

  pid_t pid = -1;
  int started_handle = -1;
  if (by_plan) {
    rc = start_with_plan(o, maps, top, argv.data(), env, container_fd, &pid, &started_handle);
  } else {
    rc = o.search_path ? posix_spawnp(&pid, o.program.c_str(), &s.actions, &s.attr, argv.data(), env)
                       : posix_spawn(&pid, o.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  }
  if (rc >= kContainerStepFailed) {
    // The machine would not take a program into a container after all: no
    // container is used from now on, and this program starts without one.
    platform::ProcessContainer::disable();
    entry.reset();
    SpawnOptions outside = o;
    outside.container.reset();
    return spawn(outside, error_number);
  }
  if (rc) return failure(nullptr, rc);

  Child child;
  child.pid_ = pid;
  child.leads_group_ = o.setsid || (o.process_group && *o.process_group == 0);
  int handle_errno = 0;
  auto handle = started_handle >= 0 ? Result<int>(started_handle) : platform::open_process_handle(pid, &handle_errno);
  if (!handle.ok()) {
    if (error_number) *error_number = handle_errno;
    // Without a handle the child cannot be waited for safely; do not leave it behind.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    child.pid_ = -1;
    return fail("failed to start " + o.program + ": " + handle.error().message);
  }
  child.handle_ = handle.value();
  {
    std::lock_guard lock(live_children().mu);
    live_children().leads_group[pid] = child.leads_group_;
  }
  return child;
}

void declare_signal_dispositions(uint64_t non_default) {
  g_declared_dispositions.store(non_default, std::memory_order_release);
  g_dispositions_declared.store(true, std::memory_order_release);
}

void declare_more_signal_dispositions(uint64_t non_default) {
  if (g_dispositions_declared.load(std::memory_order_acquire))
    g_declared_dispositions.fetch_or(non_default, std::memory_order_acq_rel);
}

size_t signal_started_children(int sig) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  size_t n = 0;
  for (const auto& [pid, leads] : live.leads_group) {
    if (::kill(leads ? -pid : pid, sig) == 0) ++n;
  }
  return n;
}

bool reap_for_owner(int handle, pid_t pid) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  // No process id: where the system cannot wait on a handle, the owner reaps.
  auto r = platform::reap_process_handle(handle, -1, false);
  if (!r.ok() || !r.value()) return false;
  live.leads_group.erase(pid);
  live.reaped_for_owner.insert_or_assign(handle, from_platform(*r.value()));
  return true;
}

namespace detail {

void hold_children_for_fork() { live_children().mu.lock(); }

void release_children_after_fork(bool in_copy) {
  LiveChildren& held = live_children();
  if (in_copy) {
    // The held registry stays behind (its entries are the original's); the
    // copy starts an empty one.
    g_live_in_copy.store(new LiveChildren(), std::memory_order_release);
  }
  held.mu.unlock();
}

}  // namespace detail

Result<Child> Child::adopt_copy(pid_t pid) {
  int handle_errno = 0;
  auto handle = platform::open_process_handle(pid, &handle_errno);
  if (!handle.ok()) {
    // Without a handle the copy is ended by its id, which stays ours until
    // the wait below reaps it (an unreaped child's id is never reused).
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return fail("cannot watch the copy: " + handle.error().message);
  }
  Child child;
  child.pid_ = pid;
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
  if (handle_ >= 0) {
    // Nothing may be watched or kept under the number once it is free.
    stop_reaping_when_ended(handle_);
    {
      std::lock_guard lock(live_children().mu);
      live_children().reaped_for_owner.erase(handle_);
    }
    ::close(handle_);
  }
  handle_ = -1;
  pid_ = -1;
}

Result<ExitStatus> Child::reap_now() {
  if (status_) return *status_;
  std::lock_guard lock(live_children().mu);
  if (auto reaped = take_reaped_locked(handle_)) return *(status_ = reaped);
  auto r = platform::reap_process_handle(handle_, pid_, true);
  if (!r.ok()) return err(r.error());
  live_children().leads_group.erase(pid_);
  if (!r.value()) return fail("waitid returned no status");
  status_ = from_platform(*r.value());
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child to wait for");
  std::lock_guard lock(live_children().mu);
  if (auto reaped = take_reaped_locked(handle_)) return status_ = reaped;
  auto r = platform::reap_process_handle(handle_, pid_, false);
  if (!r.ok()) return err(r.error());
  if (r.value()) {
    status_ = from_platform(*r.value());
    live_children().leads_group.erase(pid_);
  }
  return status_;
}

Result<WaitResult> Child::wait(const AbortToken& token) { return wait_impl(token, -1); }

Result<WaitResult> Child::wait_or_stop(const AbortToken& token, int stop_poll_ms) {
  return wait_impl(token, std::max(stop_poll_ms, 1));
}

Result<WaitResult> Child::wait_impl(const AbortToken& token, int stop_poll_ms) {
  if (status_) return WaitResult{*status_, AbortReason::None};
  if (pid_ <= 0) return fail("no child to wait for");
  // Stops are looked for once a poll has found the child still running: most
  // children end within the first one, and their wait costs no more calls.
  bool ran_a_while = false;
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
    if (stop_poll_ms > 0 && ran_a_while) {
      auto stop = platform::poll_process_stop(handle_, pid_);
      if (!stop.ok()) return err(stop.error());
      if (const auto& stop_signal = stop.value()) {
        WaitResult r;
        r.stop_signal = *stop_signal;
        return r;
      }
    }
    pollfd fds[2] = {{handle_, POLLIN, 0}, {token.notify_fd(), POLLIN, 0}};
    // A state without a wake-up descriptor (none could be made) is checked
    // every 50 ms instead.
    bool pollable = token.notify_fd() >= 0;
    int cap = token.state() && !pollable ? 50 : -1;
    if (stop_poll_ms > 0) cap = cap < 0 ? stop_poll_ms : std::min(cap, stop_poll_ms);
    int n = ::poll(fds, pollable ? 2 : 1, token.poll_timeout_ms(cap));
    if (n < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    ran_a_while = true;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto r = reap_now();
      if (!r.ok()) return err(r.error());
      return WaitResult{r.value(), AbortReason::None};
    }
  }
}

Result<std::optional<int>> Child::take_stop() {
  if (pid_ <= 0 || status_) return std::optional<int>{};
  return platform::poll_process_stop(handle_, pid_);
}

Status Child::signal(int sig) {
  if (pid_ <= 0 || status_) return {};
  return platform::signal_process_handle(handle_, sig);
}

Status Child::signal_group(int sig) {
  if (pid_ <= 0 || status_) return {};
  if (leads_group_) {
    // The unreaped leader keeps the group id from being reused; the keeper
    // reaps only under the lock.
    std::lock_guard lock(live_children().mu);
    if (auto reaped = take_reaped_locked(handle_)) {
      status_ = reaped;
      return {};
    }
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
