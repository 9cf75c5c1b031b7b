// tolv: runs shell text without Node, for tests and benchmarks.
//   tolv [-e|-u|-x|-f|-C|-n|-v|-o name|+o name ...] -c 'script' [name [args...]]
//   tolv [options] file [args...]
//   tolv [options] < file          (no file: the script is standard input)
// Exits with the shell's status. Uses the process's own standard streams.
#include <fcntl.h>
#if TOLV_STATIC_RUNNER
#include <nss.h>
#endif
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "base/platform/process_handle.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/input_reader.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/external.hpp"
#include "tolv-core/history.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"
#include "tolv-core/scoped_state.hpp"
#include "tolv-core/signals.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tolv [-eufxCnv] [-o option] -c script [name [args...]]\n       tolv [options] file [args...]\n"
               "       tolv [options] -s [args...]\n");
  return 2;
}

bool apply_letter(tolv::InterpreterCreateOptions& o, char c, bool on) {
  if (c == 'l') {  // a login shell (only logout tells; no profile is read)
    o.login_shell = on;
    return true;
  }
  static const std::pair<char, const char*> letters[] = {
      {'e', "errexit"}, {'u', "nounset"}, {'x', "xtrace"}, {'f', "noglob"}, {'C', "noclobber"},
      {'n', "noexec"},  {'v', "verbose"}, {'a', "allexport"}, {'b', "notify"}, {'h', "hashall"},
      {'m', "monitor"}, {'B', "braceexpand"}, {'E', "errtrace"}, {'T', "functrace"}, {'P', "physical"},
      {'H', "histexpand"}, {'k', "keyword"}, {'t', "onecmd"}, {'p', "privileged"}};
  for (const auto& [letter, name] : letters) {
    if (letter == c) {
      (on ? o.set_options_on : o.set_options_off).push_back(name);
      return true;
    }
  }
  return false;
}

// The whole file, through plain reads (no stream machinery to set up).
// Reads all of `fd` into `text`; false with errno set on a read error.
bool read_all(int fd, std::string& text) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
}

bool read_script(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_all(fd, text);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// One line of the script from the shell's standard input as it stands now
// (`exec 0< file` switches it), appended to `text` with its newline; false
// once the input has ended or cannot be read. A pipe is read a byte at a
// time and a file is given back what was read past the line, so commands
// that read standard input get the lines after their own.
bool read_script_line(tolv::Interpreter& shell, const tolv::ExecutionParameters& params, std::string& text) {
  auto input = params.fd(shell.open_files, 0);
  if (!input) return false;
  tolv::builtins::UnitReader reader(*input, params, std::nullopt);
  bool any = false;
  for (;;) {
    unsigned char byte = 0;
    auto got = reader.next(byte);
    if (!got.ok() || *got != tolv::builtins::UnitReader::Got::Byte) return any;
    any = true;
    // A shell reading its script passes over NUL bytes.
    if (byte != 0) text.push_back(static_cast<char>(byte));
    if (byte == '\n') return true;
  }
}

// Whether `text` (whole lines) still lacks the rest of a command: it ends
// inside a quote, a compound command or a here-document, after an operator
// that needs more, or with a backslash that continues the line.
bool command_continues(const tolv::Interpreter& shell, const std::string& text) {
  if (text.size() >= 2 && text.back() == '\n') {
    size_t backslashes = 0;
    while (backslashes + 1 < text.size() && text[text.size() - 2 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) return true;
  }
  tolv::parser::ProgramReader reader(text);
  const auto settings = tolv::parse_settings_for(shell);
  auto aliases = tolv::alias_lookup_for(shell);
  for (;;) {
    auto item = reader.next(settings, aliases ? &*aliases : nullptr);
    // An error at the very end of the text is one more lines may mend.
    if (!item.ok()) return item.error().at_eof || item.error().offset >= text.size();
    if (!*item) return false;
    if ((*item)->heredoc_cut_off) return true;
  }
}

// A script read from standard input, as a shell reads one: a line at a
// time, each complete command run before the next line is read.
int run_script_from_input(tolv::Interpreter& shell, const std::string& name, tolv::ExecutionParameters& params) {
  tolv::CallFrame frame;
  frame.kind = tolv::CallFrameKind::Script;
  frame.script_kind = tolv::ScriptKind::CommandString;
  frame.name = name;
  frame.source_name = name;
  frame.args = shell.positional_parameters;
  auto frame_guard = tolv::push_call_frame(shell, std::move(frame));
  tolv::ExecutionResult result;
  std::string pending;
  size_t lines_before = 0;
  shell.script_lines_echoed_by_reader = true;
  bool ended = false;
  while (!ended) {
    ended = !read_script_line(shell, params, pending);
    if (pending.empty()) break;
    if (!ended && command_continues(shell, pending)) continue;
    if (ended) {
      // Input that ends in a lone backslash continues onto nothing.
      size_t backslashes = 0;
      while (backslashes < pending.size() && pending[pending.size() - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 1) pending.pop_back();
    }
    // Under `set -v` the lines are written as they are read.
    if (shell.options.verbose) {
      auto err = params.stderr_(shell.open_files);
      (void)err.write_all(pending.back() == '\n' ? pending : pending + "\n");
    }
    // The lines already run stand before the command as empty lines, so
    // that LINENO and error messages count from the start of the input.
    std::string text(lines_before, '\n');
    text += pending;
    lines_before += static_cast<size_t>(std::count(pending.begin(), pending.end(), '\n'));
    pending.clear();
    // A syntax error ends the script once the commands before it ran.
    tolv::parser::ProgramReader check(text);
    bool syntax_error = false;
    // The aliases defined so far take part, as they do when the text runs.
    const auto aliases = tolv::alias_lookup_for(shell);
    for (;;) {
      auto item = check.next(tolv::parse_settings_for(shell), aliases ? &*aliases : nullptr);
      if (!item.ok()) syntax_error = true;
      if (!item.ok() || !*item) break;
    }
    result = tolv::run_text(shell, text, name, params, tolv::TextKind::Script);
    if (syntax_error || result.next_control_flow.tag != tolv::ControlFlowTag::Normal) break;
  }
  return tolv::run_exit_trap(shell, params, result.exit_code.status());
}

}  // namespace

// SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM, sent by
// another process, go to the script's trap when it has one: the trap runs once
// the foreground command is over, as in a shell. Otherwise they end the runner
// as they end a shell, and take the programs it started with them: those run
// in process groups of their own, where a signal sent to the runner's group
// does not reach them. SIGWINCH and SIGCONT run their traps too and are
// otherwise passed over, as a shell's default is. The signals are blocked in
// every thread and taken by the main thread, which does nothing else: the
// shell's own thread ends the process when the script is over. (The runner is
// a process of its own; inside a host the host keeps its signals.)
struct EndingSignals {
  sigset_t set;
  std::atomic<int> caught{0};
  std::atomic<bool> shell_done{false};
  vorn::base::AbortToken token;
  std::mutex shell_mutex;
  std::shared_ptr<tolv::PendingSignals> shell_signals;  // the running shell's queue
  // The watching thread, the trapped signals it last left alone, and the signal that makes
  // it look at the traps again.
  pthread_t watcher{};
  std::atomic<bool> watcher_started{false};
  std::atomic<uint64_t> watched_trapped_bits{0};
  static inline const int kRewatch = SIGRTMIN + 4;
  // The watching thread looks for its signals through a descriptor, which shows a signal held
  // without taking it, and takes one only under `take_mutex`: the shell's thread, which looks
  // under the same lock between commands, then either finds an ending signal still held (and
  // ends the runner itself) or finds it caught. A signal is never in the watching thread's hands
  // unseen while a command starts.
  int watch_fd = -1;
  sigset_t watching;  // the signals the descriptor shows
  std::mutex take_mutex;
  // Tests: how long the watching thread lets a signal it has seen wait before taking it.
  unsigned watch_delay_ms = 0;

  // The attached queue, for the check between commands that takes no lock
  // (the runner attaches one queue, once, and keeps it to the end).
  std::atomic<const tolv::PendingSignals*> attached{nullptr};
  // What child_state_changes() was when the shell's thread last asked the system.
  uint64_t children_looked_at = ~uint64_t{0};

  void attach(std::shared_ptr<tolv::PendingSignals> signals) {
    std::lock_guard lock(shell_mutex);
    attached = signals.get();
    shell_signals = std::move(signals);
  }

  // Queues `sig` for the shell when it traps it (ignoring it counts).
  bool pass_to_shell(int sig) {
    std::lock_guard lock(shell_mutex);
    if (!shell_signals || shell_done || !shell_signals->trapped(sig)) return false;
    shell_signals->add(sig);
    return true;
  }

  EndingSignals() {
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH, SIGCONT})
      sigaddset(&set, sig);
    sigset_t blocked = set;
    sigaddset(&blocked, kRewatch);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    token.ensure_state();
    if (const char* delay = std::getenv("TOLV_TEST_WATCH_DELAY_MS")) watch_delay_ms = static_cast<unsigned>(std::atoi(delay));
  }

  static bool ignored_by_default(int sig) { return sig == SIGWINCH || sig == SIGCONT; }

  // On the shell's thread: takes the watched signals the system holds pending
  // that the shell traps (or that are passed over by default), so they are
  // answered in order with the commands. Untrapped ending signals stay for
  // the watching thread.
  void collect_pending() {
    const bool on_watcher = watcher_started && pthread_equal(pthread_self(), watcher);
    if (caught && !on_watcher) stand_down();
    // The watching thread learns of a changed trap before the next command runs: otherwise a
    // signal that command sends could still be taken by it, after the shell looked.
    const tolv::PendingSignals* queue = attached.load(std::memory_order_acquire);
    const uint64_t bits = queue ? queue->trapped_bits() : 0;
    // Between commands the system is asked only when a signal could be held that the script
    // must see before its next command: one sent by a child the shell has since heard end
    // or stop. Any other sender is not in step with the script: the watching thread takes
    // its signal at once, or, when trapped, queues it within a tick. (The kill builtin
    // queues a signal for the shell itself directly.)
    if (!on_watcher && watcher_started && bits == watched_trapped_bits.load()) {
      const uint64_t changes = vorn::base::platform::child_state_changes();
      if (changes == children_looked_at) return;
      children_looked_at = changes;
    }
    if (!on_watcher && bits != watched_trapped_bits.load() && watcher_started) {
      // However long the watching thread takes to be scheduled (a loaded machine can hold it
      // off for a long time), the next command waits for it: a bound here would let that
      // thread take a signal the script now traps, and run its trap late.
      (void)pthread_kill(watcher, kRewatch);
      while (bits != watched_trapped_bits.load() && !caught)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Whatever the watching thread has taken by now, it has also marked as caught.
    std::unique_lock take(take_mutex);
    if (caught && !on_watcher) {
      take.unlock();
      stand_down();
    }
    sigset_t pending, held;
    if (sigpending(&pending) != 0) return;
    // Between most commands nothing is held: one test of the whole set.
    sigandset(&held, &pending, &set);
    if (sigisemptyset(&held)) return;
    for (int sig = 1; sig <= tolv::kLastSignal; ++sig) {
      if (!sigismember(&held, sig)) continue;
      bool trapped = false;
      {
        std::lock_guard lock(shell_mutex);
        trapped = shell_signals && shell_signals->trapped(sig);
      }
      if (!trapped && on_watcher) continue;  // its own wait takes it next
      if (!trapped && !ignored_by_default(sig)) {
        // An ending signal that came while its trap was still set, or since: it ends the
        // runner here, before the next command, as it ends a shell.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        timespec none{0, 0};
        if (sigtimedwait(&one, nullptr, &none) != sig) continue;
        caught = sig;
        (void)vorn::base::signal_started_children(sig);
        end_by(sig);
      }
      if (!trapped) continue;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      timespec none{0, 0};
      if (sigtimedwait(&one, nullptr, &none) == sig && !pass_to_shell(sig) && !ignored_by_default(sig)) {
        // The trap went away in between: the signal ends the runner after all.
        ::kill(::getpid(), sig);
      }
    }
  }

  // The watching thread is ending the runner by a signal: no further command runs.
  [[noreturn]] void stand_down() {
    {
      std::lock_guard lock(shell_mutex);
      shell_done = true;
    }
    for (;;) ::pause();
  }

  // Whether the system holds one of the watched signals that the shell traps.
  bool trapped_signal_held() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    std::lock_guard lock(shell_mutex);
    if (!shell_signals || shell_done) return false;
    for (int sig = 1; sig <= tolv::kLastSignal; ++sig)
      if (sigismember(&set, sig) && sigismember(&pending, sig) && shell_signals->trapped(sig)) return true;
    return false;
  }

  // Takes the watched signals the shell does not trap; trapped ones stay with
  // the system until the shell's thread collects them between commands (so a
  // signal sent by a command is answered before the next one, as in a shell),
  // and a shell waiting in `wait` is woken to collect them.
  [[noreturn]] void watch() {
    int sig = 0;
    watcher = pthread_self();
    watcher_started = true;
    for (;;) {
      sigset_t wait_for = set;
      {
        std::lock_guard lock(shell_mutex);
        if (shell_signals && !shell_done) {
          for (int s = 1; s <= tolv::kLastSignal; ++s)
            if (sigismember(&set, s) && shell_signals->trapped(s)) sigdelset(&wait_for, s);
          watched_trapped_bits = shell_signals->trapped_bits();
        }
      }
      sigaddset(&wait_for, kRewatch);
      if (watch_fd < 0) {
        watch_fd = ::signalfd(-1, &wait_for, SFD_NONBLOCK | SFD_CLOEXEC);
        if (watch_fd < 0) for (;;) ::pause();
        watching = wait_for;
      } else if (std::memcmp(&watching, &wait_for, sizeof wait_for) != 0) {
        // The descriptor shows what the shell now leaves to this thread.
        if (::signalfd(watch_fd, &wait_for, 0) < 0) for (;;) ::pause();
        watching = wait_for;
      }
      pollfd look{watch_fd, POLLIN, 0};
      const int ready = ::poll(&look, 1, 50);
      if (ready < 0 && errno != EINTR) for (;;) ::pause();
      if (ready <= 0) {
        // A trapped signal still held a tick later came while a command ran: it is taken
        // and queued now, which also wakes a `wait` builtin.
        if (trapped_signal_held()) collect_pending();
        continue;
      }
      if (watch_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(watch_delay_ms));
      std::unique_lock take(take_mutex);
      // The shell's thread found it first and ends the runner itself.
      if (caught) for (;;) ::pause();
      timespec none{0, 0};
      sig = sigtimedwait(&wait_for, nullptr, &none);
      if (sig < 0 || sig == kRewatch) continue;
      // A trap set since the set was chosen still gets the signal.
      if (pass_to_shell(sig) || ignored_by_default(sig)) continue;
      caught = sig;
      break;
    }
    (void)vorn::base::signal_started_children(sig);
    // Waits that the shell is in kill what they wait for and return.
    token.state()->abort(vorn::base::AbortReason::Signal);
    for (int i = 0; i < 200 && !shell_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)vorn::base::signal_started_children(SIGKILL);
    end_by(sig);
  }

  // Called by the shell's thread once the script is over. Background work
  // may still run on detached threads: the process ends without tearing
  // down what they use.
  [[noreturn]] void finish(int status, int died_of = 0) {
    {
      std::lock_guard lock(shell_mutex);
      shell_done = true;
    }
    // The watching thread ends the process by the signal it caught.
    if (caught) for (;;) ::pause();
    // A signal the script sent itself, with no trap for it, ends the runner once the EXIT trap ran.
    if (died_of > 0) end_by(died_of);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }

  // In a forked copy of the runner (a background job, see
  // tolv::ProcessCopies): starts over for the copy's shell, with a watching
  // thread and a cancellation of its own. Nothing of the original's watcher
  // is left in the copy; its lock may have been held at the fork.
  void start_over_in_copy(tolv::Interpreter& shell, tolv::ExecutionParameters& params) {
    new (&shell_mutex) std::mutex();
    new (&take_mutex) std::mutex();
    // A descriptor of the original's shows the original's signals: the copy's thread makes its own.
    if (watch_fd >= 0) ::close(watch_fd);
    watch_fd = -1;
    caught = 0;
    shell_done = false;
    watcher_started = false;
    watched_trapped_bits = 0;
    token = vorn::base::AbortToken();
    token.ensure_state();
    params.cancel_token = token;
    // Keyboard interrupts the job ignores are ignored by the copy itself.
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int sig : {SIGINT, SIGQUIT}) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
        sigdelset(&set, sig);
        sigaddset(&ignored, sig);
      }
    }
    pthread_sigmask(SIG_UNBLOCK, &ignored, nullptr);
    attach(shell.pending_signals);
    shell.pending_signals->set_collector([this] { collect_pending(); });
    std::thread([this] { watch(); }).detach();
  }

  [[noreturn]] static void end_by(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
};

namespace {

EndingSignals& ending_signals();

// Background shell code starts as a forked copy of the runner, as a shell's
// job does: it runs on after the script and holds what it was given (an
// output pipe its caller reads among it).
const tolv::ProcessCopies kProcessCopies{
    1,  // the watching thread
    [](tolv::Interpreter& shell, tolv::ExecutionParameters& params) {
      ending_signals().start_over_in_copy(shell, params);
    },
    [](int status) { ending_signals().finish(status); },
};

// What still runs when the script is over runs on, as a shell's background
// jobs do: the process ends without ending them.
void let_running_jobs_be(tolv::Interpreter& shell) {
  auto keep = [](std::list<tolv::Job>& jobs) {
    for (auto& job : jobs) {
      if (job.state == tolv::JobState::Stopped) continue;
      for (auto& process : job.processes) {
        if (auto* child = std::get_if<std::shared_ptr<vorn::base::Child>>(&process.member); child && *child)
          (void)new std::shared_ptr<vorn::base::Child>(*child);
      }
    }
  };
  keep(shell.jobs.jobs());
  keep(shell.disowned_jobs);
  if (shell.orphaned_programs) (void)new std::shared_ptr<tolv::OrphanedPrograms>(shell.orphaned_programs);
}

// What the process started with, from one read of its status: the signals
// it ignores (bit n-1 for signal n; none can be caught yet, an exec resets
// handlers) and its file-creation mask. False when the status cannot be
// read or lacks either.
bool read_entry_state(uint64_t& ignored, mode_t& mask) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf); while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view status(buf, static_cast<size_t>(n));
  // The text after "\n<key>" and its blanks, up to the end of the line.
  auto field = [&](std::string_view key) -> std::string_view {
    size_t at = status.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
    const size_t end = status.find('\n', at);
    return status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  };
  const std::string_view ign = field("\nSigIgn:"), um = field("\nUmask:");
  unsigned umask_value = 0;
  auto r1 = std::from_chars(ign.data(), ign.data() + ign.size(), ignored, 16);
  auto r2 = std::from_chars(um.data(), um.data() + um.size(), umask_value, 8);
  if (ign.empty() || um.empty() || r1.ec != std::errc() || r2.ec != std::errc() ||
      r1.ptr != ign.data() + ign.size() || r2.ptr != um.data() + um.size())
    return false;
  mask = static_cast<mode_t>(umask_value & 0777);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#if TOLV_STATIC_RUNNER
  // A statically linked C library cannot load the system's lookup modules
  // (they need the shared one and crash the process), so user, group and
  // service names come from the system's files, which the library reads itself.
  for (const char* db : {"passwd", "group", "initgroups", "services"}) (void)::__nss_configure_lookup(db, "files");
#endif
  // The signals this process was started with ignored stay ignored for the
  // script (looked at before the runner changes any), and programs it starts
  // get back at their defaults what the runner ignores: the process's
  // dispositions are its own, so they are declared rather than read again at
  // every start.
  tolv::InterpreterCreateOptions o;
  uint64_t ignored_on_entry = 0;
  uint64_t entry_ignored_bits = 0;
  mode_t entry_mask = 0;
  const bool entry_known = read_entry_state(entry_ignored_bits, entry_mask);
  if (entry_known) {
    ignored_on_entry = (entry_ignored_bits << 1) & ((uint64_t{1} << (tolv::kLastSignal + 1)) - 2);
    o.umask = entry_mask;
  } else {
    for (int sig = 1; sig <= tolv::kLastSignal; ++sig) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) ignored_on_entry |= uint64_t{1} << sig;
    }
  }
  // A reader that went away must show up as a write error, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  if (entry_known) vorn::base::declare_signal_dispositions(entry_ignored_bits | uint64_t{1} << (SIGPIPE - 1));
  EndingSignals& ending = ending_signals();  // before any thread starts, so all inherit the mask
  tolv::allow_process_copies(&kProcessCopies);
  o.signals_ignored_on_entry = ignored_on_entry;
  std::optional<std::string> command_text;
  bool from_stdin = false;  // like a command string: no script file to name
  bool stdin_asked = false;  // -s: the script comes from standard input, every operand is an argument
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-c") {
      if (i + 1 >= argc) return usage();
      command_text = argv[++i];
      ++i;
      break;
    }
    if ((a == "-o" || a == "+o") && i + 1 < argc) {
      std::string name = argv[++i];
      if (tolv::find_set_o_option(name)) {
        (a[0] == '-' ? o.set_options_on : o.set_options_off).push_back(name);
      } else if (tolv::find_shopt_option(name)) {
        (a[0] == '-' ? o.shopt_options_on : o.shopt_options_off).push_back(name);
      } else {
        std::fprintf(stderr, "tolv: %s: invalid option name\n", name.c_str());
        return 2;
      }
      continue;
    }
    if ((a == "-O" || a == "+O") && i + 1 < argc) {
      (a[0] == '-' ? o.shopt_options_on : o.shopt_options_off).push_back(argv[++i]);
      continue;
    }
    if (a.size() >= 2 && (a[0] == '-' || a[0] == '+') && a != "-" ) {
      bool on = a[0] == '-';
      bool c_seen = false;
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'c' && on) {
          c_seen = true;
          continue;
        }
        if (a[k] == 's' && on) {
          stdin_asked = true;
          continue;
        }
        if (!apply_letter(o, a[k], on)) return usage();
      }
      if (c_seen) {
        if (i + 1 >= argc) return usage();
        command_text = argv[++i];
        ++i;
        break;
      }
      continue;
    }
    break;
  }

  std::string script_name;
  std::string text;
  std::vector<std::string> args;
  if (command_text) {
    o.commands_from_string = true;
    text = *command_text;
    script_name = i < argc ? argv[i++] : "tolv";
    for (; i < argc; ++i) args.push_back(argv[i]);
  } else if (i >= argc || stdin_asked) {
    // As a shell does with no script named: read the script from standard
    // input, a line at a time as it runs.
    if (::isatty(0)) return usage();
    for (; i < argc; ++i) args.push_back(argv[i]);
    script_name = "tolv";
    from_stdin = true;
    o.commands_from_stdin = true;
  } else {
    script_name = argv[i++];
    if (!read_script(script_name, text)) {
      std::fprintf(stderr, "tolv: %s: %s\n", script_name.c_str(), std::strerror(errno));
      return 127;
    }
    if (tolv::looks_binary(text)) {
      std::fprintf(stderr, "tolv: %s: cannot execute binary file\n", script_name.c_str());
      return 126;
    }
    // A shell reading its script passes over NUL bytes.
    std::erase(text, '\0');
    for (; i < argc; ++i) args.push_back(argv[i]);
  }
  if (!command_text && !from_stdin) {
    // A script read from a file or standard input that ends in a lone
    // backslash continues onto nothing: the backslash is dropped.
    size_t backslashes = 0;
    while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) text.pop_back();
  }
  o.shell_name = script_name;
  o.positional_parameters = args;
  o.open_files.set(0, tolv::OpenFile::stdin_());
  o.open_files.set(1, tolv::OpenFile::stdout_());
  o.open_files.set(2, tolv::OpenFile::stderr_());

  // The shell runs on a thread with a large stack (deep function nesting),
  // and ends the process from there.
  tolv::ShellThread runner([&] {
    int status = 2;
    int died_of = 0;
    try {
      auto created = tolv::Interpreter::create(o);
      if (!created.ok()) {
        std::fprintf(stderr, "tolv: %s\n", created.error().message().c_str());
        ending.finish(2);
      }
      tolv::Interpreter& shell = **created;
      // The runner's mask stays as it came: the shell's own is kept apart.
      if (entry_known) shell.process_umask = entry_mask;
      shell.process_is_own = true;
      // Handed over after creation: creating copies the table it is given.
      shell.builtins = tolv::builtins::default_builtins(true);
      ending.attach(shell.pending_signals);
      shell.pending_signals->set_collector([] { ending_signals().collect_pending(); });
      // Without `_` in the environment, $_ starts as the name the runner was started by.
      if (!shell.env.get("_"))
        (void)shell.env.update_or_add("_", tolv::AssignedValue::make_scalar(argv[0]), tolv::UpdateAdjustment::Standard,
                                      tolv::ScopeFilter::AnyScope, tolv::ScopeType::Global);
      shell.command_string_top_level = command_text.has_value();
      shell.lists_finished_jobs = !command_text.has_value();
      if (command_text) {
        (void)shell.env.update_or_add("BASH_EXECUTION_STRING", tolv::AssignedValue::make_scalar(*command_text),
                                      tolv::UpdateAdjustment::Standard, tolv::ScopeFilter::AnyScope,
                                      tolv::ScopeType::Global);
      }
      auto params = shell.default_execution_parameters();
      params.cancel_token = ending.token;
      // The history file the shell picked itself stays untouched at the end: a script has none
      // unless it names one (or inherits one), as in bash.
      std::optional<std::string> picked_history_file;
      if (!std::getenv("HISTFILE")) picked_history_file = shell.env.get_str("HISTFILE", nullptr);
      const auto kind = command_text || from_stdin ? tolv::ScriptKind::CommandString : tolv::ScriptKind::Executed;
      status = from_stdin ? run_script_from_input(shell, script_name, params)
                          : tolv::run_script_text(shell, text, script_name, params, kind);
      tolv::save_history_at_exit(shell, picked_history_file);
      died_of = shell.died_of_signal;
      let_running_jobs_be(shell);
      // The process ends right after: its variables go with it rather than
      // being freed entry by entry.
      (void)new tolv::VariableEnvironment(std::exchange(shell.env, tolv::VariableEnvironment()));
      shell.env.owner = &shell;
      // Tearing the shell down ends what it still holds (stopped jobs among it).
      created->reset();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolv: %s\n", e.what());
    }
    ending.finish(status, died_of);
  });
  runner.detach();
  ending.watch();
}

namespace {
EndingSignals& ending_signals() {
  static EndingSignals ending;
  return ending;
}
}  // namespace
