#include "vorn-shell/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/child.hpp"
#include "base/errno_text.hpp"
#include "base/platform/process_container.hpp"
#include "base/platform/pty.hpp"
#include "base/thread_guard.hpp"
#include "base/utf8.hpp"
#include "vorn-shell/process_table.hpp"

extern char** environ;

namespace vorn::shell {

namespace platform = base::platform;
using base::Clock;
using namespace std::chrono_literals;

uint16_t clamp_pty_cols(uint16_t cols) { return std::clamp<uint16_t>(cols, 20, 400); }
uint16_t clamp_pty_rows(uint16_t rows) { return std::clamp<uint16_t>(rows, 5, 200); }

namespace {

std::string lowercased(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::vector<std::string> pty_shell_argv(const std::string& shell, const std::string& command) {
  std::string l = lowercased(shell);
  const char* flag = "-lc";
  if (ends_with(l, "cmd.exe") || ends_with(l, "cmd")) {
    flag = "/c";
  } else if (l.find("powershell") != std::string::npos || l.find("pwsh") != std::string::npos) {
    flag = "-Command";
  }
  return {shell, flag, command};
}

std::vector<std::string> host_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// ---- Registration and control messages --------------------------------------

base::Result<std::shared_ptr<PtySession::ControlChannel>> PtySession::begin_run() {
  std::lock_guard lock(mutex_);
  if (controls_) return base::fail("PTY session already running");
  controls_ = std::make_shared<ControlChannel>();
  return controls_;
}

void PtySession::end_run(const std::shared_ptr<ControlChannel>& controls) {
  // Closed first: a message sent from now on learns the run is over.
  controls->close();
  std::lock_guard lock(mutex_);
  if (controls_ == controls) controls_.reset();
}

base::Status PtySession::send(PtyControl message) {
  std::lock_guard lock(mutex_);
  if (!controls_) return base::fail("PTY session is not running");
  if (controls_->send(std::move(message)) != base::SendStatus::Sent) {
    return base::fail("PTY session is no longer available");
  }
  return {};
}

base::Status PtySession::write(std::string text) {
  return send(PtyControl{PtyControl::Kind::Write, std::move(text), 0, 0});
}

base::Status PtySession::resize(uint16_t cols, uint16_t rows) {
  return send(PtyControl{PtyControl::Kind::Resize, {}, clamp_pty_cols(cols), clamp_pty_rows(rows)});
}

PtyOutputGate::PtyOutputGate(uint64_t bound) : bound_(bound) {
  ready_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PtyOutputGate::~PtyOutputGate() {
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

void PtyOutputGate::take(uint64_t bytes) {
  pending_.fetch_add(bytes);
  chunks_.fetch_add(1);
}

void PtyOutputGate::release(uint64_t bytes, uint64_t chunks) {
  uint64_t now = pending_.load();
  while (!pending_.compare_exchange_weak(now, now >= bytes ? now - bytes : 0)) {}
  uint64_t count = chunks_.load();
  while (!chunks_.compare_exchange_weak(count, count >= chunks ? count - chunks : 0)) {}
  if (ready_fd_ >= 0 && !over_bound()) {
    uint64_t one = 1;
    while (::write(ready_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
  }
}

void PtyOutputGate::note_wait() {
  waits_.fetch_add(1);
  uint64_t drained = 0;
  while (ready_fd_ >= 0 && ::read(ready_fd_, &drained, sizeof drained) < 0 && errno == EINTR) {}
}

base::Status PtySession::kill() { return send(PtyControl{PtyControl::Kind::Kill, {}, 0, 0}); }

// ---- The run ---------------------------------------------------------------

namespace {

struct ReaderMessage {
  std::string text;
  bool end = false;
};
using OutputChannel = base::Channel<ReaderMessage>;

// Reads the controlling side until the terminal ends or the session wakes us
// through `wake` (then whatever is still unread is dropped: the run is over).
// While the gate is over its bound, the terminal is not read.
void pty_reader_loop(int controller, int wake, OutputChannel& out, PtyOutputGate& gate) {
  std::string buf(65536, '\0');
  base::utf8::StreamDecoder decoder;
  bool woken = false;
  for (;;) {
    while (gate.over_bound()) {
      // The readiness is cleared before the bound is looked at again, so a
      // release in between still wakes the poll.
      gate.note_wait();
      if (!gate.over_bound()) break;
      pollfd fds[2] = {{gate.ready_fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) {
        woken = true;
        break;
      }
    }
    if (woken) break;
    pollfd fds[2] = {{controller, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(controller, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: no follower is open any more.
    if (got <= 0) break;
    base::fault_point("pty.read");
    std::string text = decoder.feed(std::string_view(buf.data(), static_cast<size_t>(got)));
    if (!text.empty()) {
      gate.take(text.size());
      out.send(ReaderMessage{std::move(text)});
    }
  }
  std::string tail = decoder.finish();
  if (!tail.empty()) {
    gate.take(tail.size());
    out.send(ReaderMessage{std::move(tail)});
  }
  out.send(ReaderMessage{{}, true});
  out.close();
}

// The reader thread's entry: a reader that fails closes the channel without
// its end message, and the session ends the run with the failure.
void pty_reader_entry(int controller, int wake, OutputChannel& out, PtyOutputGate& gate,
                      base::FailureText& failure) {
  if (!base::guarded([&] { pty_reader_loop(controller, wake, out, gate); }, failure)) out.close();
}

std::optional<std::string> user_field(bool shell) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  const char* v = shell ? pw.pw_shell : pw.pw_dir;
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The host's environment, SHELL from the user database when the host has
// none, then the run's own entries on top.
std::vector<std::string> command_environment(const std::vector<std::string>& host,
                                             const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> index;
  auto set = [&](const std::string& name, const std::string& value) {
    auto [it, added] = index.try_emplace(name, env.size());
    if (added) env.push_back(name + "=" + value);
    else env[it->second] = name + "=" + value;
  };
  for (const auto& e : host) {
    std::string_view entry(e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(entry.substr(0, eq));
    if (index.count(name)) continue;
    index.emplace(name, env.size());
    env.emplace_back(entry);
  }
  if (!index.count("SHELL")) {
    if (auto sh = user_field(true)) set("SHELL", *sh);
  }
  for (const auto& [name, value] : extra) set(name, value);
  return env;
}

std::string home_directory(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.rfind("HOME=", 0) == 0 && e.size() > 5) return e.substr(5);
  }
  if (auto home = user_field(false)) return *home;
  return "/";
}

// Everything one run owns. Whatever way the run ends, the reader is woken and
// joined, the descriptors are closed, and a child still running is killed
// with its tree and reaped.
struct RunResources {
  platform::PtyPair pty;
  base::Child child;
  // Holds every program the command starts, however it detaches: a kill
  // ends them all. A command that ends by itself leaves its background
  // programs to live on.
  std::shared_ptr<base::platform::ProcessContainer> container;
  std::optional<pid_t> setup_group;
  int wake = -1;
  std::thread reader;
  OutputChannel output;
  base::FailureText reader_failure;

  ~RunResources() {
    stop_reader();
    if (child.valid() && !child.status()) {
      kill_tree_of_child(SIGKILL);
      end_container();
    }
    child = base::Child();  // SIGKILL and reap when still running
    close_fd(pty.controller);
    close_fd(pty.follower);
    close_fd(wake);
  }

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void stop_reader() {
    if (!reader.joinable()) return;
    uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {}
    reader.join();
  }

  // The command's groups, its session (which it leads, and which stays ours
  // while it is unreaped) and its tree, each with `sig`.
  void kill_tree_of_child(int sig) {
    pid_t pid = child.pid();
    // Once reaped, the pid and the session it led may belong to others.
    if (pid <= 0 || child.status()) return;
    std::vector<pid_t> groups;
    if (setup_group) push_unique_pid(groups, *setup_group);
    if (auto now = platform::pty_foreground_group(pty.controller)) push_unique_pid(groups, *now);
    for (pid_t g : groups) (void)platform::signal_group_in_session(g, pid, sig);
    for (const auto& member : platform::processes_in_session(pid)) (void)platform::signal_identity(member, sig);
    if (auto tree = identity_of(pid)) (void)kill_tree(*tree, sig);
  }

  void kill_everything() {
    kill_tree_of_child(SIGTERM);
    (void)child.signal(SIGKILL);
    kill_tree_of_child(SIGKILL);
    end_container();
  }

  // Kills what is left in the container (detached programs) and removes it.
  void end_container() {
    using namespace std::chrono_literals;
    if (container) container->kill(300ms);
  }
};

int32_t exit_code_of(const base::ExitStatus& s) {
  // A command ended by a signal reports 1, as terminal runs always have.
  if (s.signal) return 1;
  return s.code;
}

base::Err<base::Failure> setup_cancelled(const char* step, const std::string& abort_message) {
  return base::fail(std::string("PTY setup cancelled before ") + step + ": GenericFailure, " + abort_message);
}

// How the command is started on the terminal's follower side.
base::Result<base::SpawnOptions> command_spawn_options(const PtyStartRequest& request, int follower) {
  base::SpawnOptions spawn;
  spawn.program = request.shell;
  spawn.args = pty_shell_argv(request.shell, request.command);
  spawn.env = command_environment(request.host_env, request.env);
  // A directory that is not there is an error, not a reason to run the
  // command somewhere else; the error names it (the home directory is where
  // a run without `cwd` starts).
  const bool given = request.cwd.has_value();
  std::string dir = given ? *request.cwd : home_directory(*spawn.env);
  {
    struct stat st {};
    int e = ::stat(dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (e != 0) {
      return base::fail("Failed to spawn PTY command: " + std::string(given ? "working" : "home") + " directory " +
                        dir + ": " + base::errno_text(e));
    }
  }
  spawn.cwd = std::move(dir);
  spawn.fds = {{0, follower}, {1, follower}, {2, follower}};
  spawn.setsid = true;
  spawn.controlling_terminal = true;
  spawn.search_path = true;
  return spawn;
}

// The reader thread over the controlling side, which writes never block.
base::Status start_reader(RunResources& res, PtyOutputGate& gate) {
  // Writes must never block the loop on a command that does not read.
  int flags = ::fcntl(res.pty.controller, F_GETFL);
  if (flags < 0 || ::fcntl(res.pty.controller, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::fail("Failed to create PTY writer: " + base::errno_text(errno));
  }
  res.wake = ::eventfd(0, EFD_CLOEXEC);
  if (res.wake < 0) return base::fail("Failed to create PTY reader: " + base::errno_text(errno));
  try {
    res.reader = std::thread(pty_reader_entry, res.pty.controller, res.wake, std::ref(res.output), std::ref(gate),
                             std::ref(res.reader_failure));
  } catch (const std::exception& e) {
    return base::fail(std::string("PTY execution task failed: ") + e.what());
  }
  return {};
}

// The terminal, the command on it and the reader of its output.
base::Status set_up_run(RunResources& res, const PtyStartRequest& request, PtyOutputGate& gate,
                        const base::AbortToken& token) {
  {
    auto pair = platform::open_pty(request.cols, request.rows);
    if (!pair.ok()) return base::fail("Failed to open PTY: " + pair.error().message);
    res.pty = pair.value();
  }
  auto spawn = command_spawn_options(request, res.pty.follower);
  if (!spawn) return base::err(std::move(spawn).error());
  if (auto m = token.check_message()) return setup_cancelled("spawn", *m);
  res.container = base::platform::ProcessContainer::create();
  spawn->container = res.container;
  {
    auto child = base::spawn(*spawn);
    if (!child.ok()) return base::fail("Failed to spawn PTY command: " + child.error().message);
    res.child = std::move(child).value();
  }
  RunResources::close_fd(res.pty.follower);
  if (auto m = token.check_message()) return setup_cancelled("reader", *m);
  if (auto st = start_reader(res, gate); !st) return st;
  res.setup_group = platform::pty_foreground_group(res.pty.controller);
  return {};
}

// The session loop: input and controls go to the terminal, output to the
// sink, until the command has exited and its output is read, or a deadline
// passes after a kill or after the exit.
class SessionLoop {
 public:
  SessionLoop(RunResources& res, PtySession::ControlChannel& controls, const PtySession::Sink& on_chunk,
              PtyOutputGate& gate, bool release_here, const base::AbortToken& token)
      : res_(res), controls_(controls), on_chunk_(on_chunk), gate_(gate), release_here_(release_here),
        token_(token) {}

  base::Result<PtyRunOutcome> run() {
    auto reached_deadline = loop();
    if (!reached_deadline) return base::err(std::move(reached_deadline).error());
    if (*reached_deadline) {
      if (!exited_) {
        if (auto s = probe(); !s.ok()) return base::err(s.error());
      }
      last_drain();
    }
    if (auto s = reader_status(); !s.ok()) return base::err(s.error());
    return out_;
  }

 private:
  // Whether the loop ended at its deadline.
  base::Result<bool> loop() {
    for (;;) {
      if (!kill_sent_) notice_abort();
      take_controls();
      write_input();
      take_output();
      // The command is ended (with its tree) as the resources go.
      if (auto s = reader_status(); !s.ok()) return base::err(s.error());
      if (!exited_) {
        if (auto s = probe(); !s.ok()) return base::err(s.error());
        // Output still in the terminal gets a moment to arrive.
        if (exited_ && !reader_done_ && !deadline_) deadline_ = Clock::now() + 300ms;
      }
      if (deadline_ && Clock::now() >= *deadline_) return true;
      if (exited_ && reader_done_) return false;
      wait_round();
      if (exited_ && reader_done_) return false;
    }
  }

  base::Status reader_status() const {
    if (!reader_done_ || !res_.reader_failure.failed()) return {};
    return base::fail("PTY output reader failed: " + std::string(res_.reader_failure.text()));
  }

  void notice_abort() {
    if (auto m = token_.check_message()) {
      if (m->find("Timeout") != std::string::npos) out_.timed_out = true;
      else out_.cancelled = true;
      send_kill();
    }
  }

  void take_controls() {
    for (int i = 0; i < 64; ++i) {
      auto c = controls_.try_recv();
      if (!c.ok()) break;
      switch (c.value().kind) {
        case PtyControl::Kind::Write: pending_input_ += c.value().bytes; break;
        case PtyControl::Kind::Resize:
          (void)platform::resize_pty(res_.pty.controller, c.value().cols, c.value().rows);
          break;
        case PtyControl::Kind::Kill:
          out_.cancelled = true;
          send_kill();
          break;
      }
    }
  }

  void write_input() {
    while (!pending_input_.empty()) {
      ssize_t n = ::write(res_.pty.controller, pending_input_.data(), pending_input_.size());
      if (n > 0) {
        pending_input_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Full: the rest goes in a later round. Any other failure drops it.
      if (!(n < 0 && errno == EAGAIN)) pending_input_.clear();
      break;
    }
  }

  void take_output() {
    for (int i = 0; i < 256 && !reader_done_; ++i) {
      auto m = res_.output.try_recv();
      if (!m.ok()) {
        if (m.error() == base::RecvError::Closed) reader_done_ = true;
        break;
      }
      deliver(std::move(m.value()));
    }
  }

  // Waits a short round for output, or up to the deadline when that is nearer.
  void wait_round() {
    auto wait_until = Clock::now() + 16ms;
    if (deadline_ && *deadline_ < wait_until) wait_until = *deadline_;
    if (!reader_done_) {
      receive_until(wait_until);
    } else {
      std::this_thread::sleep_until(wait_until);
    }
  }

  // A last short drain; the reader is then woken and joined, even when a
  // process left in the background still holds the terminal open.
  void last_drain() {
    auto drain_end = Clock::now() + 50ms;
    while (!reader_done_) {
      auto now = Clock::now();
      if (now >= drain_end) break;
      receive_until(std::min(drain_end, now + 5ms));
    }
  }

  void receive_until(Clock::time_point until) {
    auto m = res_.output.recv(base::AbortToken(), until);
    if (m.ok()) deliver(std::move(m.value()));
    else if (m.error() == base::RecvError::Closed) reader_done_ = true;
  }

  void deliver(ReaderMessage&& m) {
    if (m.end) {
      reader_done_ = true;
      return;
    }
    uint64_t size = m.text.size();
    if (on_chunk_) on_chunk_(std::move(m.text));
    if (release_here_) gate_.release(size);
  }

  void send_kill() {
    if (kill_sent_) return;
    res_.kill_everything();
    deadline_ = Clock::now() + 300ms;
    kill_sent_ = true;
  }

  base::Status probe() {
    auto s = res_.child.try_wait();
    if (!s.ok()) return base::fail("Failed checking PTY status: " + s.error().message);
    if (s.value()) {
      exited_ = true;
      out_.exit_code = exit_code_of(*s.value());
    }
    return {};
  }

  RunResources& res_;
  PtySession::ControlChannel& controls_;
  const PtySession::Sink& on_chunk_;
  PtyOutputGate& gate_;
  const bool release_here_;
  const base::AbortToken& token_;
  PtyRunOutcome out_;
  bool kill_sent_ = false, exited_ = false, reader_done_ = false;
  std::optional<Clock::time_point> deadline_;
  std::string pending_input_;
};

}  // namespace

base::Result<PtyRunOutcome> PtySession::run(std::shared_ptr<ControlChannel> controls, const PtyStartRequest& request,
                                            const Sink& on_chunk, const base::AbortToken& token) {
  struct Unregister {
    PtySession* self;
    const std::shared_ptr<ControlChannel>& controls;
    ~Unregister() { self->end_run(controls); }
  } unregister{this, controls};

  if (auto m = token.check_message()) return setup_cancelled("openpty", *m);
  // Outlives the reader, which `res` joins.
  std::shared_ptr<PtyOutputGate> gate = request.gate ? request.gate : std::make_shared<PtyOutputGate>();
  const bool release_here = !request.gate || !on_chunk;
  RunResources res;
  if (auto st = set_up_run(res, request, *gate, token); !st) return base::err(std::move(st).error());
  return SessionLoop(res, *controls, on_chunk, *gate, release_here, token).run();
}

}  // namespace vorn::shell
