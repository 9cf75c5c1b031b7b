#pragma once
// Signal names and numbers as the trap and kill builtins take them, sending
// signals, and the signals that address the shell itself. The interpreter
// lives inside a host process, so a signal meant for "the shell" ($$, its
// process group, kill 0, kill -1) must never reach that host: it is queued
// on the interpreter, and the execution core acts on it between commands
// (its trap, or the signal's default effect on the shell).
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "tolv-core/error.hpp"
#include "tolv-core/jobs.hpp"

namespace tolv {

class Interpreter;

inline constexpr int kLastSignal = 31;

// "SIGHUP" .. "SIGSYS" for 1 to 31 as this platform numbers them; nullptr
// outside that range.
const char* signal_name(int number);
// The name of a real or pseudo-signal: "SIGTERM", "EXIT", ...
std::string trap_signal_name(const TrapSignal& signal);

// Every signal this platform has, real-time ones included, as listings
// name them: "SIGHUP" .. "SIGSYS", "SIGRTMIN", "SIGRTMIN+1" .. "SIGRTMAX";
// nothing for numbers the platform does not use.
std::optional<std::string> listed_signal_name(int number);
inline constexpr int kLastListedSignal = 64;
// The number of a signal name as kill takes it (case-insensitive, "SIG"
// optional, real-time names included); nothing for an unknown name.
std::optional<int> signal_number_for_name(std::string_view text);

// 0 is EXIT, 1 to 31 the platform's signals; anything else is
// InvalidSignal with the number as text.
Result<TrapSignal> trap_signal_from_number(int64_t number);
// Case-insensitive, with or without the "SIG" prefix; DEBUG, ERR, EXIT and
// RETURN are the pseudo-signals. InvalidSignal carries the text as given.
Result<TrapSignal> trap_signal_from_name(std::string_view text);
// A text that is a signed 32-bit decimal number goes by number, anything
// else by name.
Result<TrapSignal> parse_trap_signal(std::string_view text);

// What a signal does to a shell that has no trap for it.
enum class SignalEffect : uint8_t { Terminate, Ignore };
// Stop signals count as Ignore: an interpreter is not a process and
// cannot be stopped as one.
SignalEffect default_signal_effect(int number);

// Signals sent to the shell itself, waiting to be acted on. Interpreter
// clones share one queue, since they all answer to the same $$; only the
// main interpreter (subshell depth 0) takes from it.
class PendingSignals {
 public:
  // Queues the signal and wakes whoever waits on arrivals().
  void add(int number);
  // The lowest pending signal, removed from the queue.
  std::optional<int> take();
  bool any() const { return bits_.load(std::memory_order_acquire) != 0; }
  // Background children reaped while the main shell has a CHLD trap: the trap
  // runs once for each at the next point between commands. Kept apart from
  // the signal bits, so that no wait is cut short by them.
  void add_child_end() { child_ends_.fetch_add(1, std::memory_order_acq_rel); }
  uint32_t take_child_ends() { return child_ends_.exchange(0, std::memory_order_acq_rel); }
  bool any_child_end() const { return child_ends_.load(std::memory_order_acquire) != 0; }
  // Bit n set: signal n is pending (bit 0 stands for signal 64).
  static constexpr uint64_t signal_bit(int number) { return uint64_t{1} << (number & 63); }
  uint64_t pending() const { return bits_.load(std::memory_order_acquire); }

  // Signals the main shell has a trap for (a handler, or '' to ignore it),
  // kept in step by the trap builtin. Threads outside the shell (a runner
  // taking signals from the system) read it to tell whether the shell
  // answers a signal itself or should end by it.
  void set_trapped(int number, bool on);
  bool trapped(int number) const;
  bool any_trapped() const { return trapped_.load(std::memory_order_acquire) != 0; }
  uint64_t trapped_bits() const { return trapped_.load(std::memory_order_acquire); }
  // Changes at every add(); a blocking wait that a trap cuts short waits
  // on it.
  const vorn::base::Notifier& arrivals() const { return arrivals_; }
  // Set once, before the script runs, by a process that takes signals from
  // the system on another thread: moves the trapped signals that the system
  // holds pending onto this queue now, so that a signal sent while a command
  // ran is answered before the next command, without racing that thread.
  void set_collector(std::function<void()> collector) { collector_ = std::move(collector); }
  void collect() const {
    if (collector_) collector_();
  }
  // Wakes whoever waits on arrivals() without queueing anything (the system
  // holds a trapped signal that collect() will take).
  void wake() { arrivals_.notify_all(); }

 private:
  std::function<void()> collector_;
  std::atomic<uint64_t> bits_{0};
  std::atomic<uint64_t> trapped_{0};
  std::atomic<uint32_t> child_ends_{0};
  vorn::base::Notifier arrivals_;
};

// Whether kill(pid, ...) would reach the host process: its own pid, its own
// process group (negative, or 0 for "my group") or every process (-1).
bool signal_targets_shell(pid_t pid);

// Queues `number` on the shell's own queue (see PendingSignals). Signal 0
// (the existence check) changes nothing.
void deliver_signal_to_shell(Interpreter& shell, int number);
// For the execution core, between commands of the main interpreter: the
// next queued signal, or nothing (always nothing on clones).
std::optional<int> take_pending_signal(Interpreter& shell);
// The lowest queued signal the main interpreter has a trap that runs code
// for (it stays queued); nothing on clones.
std::optional<int> pending_trapped_signal(const Interpreter& shell);
// After the trap for `number` was set or removed: brings the queue's view
// of the trapped signals in step (only the main interpreter's traps count).
void note_trap_change(Interpreter& shell, int number);

// kill(pid, signal) for the kill builtin, traps and jobs. A pseudo-signal
// fails with InvalidSignal; a target that would reach the host goes to
// deliver_signal_to_shell instead; a failing kill() is FailedToSendSignal.
Status send_signal(Interpreter& shell, pid_t pid, const TrapSignal& signal);

}  // namespace tolv
