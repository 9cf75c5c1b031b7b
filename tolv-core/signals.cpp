/*
 * Translates between signal numbers, names and trap specifications, and keeps the queue of signals
 * meant for the shell itself. A trap argument is tried as a number first and as a name after that,
 * and both routes end in a TrapSignal or an InvalidSignal error. Sending splits on the target: one
 * that would reach the host process sets a bit in PendingSignals, any other goes to kill(). The
 * bits are atomics, so signals can be added from another thread while the main interpreter takes
 * them. Repeated arrivals of one signal merge into a single bit until it is taken.
 */
#include "tolv-core/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "tolv-core/interpreter.hpp"

namespace tolv {

namespace {

// Indexed by number on the platform the engine is built for.
constexpr const char* kSignalNames[kLastSignal + 1] = {
    nullptr,    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",   "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",  "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",  "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
};
static_assert(SIGHUP == 1 && SIGKILL == 9 && SIGTERM == 15 && SIGCHLD == 17 && SIGSYS == 31,
              "signal names are laid out for Linux numbering");

constexpr std::string_view kPseudo[] = {"DEBUG", "ERR", "EXIT", "RETURN"};

// Accepts one optional sign and then at least one digit, so "+" and "" are refused and "-5"
// passes. The size of the number is left to the caller.
bool is_decimal_number(std::string_view t) {
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> listed_signal_name(int number) {
  if (number >= 1 && number <= kLastSignal) return std::string(kSignalNames[number]);
  const int rtmin = SIGRTMIN, rtmax = SIGRTMAX;
  // SIGRTMIN is a run-time value in glibc, which keeps the first real-time signals for itself.
  // With a range of 34 to 64, numbers 32 and 33 have no name.
  if (number < rtmin || number > rtmax || number > kLastListedSignal) return std::nullopt;
  if (number == rtmin) return std::string("SIGRTMIN");
  if (number == rtmax) return std::string("SIGRTMAX");
  // The lower half counts up from RTMIN, the upper half down from RTMAX.
  if (number - rtmin <= (rtmax - rtmin) / 2) return "SIGRTMIN+" + std::to_string(number - rtmin);
  // With a range of 34 to 64 the half is 15, so 49 is "SIGRTMIN+15" and 50 is "SIGRTMAX-14".
  return "SIGRTMAX-" + std::to_string(rtmax - number);
}

std::optional<int> signal_number_for_name(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string full = upper.rfind("SIG", 0) == 0 ? upper : "SIG" + upper;
  // Comparing against the listed names settles every spelling a listing can show. Only offsets
  // past the middle, such as "RTMIN+20" (54 when SIGRTMIN is 34), go on to the parsing below.
  for (int n = 1; n <= kLastListedSignal; ++n) {
    auto name = listed_signal_name(n);
    if (name && *name == full) return n;
  }
  // RTMIN+k takes any offset that stays within the real-time range, written
  // as a number may be (leading blanks, a plus sign).
  std::string_view rest(full);
  if (!rest.starts_with("SIGRTMIN+")) return std::nullopt;
  rest.remove_prefix(9);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n')) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  // Three digits at most keep k at 999 or less, so the arithmetic cannot overflow before the range
  // check.
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  int k = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    k = k * 10 + (c - '0');
  }
  const int rtmin = SIGRTMIN, rtmax = SIGRTMAX;
  if (rtmin + k > rtmax || rtmin + k > kLastListedSignal) return std::nullopt;
  return rtmin + k;
}

const char* signal_name(int number) {
  if (number < 1 || number > kLastSignal) return nullptr;
  return kSignalNames[number];
}

std::string trap_signal_name(const TrapSignal& signal) {
  if (signal.is_pseudo()) return signal.pseudo_name;
  if (auto n = listed_signal_name(signal.number)) return *n;
  // A number in range but without a name, such as 32 under glibc, is shown as its digits.
  return std::to_string(signal.number);
}

Result<TrapSignal> trap_signal_from_number(int64_t number) {
  if (number == 0) return TrapSignal::pseudo("EXIT");
  // The range is checked on the 64-bit value, so the cast to int cannot lose bits.
  if (number >= 1 && number <= kLastListedSignal) return TrapSignal::real(static_cast<int>(number));
  return fail(Error::with_text(ErrorKind::InvalidSignal, std::to_string(number)));
}

Result<TrapSignal> trap_signal_from_name(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto p : kPseudo)
    if (upper == p) return TrapSignal::pseudo(std::string(p));
  std::string full = upper.rfind("SIG", 0) == 0 ? upper : "SIG" + upper;
  for (int n = 1; n <= kLastSignal; ++n)
    if (full == kSignalNames[n]) return TrapSignal::real(n);
  if (auto n = signal_number_for_name(upper); n && *n > kLastSignal) return TrapSignal::real(*n);
  return fail(Error::with_text(ErrorKind::InvalidSignal, std::string(text)));
}

Result<TrapSignal> parse_trap_signal(std::string_view text) {
  if (is_decimal_number(text)) {
    // std::from_chars reads a minus sign but not a plus sign, so the plus is dropped first.
    std::string_view digits = text[0] == '+' ? text.substr(1) : text;
    int32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number too large for 32 bits leaves this branch and fails as an unknown name, with the
    // same error kind and text.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (v == 0) return TrapSignal::pseudo("EXIT");
      if (v >= 1 && v <= kLastListedSignal) return TrapSignal::real(v);
      // The text as given, so "+15x"-like spellings are never rewritten.
      return fail(Error::with_text(ErrorKind::InvalidSignal, std::string(text)));
    }
  }
  return trap_signal_from_name(text);
}

SignalEffect default_signal_effect(int number) {
  switch (number) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU: return SignalEffect::Ignore;
    default: return SignalEffect::Terminate;
  }
}

void PendingSignals::add(int number) {
  // signal_bit keeps only the low six bits, so without this check 65 would be queued as signal 1.
  if (number < 1 || number > kLastListedSignal) return;
  bits_.fetch_or(signal_bit(number), std::memory_order_acq_rel);
  // The bit is set before the wake-up, so a woken waiter finds the signal already pending.
  arrivals_.notify_all();
}

void PendingSignals::set_trapped(int number, bool on) {
  if (number < 1 || number > kLastListedSignal) return;
  if (on) {
    trapped_.fetch_or(signal_bit(number), std::memory_order_acq_rel);
  } else {
    trapped_.fetch_and(~signal_bit(number), std::memory_order_acq_rel);
  }
}

bool PendingSignals::trapped(int number) const {
  if (number < 1 || number > kLastListedSignal) return false;
  return (trapped_.load(std::memory_order_acquire) & signal_bit(number)) != 0;
}

std::optional<int> PendingSignals::take() {
  uint64_t cur = bits_.load(std::memory_order_acquire);
  while (cur != 0) {
    // Lowest number first; bit 0 (the last real-time signal) comes last.
    uint64_t rest = cur & ~uint64_t{1};
    int bit = rest != 0 ? __builtin_ctzll(rest) : 0;
    // A failed exchange reloads cur, and the next round picks the lowest bit again. A signal added
    // meanwhile is therefore kept, and two takers cannot get the same one.
    if (bits_.compare_exchange_weak(cur, cur & ~(uint64_t{1} << bit), std::memory_order_acq_rel))
      return bit == 0 ? kLastListedSignal : bit;
  }
  return std::nullopt;
}

bool signal_targets_shell(pid_t pid) {
  if (pid == 0 || pid == -1) return true;
  if (pid > 0) return pid == ::getpid();
  // Here pid is below -1 and names a process group by its negated number.
  return -pid == ::getpgrp();
}

void deliver_signal_to_shell(Interpreter& shell, int number) {
  if (number == 0 || !shell.pending_signals) return;
  shell.pending_signals->add(number);
}

std::optional<int> take_pending_signal(Interpreter& shell) {
  if (shell.is_copy || !shell.pending_signals) return std::nullopt;
  // Collecting first lets a signal the system still holds be taken in this same call.
  shell.pending_signals->collect();
  return shell.pending_signals->take();
}

std::optional<int> pending_trapped_signal(const Interpreter& shell) {
  if (shell.is_copy || !shell.pending_signals) return std::nullopt;
  shell.pending_signals->collect();
  uint64_t bits = shell.pending_signals->pending();
  // Signal 1 moves from bit 1 to bit 0 and signal 64 from bit 0 to bit 63, so counting trailing
  // zeros visits signals in numeric order.
  bits = (bits >> 1) | (bits << 63);  // bit n-1 for signal n
  while (bits != 0) {
    int n = __builtin_ctzll(bits) + 1;
    bits &= bits - 1;
    // An empty trap text means the signal is ignored, so it is passed over and the search goes on
    // to higher numbers.
    if (auto t = shell.traps.find(n); t != shell.traps.end() && !t->second.text.empty()) return n;
  }
  return std::nullopt;
}

void note_trap_change(Interpreter& shell, int number) {
  if (number < 1 || number > kLastListedSignal || shell.is_copy || !shell.pending_signals) return;
  // A trap with empty text counts as trapped here, unlike in pending_trapped_signal, because the
  // shell still answers that signal itself.
  shell.pending_signals->set_trapped(number, shell.traps.contains(number));
}

Status send_signal(Interpreter& shell, pid_t pid, const TrapSignal& signal) {
  if (signal.is_pseudo()) return fail(Error::with_text(ErrorKind::InvalidSignal, trap_signal_name(signal)));
  // This test must come before kill(). For pid 0 or -1 the request ends in the queue, and signal 0
  // succeeds without queueing anything.
  if (signal_targets_shell(pid)) {
    deliver_signal_to_shell(shell, signal.number);
    return {};
  }
  if (::kill(pid, signal.number) != 0) return fail(ErrorKind::FailedToSendSignal);
  return {};
}

}  // namespace tolv
