#include "vorn-shell/session_commands.hpp"

#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/record_fields.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/signals.hpp"
#include "vorn-shell/cancel.hpp"

namespace vorn::shell {

namespace {

using tolv::builtins::UsageError;

constexpr const char* kCommandName = "vorn-shell";

struct SleepCommand {
  std::vector<std::string> durations;

  static constexpr const char* internal_name = kCommandName;
  static constexpr bool help_flag = false;
  static constexpr const char* about =
      "Wait for the sum of the given durations (a number with an optional s, m, h or d suffix)";
  TOLV_RECORD_TABLE(SleepCommand,
                    operands("durations", "DURATIONS", &SleepCommand::durations, "Durations to wait for").needed())
};

struct TimeoutCommand {
  std::string duration;
  std::vector<std::string> command;

  static constexpr const char* internal_name = kCommandName;
  static constexpr bool help_flag = false;
  static constexpr const char* about = "Run a command and cancel it when the duration expires (status 124)";
  TOLV_RECORD_TABLE(TimeoutCommand,
                    operand("duration", "DURATION", &TimeoutCommand::duration, "How long the command may run").needed(),
                    operands("command", "COMMAND", &TimeoutCommand::command, "The command and its arguments")
                        .needed()
                        .rest()
                        .hyphens())
};

void write_err(tolv::ExecutionContext& ctx, const std::string& text) { (void)ctx.stderr_().write_all(text); }

// The options scripts give the timeout program before its duration: which
// signal to send, when to follow it with SIGKILL, whether to report the
// command's own status instead of 124, and a note on expiry.
struct TimeoutOptions {
  int signal = SIGTERM;
  std::string signal_name = "TERM";
  std::optional<uint64_t> kill_after_ms;
  bool preserve_status = false;
  bool verbose = false;
};

// Takes the options in front of the duration off `args` (the command's
// name first). Returns the
// message of a bad option (with its status, 125), or nothing.
std::optional<std::string> take_timeout_options(tolv::ArgumentList& args, TimeoutOptions& opts) {
  size_t i = 1;  // after the command's name
  auto value_of = [&](std::string_view word, std::string_view long_name, char short_name,
                      std::optional<std::string>& value) -> bool {
    if (word.size() > long_name.size() + 1 && word.substr(0, long_name.size()) == long_name &&
        word[long_name.size()] == '=') {
      value = std::string(word.substr(long_name.size() + 1));
      return true;
    }
    bool whole = word == long_name || (word.size() == 2 && word[0] == '-' && word[1] == short_name);
    bool joined = word.size() > 2 && word[0] == '-' && word[1] == short_name;
    if (joined) {
      value = std::string(word.substr(2));
      return true;
    }
    if (!whole) return false;
    if (i + 1 < args.size()) value = args[++i].to_text();
    return true;
  };
  for (; i < args.size(); ++i) {
    if (!args[i].is_text()) break;
    std::string word = args[i].to_text();
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9') || word[1] == '.') break;
    std::optional<std::string> value;
    if (word == "--preserve-status") {
      opts.preserve_status = true;
    } else if (word == "--foreground") {
      // No terminal is handed to a command here: nothing to keep in front.
    } else if (word == "-v" || word == "--verbose") {
      opts.verbose = true;
    } else if (value_of(word, "--signal", 's', value)) {
      if (!value) return "timeout: option requires an argument -- 's'\n";
      std::string_view v = *value;
      std::optional<int> number;
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos && v.size() < 4) {
        number = std::stoi(std::string(v));
        if (*number > tolv::kLastListedSignal) number.reset();
      } else {
        number = tolv::signal_number_for_name(v);
      }
      if (!number) return "timeout: " + *value + ": invalid signal\n";
      opts.signal = *number;
      auto listed = tolv::listed_signal_name(*number);
      opts.signal_name = *number == 0 ? "0" : listed ? listed->substr(3) : std::to_string(*number);
    } else if (value_of(word, "--kill-after", 'k', value)) {
      if (!value) return "timeout: option requires an argument -- 'k'\n";
      auto ms = parse_duration(*value);
      if (!ms) return "timeout: invalid time interval '" + *value + "'\n";
      opts.kill_after_ms = *ms;
    } else {
      break;  // the record's own parser reports it
    }
  }
  if (i > 1) args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())));
  return std::nullopt;
}

tolv::ExecutionResult status(uint8_t s) { return tolv::ExecutionResult::with_status(s); }

}  // namespace

std::chrono::steady_clock::time_point deadline_after_ms(uint64_t ms) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  if (ms >= static_cast<uint64_t>(room)) return steady_clock::time_point::max();
  return now + milliseconds(static_cast<int64_t>(ms));
}

std::optional<uint64_t> parse_duration(std::string_view raw) {
  std::string_view text = base::utf8::trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  // "inf" and "infinity" (any case) wait as long as a duration can: scripts
  // write `sleep infinity` to block until they are stopped.
  if (text.size() <= 9) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower[0] == '+') lower.erase(0, 1);
    if (lower == "inf" || lower == "infinity") return UINT64_MAX;
  }
  double factor = 1;
  char last = text.back();
  bool letter = (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z');
  if (letter) {
    switch (last) {
      case 's': factor = 1; break;
      case 'm': factor = 60; break;
      case 'h': factor = 3600; break;
      case 'd': factor = 86400; break;
      default: return std::nullopt;
    }
    text.remove_suffix(1);
  }
  // The usual decimal syntax only: optional sign, digits, fraction, exponent.
  std::string number(text);
  size_t i = 0;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  size_t digits = 0;
  while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i, ++digits;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != number.size()) return std::nullopt;
  double value = std::strtod(number.c_str(), nullptr);
  if (std::signbit(value)) return std::nullopt;
  double ms = (factor * value) * 1000.0;
  if (!std::isfinite(ms)) return std::nullopt;
  ms = std::round(ms);  // half away from zero
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

tolv::Result<tolv::ExecutionResult> sleep_builtin(tolv::ExecutionContext& ctx, tolv::ArgumentList args) {
  auto parsed = tolv::builtins::parse_builtin_args<SleepCommand>(args);
  if (auto* e = std::get_if<UsageError>(&parsed)) return tolv::builtins::report_usage_error(ctx, *e);
  const auto& cmd = std::get<SleepCommand>(parsed);
  if (ctx.params.cancelled()) return status(130);
  uint64_t total = 0;
  for (const auto& d : cmd.durations) {
    auto ms = parse_duration(d);
    if (!ms) {
      write_err(ctx, "sleep: invalid time interval '" + d + "'\n");
      return status(1);
    }
    total = *ms > UINT64_MAX - total ? UINT64_MAX : total + *ms;
  }
  auto until = deadline_after_ms(total);
  if (!ctx.params.cancel_token) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, until, [] { return false; });
    return status(0);
  }
  // The token's own deadline is the run's, not ours: only a stored reason or
  // a passed run deadline ends the sleep early.
  auto fired = ctx.params.cancel_token->wait(until);
  return status(fired == base::AbortReason::None ? 0 : 130);
}

tolv::Result<tolv::ExecutionResult> timeout_builtin(tolv::ExecutionContext& ctx, tolv::ArgumentList args) {
  TimeoutOptions opts;
  if (auto bad = take_timeout_options(args, opts)) {
    write_err(ctx, *bad);
    return status(125);
  }
  auto parsed = tolv::builtins::parse_builtin_args<TimeoutCommand>(args);
  if (auto* e = std::get_if<UsageError>(&parsed)) return tolv::builtins::report_usage_error(ctx, *e);
  const auto& cmd = std::get<TimeoutCommand>(parsed);
  if (ctx.params.cancelled()) return status(130);
  auto ms = parse_duration(cmd.duration);
  if (!ms) {
    write_err(ctx, "timeout: invalid time interval '" + cmd.duration + "'\n");
    return status(125);
  }
  if (cmd.command.empty()) {
    write_err(ctx, "timeout: missing command\n");
    return status(125);
  }
  std::string text;
  for (const auto& w : cmd.command) {
    if (!text.empty()) text += ' ';
    text += shell_quote(w);
  }

  // The command runs on this thread with a token of its own; a watcher ends
  // it when the duration expires (the processes it started get SIGTERM,
  // then the token fires, which stops the interpreter and kills a waited
  // program) or when the run itself is cancelled.
  base::AbortToken own;
  own.ensure_state();
  auto processes = std::make_shared<RunProcesses>();
  tolv::ExecutionParameters params = ctx.params;
  params.cancel_token = own;
  params.spawn_watch = std::make_shared<ChainedSpawnWatch>(processes, ctx.params.spawn_watch);

  struct Watch {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool expired = false;
    bool killed = false;  // the token was fired: the command was stopped, not ended
    bool signalled_itself = false;  // no program took the signal: the token stood in for it
  };
  auto watch = std::make_shared<Watch>();
  auto deadline = deadline_after_ms(*ms);
  base::AbortToken outer = ctx.params.cancel_token.value_or(base::AbortToken());
  const int signal = opts.signal;
  const std::optional<uint64_t> kill_after = opts.kill_after_ms;
  auto watcher = base::submit_blocking_future([watch, own, processes, deadline, outer, signal, kill_after]() {
    std::unique_lock lock(watch->m);
    uint64_t waker = 0;
    if (outer.state()) {
      lock.unlock();
      waker = outer.state()->notifier().add_waker([watch] {
        std::lock_guard l(watch->m);
        watch->cv.notify_all();
      });
      lock.lock();
    }
    auto outer_fired = [&] { return outer.fired() != base::AbortReason::None; };
    for (;;) {
      if (watch->done || outer_fired()) break;
      auto until = deadline;
      if (outer.deadline() && *outer.deadline() < until) until = *outer.deadline();
      if (watch->cv.wait_until(lock, until) == std::cv_status::timeout && !watch->done) {
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
    }
    bool expired = !watch->done && !outer_fired();
    watch->expired = expired;
    size_t reached = 0;
    if (expired && signal != 0) {
      lock.unlock();
      reached = processes->signal_all(signal);
      lock.lock();
    }
    // With a kill-after time the command may end on its own after the
    // signal; without one, or when the signal reached no program (a builtin
    // or shell code runs), it is stopped at once.
    bool stopped_by_signal = expired && reached == 0;
    watch->signalled_itself = stopped_by_signal;
    if (expired && kill_after && reached > 0) {
      auto until = deadline_after_ms(*kill_after);
      if (outer.deadline() && *outer.deadline() < until) until = *outer.deadline();
      while (!watch->done && !outer_fired() && watch->cv.wait_until(lock, until) != std::cv_status::timeout) {
      }
    }
    bool done = watch->done;
    if (!done && !stopped_by_signal) watch->killed = true;
    lock.unlock();
    if (waker) outer.state()->notifier().remove_waker(waker);
    if (done) return;
    own.state()->abort(base::AbortReason::Signal);
    // What the command started goes, also what it left in the background.
    kill_in_passes(*processes);
  });

  // Its programs end by the watcher's signal, which the status 124 tells instead of a report.
  const bool unreported_before = std::exchange(ctx.shell.signal_deaths_unreported, true);
  auto result = tolv::run_string(ctx.shell, text, params, "vorn-engine:timeout");
  ctx.shell.signal_deaths_unreported = unreported_before;
  {
    std::lock_guard lock(watch->m);
    watch->done = true;
    watch->cv.notify_all();
  }
  watcher.wait();
  if (ctx.params.cancelled()) return status(130);
  if (!watch->expired) return result;
  if (opts.verbose) {
    write_err(ctx, "timeout: sending signal " + opts.signal_name + " to command '" + cmd.command[0] + "'\n");
    if (watch->killed && opts.kill_after_ms)
      write_err(ctx, "timeout: sending signal KILL to command '" + cmd.command[0] + "'\n");
  }
  // SIGKILL, asked for or sent after the kill-after time, reports itself
  // whatever the options. A command that ended by itself after the signal
  // keeps its status under --preserve-status; one that had to be stopped
  // ends as the signal ends a program.
  if (opts.signal == SIGKILL || (watch->killed && opts.kill_after_ms)) return status(128 + SIGKILL);
  if (opts.preserve_status) {
    if (!watch->killed && !watch->signalled_itself && result.ok()) return result;
    return status(static_cast<uint8_t>(128 + opts.signal));
  }
  return status(124);
}

tolv::Result<std::string> sleep_content(std::string_view name, tolv::HelpContentKind kind,
                                        tolv::HelpContentOptions options) {
  return tolv::builtins::render_builtin_content<SleepCommand>(name, kind, options, kCommandName);
}

tolv::Result<std::string> timeout_content(std::string_view name, tolv::HelpContentKind kind,
                                          tolv::HelpContentOptions options) {
  return tolv::builtins::render_builtin_content<TimeoutCommand>(name, kind, options, kCommandName);
}

}  // namespace vorn::shell
