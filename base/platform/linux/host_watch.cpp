#include "base/platform/host_watch.hpp"

#include "base/hex.hpp"
#include "base/platform/close_fds.hpp"
#include "base/platform/linux/dir_listing.hpp"
#include "base/platform/process_container.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vorn::base::platform {

namespace {

// One registration as it crosses the pipe: a write of this size is atomic.
struct Record {
  uint32_t op;
  int32_t pid;
  uint64_t start_time;
};
static_assert(sizeof(Record) == 16);
constexpr uint32_t kAdd = 1;
constexpr uint32_t kRemove = 2;

constexpr size_t kMaxRoots = 8192;
constexpr size_t kMaxProcesses = 1 << 16;
constexpr size_t kMaxProtected = 512;
// Passes over the process table after the host is gone: a pass lists the
// members, then kills them; the next one finds what was started meanwhile.
constexpr int kMaxPasses = 200;

// ---- the watcher (runs after fork: system calls only, no allocation) ------

// The host, its group and session leaders and its ancestors, taken before
// the fork: they must never be signalled, and the host's chain cannot be
// read once the host is gone.
pid_t g_protected[kMaxProtected];
size_t g_protected_count = 0;
// The directory of the host's process containers (empty: none can be made),
// also taken before the fork.
char g_containers[4096];

struct Proc {
  pid_t pid, ppid, pgrp, session;
  uint64_t start_time;
  bool chosen;
};

struct Tables {
  ProcessIdentity roots[kMaxRoots];
  size_t root_count;
  Proc procs[kMaxProcesses];
  size_t proc_count;
  alignas(8) char dir_buf[16384];
};

bool is_protected_pid(pid_t pid, pid_t self) {
  if (pid <= 1 || pid == self) return true;
  for (size_t i = 0; i < g_protected_count; ++i) {
    if (g_protected[i] == pid) return true;
  }
  return false;
}

// Fills the table with every live process of /proc.
// Calls visit(entry) for every entry of the open directory, reading through the table's buffer
// with the raw system call: no allocation.
template <typename Visit>
void for_each_entry(Tables& t, int dir, Visit visit) {
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, t.dir_buf, sizeof t.dir_buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<Dirent64*>(t.dir_buf + at);
      at += e->d_reclen;
      visit(*e);
    }
  }
}

void list_all(Tables& t) {
  t.proc_count = 0;
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for_each_entry(t, dir, [&t](const Dirent64& e) {
    pid_t pid = decimal_name(e.d_name);
    if (pid <= 0 || t.proc_count >= kMaxProcesses) return;
    // read_process parses into a record on the stack: no allocation.
    auto s = read_process(pid);
    if (!s || s->exited()) return;
    t.procs[t.proc_count++] = Proc{s->pid, s->ppid, s->pgrp, s->session, s->start_time, false};
  });
  ::close(dir);
}

bool started_by_root(const Tables& t, pid_t id, uint64_t start_time) {
  for (size_t i = 0; i < t.root_count; ++i) {
    if (t.roots[i].pid == id && start_time >= t.roots[i].start_time) return true;
  }
  return false;
}

// Lists the members of the registered sessions and groups and their
// descendants, then kills each through a handle whose process still shows
// the listed start time. Returns how many were signalled.
size_t kill_members(Tables& t, pid_t self) {
  list_all(t);
  for (size_t i = 0; i < t.proc_count; ++i) {
    Proc& p = t.procs[i];
    p.chosen = !is_protected_pid(p.pid, self) &&
               (started_by_root(t, p.session, p.start_time) || started_by_root(t, p.pgrp, p.start_time));
  }
  // Descendants that moved to sessions of their own, down to any depth.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < t.proc_count; ++i) {
      if (!t.procs[i].chosen) continue;
      for (size_t j = 0; j < t.proc_count; ++j) {
        Proc& c = t.procs[j];
        if (c.chosen || c.ppid != t.procs[i].pid || c.start_time < t.procs[i].start_time) continue;
        if (is_protected_pid(c.pid, self)) continue;
        c.chosen = true;
        grew = true;
      }
    }
  }
  size_t signalled = 0;
  for (size_t i = 0; i < t.proc_count; ++i) {
    const Proc& p = t.procs[i];
    if (!p.chosen) continue;
    int handle = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (handle < 0) continue;
    auto now = read_process(p.pid);
    if (now && now->start_time == p.start_time && !now->exited() &&
        ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0)
      ++signalled;
    ::close(handle);
  }
  return signalled;
}

// Through the system call itself: a library function that the host never
// called would be bound on its first call here, through the loader's
// tables, which the watcher has given back (see shed_inherited_memory).
void pause_a_millisecond() {
  struct timespec pause = {0, 1000000};
  ::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// "<containers>/<leaf>" into `out`; false when it does not fit.
bool container_path(char* out, size_t size, const char* leaf) {
  size_t at = 0;
  for (const char* p = g_containers; *p; ++p) {
    if (at + 1 >= size) return false;
    out[at++] = *p;
  }
  if (at + 1 >= size) return false;
  out[at++] = '/';
  for (const char* p = leaf; *p; ++p) {
    if (at + 1 >= size) return false;
    out[at++] = *p;
  }
  out[at] = 0;
  return true;
}

bool containers_populated() {
  char path[sizeof g_containers + 32];
  if (!container_path(path, sizeof path, "cgroup.events")) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {}
  ::close(fd);
  if (n <= 0) return false;
  // By hand, for the reason given at pause_a_millisecond.
  static const char key[] = "populated ";
  for (ssize_t i = 0; i + 10 < n; ++i) {
    ssize_t k = 0;
    while (k < 10 && buf[i + k] == key[k]) ++k;
    if (k == 10) return buf[i + 10] == '1';
  }
  return false;
}

// Ends every run container still there (runs in progress: a settled run
// removes its own) with one kill of their common parent, then removes them.
void end_containers(Tables& t) {
  char path[sizeof g_containers + 32];
  if (!g_containers[0] || !container_path(path, sizeof path, "cgroup.kill")) return;
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // never made
  while (::write(fd, "1", 1) < 0 && errno == EINTR) {}
  ::close(fd);
  for (int i = 0; i < 2000 && containers_populated(); ++i) {
    pause_a_millisecond();
  }
  int dir = ::open(g_containers, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    for_each_entry(t, dir, [dir](const Dirent64& e) {
      if (e.d_type == DT_DIR && e.d_name[0] != '.') ::syscall(SYS_unlinkat, dir, e.d_name, AT_REMOVEDIR);
    });
    ::close(dir);
  }
  ::syscall(SYS_unlinkat, AT_FDCWD, g_containers, AT_REMOVEDIR);
}

void apply(Tables& t, const Record& r) {
  ProcessIdentity id{r.pid, r.start_time};
  size_t at = 0;
  while (at < t.root_count && !(t.roots[at] == id)) ++at;
  if (r.op == kAdd) {
    if (at == t.root_count && t.root_count < kMaxRoots && r.pid > 0) t.roots[t.root_count++] = id;
  } else if (r.op == kRemove && at < t.root_count) {
    t.roots[at] = t.roots[--t.root_count];
  }
}

// The watcher starts as a copy of the host: the host's heap, its other
// threads' stacks and its engine's regions would stay with it, page by page,
// as the host writes to them after the fork. The watcher needs none of that:
// its code and the libraries' data are mapped from files, its tables are
// mapped afresh, and it runs on this thread's stack. So every private,
// writable, anonymous mapping is given back, except the one holding this
// stack (and this thread's own data), the given table, and those that
// extend a file's data (a library's zero-filled data follows its file).
void shed_inherited_memory(const void* keep) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char here = 0;
  const uintptr_t stack = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t thread = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  const uintptr_t table = reinterpret_cast<uintptr_t>(keep);
  const uintptr_t statics = reinterpret_cast<uintptr_t>(&g_protected[0]);
  const uintptr_t containers = reinterpret_cast<uintptr_t>(&g_containers[0]);
  uintptr_t previous_end = 0;
  bool previous_file = false;
  auto consider = [&](const char* line, const char* end) {
    // start-end perms offset dev inode [path]
    const char* at = line;
    uintptr_t start = read_hex(at, end);
    if (at >= end || *at != '-') return;
    ++at;
    uintptr_t stop = read_hex(at, end);
    if (at + 5 > end || at[0] != ' ') return;
    const bool private_rw = at[1] == 'r' && at[2] == 'w' && at[4] == 'p';
    int field = 0;
    // Skip perms, offset, dev; then the inode.
    while (at < end && field < 4) {
      while (at < end && *at == ' ') ++at;
      while (at < end && *at != ' ') ++at;
      ++field;
    }
    while (at < end && *at == ' ') ++at;
    const bool has_path = at < end;
    const bool follows_file = previous_file && previous_end == start;
    const bool file = has_path && *at == '/';
    const bool named = has_path && *at == '[';
    const bool heap = named && end - at >= 6 && std::memcmp(at, "[heap]", 6) == 0;
    previous_end = stop;
    previous_file = file;
    if (!private_rw || file || follows_file || (named && !heap)) return;
    for (uintptr_t a : {stack, thread, table, statics, containers}) {
      if (a >= start && a < stop) return;
    }
    ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
  };
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t line = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      consider(buf + line, buf + i);
      line = i + 1;
    }
    if (line == 0 && have == sizeof buf) {
      have = 0;  // a line longer than the buffer: left alone
      continue;
    }
    std::memmove(buf, buf + line, have - line);
    have -= line;
  }
  ::close(fd);
}

// A library function is bound to its code on its first call, through the
// loader's tables, which the watcher gives back with the host's memory (see
// shed_inherited_memory): every one it calls afterwards is called once
// before, harmlessly, so that none is bound late.
void bind_library_calls() {
  volatile size_t none = 0;
  char a[1] = {0}, b[1] = {0};
  std::memcpy(a, b, none);
  std::memmove(a, b, none);
  (void)::getpid();
  (void)::syscall(SYS_getpid);
  (void)::read(-1, a, 0);
  (void)::write(-1, a, 0);
  (void)::close(-1);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

[[noreturn]] void end_watcher(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

[[noreturn]] void run_watcher(int read_end) {
  ::setsid();
  // The host's handlers are code of a process that is not here: every
  // signal goes back to its default, and those a terminal or a session's
  // end would send are ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A descriptor left open would be held as long as the watcher lives: the
  // host's output pipes (whoever waits for their end would wait for the
  // watcher) and the write end of its own pipe, whose end is how it learns
  // that the host is gone.
  close_descriptors_from(0, read_end);
  if (::chdir("/") != 0) {}
  ::prctl(PR_SET_NAME, "vorn-watch", 0, 0, 0);

  void* mem = ::mmap(nullptr, sizeof(Tables), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) ::_exit(1);
  Tables& t = *static_cast<Tables*>(mem);
  t.root_count = 0;
  bind_library_calls();
  shed_inherited_memory(mem);

  alignas(Record) char buf[sizeof(Record) * 64];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(read_end, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      end_watcher(1);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    for (; have - used >= sizeof(Record); used += sizeof(Record)) {
      Record r;
      std::memcpy(&r, buf + used, sizeof r);
      apply(t, r);
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }

  // The host is gone.
  pid_t self = ::getpid();
  end_containers(t);
  if (t.root_count) {
    for (int pass = 0; pass < kMaxPasses && kill_members(t, self) > 0; ++pass) {
      pause_a_millisecond();
    }
  }
  end_watcher(0);
}

pid_t fork_raw() {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  // No fork handlers: they are the host's and may allocate or lock.
  return ::_Fork();
#else
  return ::fork();
#endif
#else
  return ::fork();
#endif
}

// ---- the host's side ----------------------------------------------------------

enum class State { NotStarted, Running, Off };

struct Watch {
  std::mutex mutex;
  State state = State::NotStarted;
  int write_end = -1;
};

Watch& watch() {
  // Never destroyed: registrations may come while the host exits.
  static auto* w = new Watch();
  return *w;
}

void note_protected() {
  const std::string& containers = ProcessContainer::host_directory();
  g_containers[0] = 0;
  if (containers.size() < sizeof g_containers) std::memcpy(g_containers, containers.c_str(), containers.size() + 1);
  g_protected_count = 0;
  auto add = [](pid_t pid) {
    if (pid > 0 && g_protected_count < kMaxProtected) g_protected[g_protected_count++] = pid;
  };
  add(::getpid());
  add(::getpgid(0));
  add(::getsid(0));
  pid_t at = ::getppid();
  for (size_t step = 0; at > 1 && step < kMaxProtected; ++step) {
    add(at);
    auto s = read_process(at);
    if (!s || s->ppid == at) break;
    at = s->ppid;
  }
}

// Starts the watcher; the write end of its pipe, or -1.
int start_watcher() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  note_protected();
  // No handler of the host may run in the copies before their dispositions
  // are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t middle = fork_raw();
  if (middle == 0) {
    // The middle process ends at once, so the watcher is no child of the
    // host; the host reaps the middle one by its pid.
    pid_t watcher = fork_raw();
    if (watcher != 0) ::_exit(watcher < 0 ? 1 : 0);
    run_watcher(ends[0]);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(ends[0]);
  if (middle < 0) {
    ::close(ends[1]);
    errno = fork_errno;
    return -1;
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {}
  if (reaped != middle || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(ends[1]);
    return -1;
  }
  // A watcher that stops reading never holds up the host.
  int flags = ::fcntl(ends[1], F_GETFL);
  if (flags < 0 || ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(ends[1]);
    return -1;
  }
  return ends[1];
}

// Writes one record; false when the watcher is gone or stopped reading.
bool send_record(int fd, const Record& r) {
  // A watcher that died must not bring SIGPIPE to the host: the signal is
  // held for this thread while writing, and one that the write raised is
  // taken back before the mask is restored.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool sent = false;
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t n = ::write(fd, &r, sizeof r);
    if (n == static_cast<ssize_t>(sizeof r)) {
      sent = true;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) >= 0) continue;
    }
    break;
  }
  if (!sent && !was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return sent;
}

void send(uint32_t op, const ProcessIdentity& root) {
  if (root.pid <= 0) return;
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (w.state == State::NotStarted && op == kAdd) {
    w.write_end = start_watcher();
    w.state = w.write_end >= 0 ? State::Running : State::Off;
  }
  if (w.state != State::Running) return;
  if (!send_record(w.write_end, Record{op, root.pid, root.start_time})) {
    // The watcher is gone or stopped reading: it gets nothing more. The
    // pipe stays open, so a watcher that was only held up does not take the
    // host's departure from a closed pipe.
    w.state = State::Off;
  }
}

}  // namespace

void watch_with_host(const ProcessIdentity& root) { send(kAdd, root); }

void watch_containers_with_host() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (w.state != State::NotStarted) return;
  w.write_end = start_watcher();
  w.state = w.write_end >= 0 ? State::Running : State::Off;
}
void unwatch_with_host(const ProcessIdentity& root) { send(kRemove, root); }

}  // namespace vorn::base::platform
