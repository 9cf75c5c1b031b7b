// tolv: runs shell text without Node, for tests and benchmarks.
//   tolv [-e|-u|-x|-f|-C|-n|-v|-o name|+o name ...] -c 'script' [name [args...]]
//   tolv [options] file [args...]
//   tolv [options] < file          (no file: the script is standard input)
// Exits with the shell's status. Uses the process's own standard streams.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"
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

}  // namespace

// SIGTERM, SIGINT and SIGHUP go to the script's trap when it has one: the
// trap runs once the foreground command is over, as in a shell. Otherwise
// they end the runner as they end a shell, and take the programs it started
// with them: those run in process groups of their own, where a signal sent
// to the runner's group does not reach them. The signals are blocked in
// every thread and taken by the main thread, which does nothing else: the
// shell's own thread ends the process when the script is over.
struct EndingSignals {
  sigset_t set;
  std::atomic<int> caught{0};
  std::atomic<bool> shell_done{false};
  vorn::base::AbortToken token;
  std::mutex shell_mutex;
  std::shared_ptr<tolv::PendingSignals> shell_signals;  // the running shell's queue

  void attach(std::shared_ptr<tolv::PendingSignals> signals) {
    std::lock_guard lock(shell_mutex);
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
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    token.ensure_state();
  }

  [[noreturn]] void watch() {
    int sig = 0;
    do {
      // Without a way to wait for the signals, leave the ending to the shell.
      if (sigwait(&set, &sig) != 0) for (;;) ::pause();
    } while (pass_to_shell(sig));
    caught = sig;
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
  [[noreturn]] void finish(int status) {
    {
      std::lock_guard lock(shell_mutex);
      shell_done = true;
    }
    // The watching thread ends the process by the signal it caught.
    if (caught) for (;;) ::pause();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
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

int main(int argc, char** argv) {
  // A reader that went away must show up as a write error, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  static EndingSignals ending;  // before any thread starts, so all inherit the mask
  tolv::InterpreterCreateOptions o;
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
    // input. It is read whole, so commands in it find that input at its end.
    if (::isatty(0)) return usage();
    for (; i < argc; ++i) args.push_back(argv[i]);
    script_name = "tolv";
    from_stdin = true;
    o.commands_from_stdin = true;
    if (!read_all(0, text)) {
      std::fprintf(stderr, "tolv: standard input: %s\n", std::strerror(errno));
      return 127;
    }
  } else {
    script_name = argv[i++];
    if (!read_script(script_name, text)) {
      std::fprintf(stderr, "tolv: %s: %s\n", script_name.c_str(), std::strerror(errno));
      return 127;
    }
    for (; i < argc; ++i) args.push_back(argv[i]);
  }
  if (!command_text) {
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
    try {
      auto created = tolv::Interpreter::create(o);
      if (!created.ok()) {
        std::fprintf(stderr, "tolv: %s\n", created.error().message().c_str());
        ending.finish(2);
      }
      tolv::Interpreter& shell = **created;
      // Handed over after creation: creating copies the table it is given.
      shell.builtins = tolv::builtins::default_builtins(true);
      ending.attach(shell.pending_signals);
      shell.command_string_top_level = command_text.has_value();
      shell.lists_finished_jobs = !command_text.has_value();
      if (command_text) {
        (void)shell.env.update_or_add("BASH_EXECUTION_STRING", tolv::AssignedValue::make_scalar(*command_text),
                                      tolv::UpdateAdjustment::Standard, tolv::ScopeFilter::AnyScope,
                                      tolv::ScopeType::Global);
      }
      auto params = shell.default_execution_parameters();
      params.cancel_token = ending.token;
      const auto kind = command_text || from_stdin ? tolv::ScriptKind::CommandString : tolv::ScriptKind::Executed;
      status = tolv::run_script_text(shell, text, script_name, params, kind);
      // The process ends right after: its variables and builtin table go with
      // it rather than being freed entry by entry.
      (void)new tolv::BuiltinTable(std::move(shell.builtins));
      (void)new tolv::VariableEnvironment(std::exchange(shell.env, tolv::VariableEnvironment()));
      shell.env.owner = &shell;
      // Tearing the shell down ends what it still holds (stopped jobs among it).
      created->reset();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolv: %s\n", e.what());
    }
    ending.finish(status);
  });
  runner.detach();
  ending.watch();
}
