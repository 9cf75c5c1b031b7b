// trap: handlers for signals and for EXIT, DEBUG, ERR and RETURN.
#include <algorithm>

#include "tolv-builtins/shell_control.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/signals.hpp"

namespace tolv::builtins {

namespace {

constexpr const char* kTrapUsage = "trap [-lp] [[arg] signal_spec ...]";

int trap_number(const TrapSignal& s) {
  if (!s.is_pseudo()) return s.number;
  if (s.pseudo_name == "DEBUG") return kTrapDebug;
  if (s.pseudo_name == "ERR") return kTrapErr;
  if (s.pseudo_name == "RETURN") return kTrapReturn;
  return kTrapExit;
}

// POSIX mode names signals without their "SIG".
std::string trap_name(int n, bool posix) {
  switch (n) {
    case kTrapDebug: return "DEBUG";
    case kTrapErr: return "ERR";
    case kTrapExit: return "EXIT";
    case kTrapReturn: return "RETURN";
    default: {
      auto name = listed_signal_name(n);
      if (!name) return std::to_string(n);
      std::string_view text = *name;
      if (posix && text.starts_with("SIG")) text.remove_prefix(3);
      return std::string(text);
    }
  }
}

// Listing order: EXIT, the signals by number, then DEBUG, ERR and RETURN.
int listing_rank(int n) {
  if (n == kTrapExit) return 0;
  if (n == kTrapReturn) return 100;
  return n;
}

std::string trap_line(int n, const TrapHandler& h, bool posix) {
  return "trap -- " + single_quote_text(h.text) + " " + trap_name(n, posix) + "\n";
}

// POSIX mode shows a signal without a trap as reset to its default.
std::string default_trap_line(int n) { return "trap -- - " + trap_name(n, true) + "\n"; }

// The real-time signals past the ones traps take, as the POSIX listing
// names them: 32 and 33 by number, then RTMIN+k up to 49 and RTMAX-k.
std::string realtime_trap_line(int n) {
  std::string name = n < 34    ? std::to_string(n)
                     : n == 34 ? "RTMIN"
                     : n < 50  ? "RTMIN+" + std::to_string(n - 34)
                     : n < 64  ? "RTMAX-" + std::to_string(64 - n)
                               : "RTMAX";
  return "trap -- - " + name + "\n";
}

// The table `trap -l` and `kill -l` print: five entries to a line, each
// number right-aligned to two places, ")" and the name, tab-separated.
std::string signal_table() {
  std::string out;
  int col = 0;
  for (int n = 1; n <= kLastListedSignal; ++n) {
    auto name = listed_signal_name(n);
    if (!name) continue;
    std::string num = std::to_string(n);
    if (num.size() < 2) num = " " + num;
    out += num + ") " + *name;
    if (++col == 5) {
      out += "\n";
      col = 0;
    } else {
      out += "\t";
    }
  }
  if (col != 0) out += "\n";
  return out;
}

}  // namespace

std::string full_signal_table() { return signal_table(); }

Result<ExecutionResult> trap_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<TrapCommand>(ctx, words, kTrapUsage);
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  OpenFile out = ctx.stdout_();
  auto write = [&](const std::string& text) -> Status { return out.write_all(text); };

  if (opts->has('l')) {
    auto st = write(signal_table());
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    return ExecutionResult::success();
  }
  auto& operands = opts->operands;
  // A subshell shows the traps it was started with until it sets its own.
  const auto& shown = shell.inherited_traps ? *shell.inherited_traps : shell.traps;
  if (operands.empty()) {
    std::vector<int> numbers;
    for (const auto& [n, h] : shown) numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end(), [](int a, int b) { return listing_rank(a) < listing_rank(b); });
    std::string text;
    if (opts->has('p') && shell.options.posix) {
      // -p lists every condition there is, EXIT first.
      auto add = [&](int n) {
        if (auto it = shown.find(n); it != shown.end()) text += trap_line(n, it->second, true);
        else text += default_trap_line(n);
      };
      add(kTrapExit);
      for (int n = 1; n <= kLastSignal; ++n) add(n);
      for (int n = kLastSignal + 1; n <= 64; ++n) {
        if (auto it = shown.find(n); it != shown.end()) text += trap_line(n, it->second, true);
        else text += realtime_trap_line(n);
      }
      for (int n : {kTrapDebug, kTrapErr, kTrapReturn}) add(n);
      numbers.clear();
    }
    for (int n : numbers) text += trap_line(n, shown.at(n), shell.options.posix);
    auto st = write(text);
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    return ExecutionResult::success();
  }
  bool failed = false;
  if (opts->has('p')) {
    std::string text;
    for (const auto& w : operands) {
      auto sig = parse_trap_signal(w);
      if (!sig.ok()) {
        write_builtin_message(ctx, w + ": invalid signal specification");
        failed = true;
        continue;
      }
      int n = trap_number(*sig);
      if (auto it = shown.find(n); it != shown.end()) text += trap_line(n, it->second, shell.options.posix);
      else if (shell.options.posix) text += default_trap_line(n);
    }
    auto st = write(text);
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    return ExecutionResult::with_status(failed ? 1 : 0);
  }

  // `trap SIG ...` with a first word that is itself a signal (or "-")
  // resets; otherwise the first word is the handler.
  std::optional<std::string> handler;
  size_t first_signal = 0;
  const std::string& first = operands.front();
  bool first_is_number = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (first == "-") {
    first_signal = 1;
  } else if (first_is_number && parse_trap_signal(first).ok()) {
    first_signal = 0;
  } else if (operands.size() == 1 && !shell.options.posix && parse_trap_signal(first).ok()) {
    first_signal = 0;
  } else {
    handler = first;
    first_signal = 1;
  }
  if (first_signal >= operands.size()) {
    write_builtin_message(ctx, "usage: " + std::string(kTrapUsage));
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  std::string source;
  if (!shell.call_stack.empty()) source = shell.call_stack.back().source_name;
  // Setting or resetting a trap ends the view of the parent's traps.
  if (shell.inherited_traps) shell.inherited_traps.reset();
  for (size_t i = first_signal; i < operands.size(); ++i) {
    auto sig = parse_trap_signal(operands[i]);
    if (!sig.ok()) {
      write_builtin_message(ctx, operands[i] + ": invalid signal specification");
      failed = true;
      continue;
    }
    int n = trap_number(*sig);
    // A signal ignored when the shell started cannot be trapped or reset.
    if (n > 0 && n < 64 && (shell.signals_ignored_on_entry & (uint64_t{1} << n))) continue;
    if (handler) {
      shell.traps[n] = TrapHandler{*handler, source};
    } else {
      shell.traps.erase(n);
    }
    note_trap_change(shell, n);
  }
  return ExecutionResult::with_status(failed ? 1 : 0);
}

}  // namespace tolv::builtins
