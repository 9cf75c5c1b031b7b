// umask and ulimit. Both act on the interpreter's own values, which the
// programs it starts receive; the host process keeps its mask and limits.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>

#include "tolv-builtins/resources.hpp"
#include "tolv-builtins/shell_control.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

namespace {

// --- umask ---------------------------------------------------------------------

std::string octal_mask(mode_t m) {
  // Room for the four digits %04o gives here plus the terminator; the & 07777 keeps the number
  // from growing past four.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

std::string symbolic_mask(mode_t m) {
  // A mask holds what is denied while the symbolic form shows what is allowed, so the bits are
  // inverted first: mask 0022 gives 0755, and the three calls get 7, 5 and 5.
  mode_t allowed = ~m & 0777;
  return "u=" + symbolic_umask((allowed >> 6) & 7) + ",g=" + symbolic_umask((allowed >> 3) & 7) +
         ",o=" + symbolic_umask(allowed & 7);
}

// Applies a symbolic mode ("u=rwx,g-w,a+r") to the permissions the mask
// allows; the message on failure.
std::optional<std::string> apply_symbolic(std::string_view mode, mode_t& mask) {
  // The clauses edit the allowed bits, and the mask is written back only after the last one, so a
  // bad clause leaves the caller's value as it was. With mask 0022, "g+w" turns 0755 into 0775,
  // which comes back as mask 0002.
  mode_t bits = ~mask & 0777;
  size_t i = 0;
  while (true) {
    mode_t who = 0;
    for (; i < mode.size(); ++i) {
      char c = mode[i];
      if (c == 'u') who |= 0700;
      else if (c == 'g') who |= 0070;
      else if (c == 'o') who |= 0007;
      else if (c == 'a') who |= 0777;
      else break;
    }
    // A clause that names no class, such as "+x", applies to all three.
    if (who == 0) who = 0777;
    // One operator per clause, then only r, w and x up to the comma.
    if (i >= mode.size()) return std::string("`") + '\0' + "': invalid symbolic mode operator";
    char op = mode[i];
    if (op != '+' && op != '-' && op != '=') return "`" + std::string(1, op) + "': invalid symbolic mode operator";
    ++i;
    mode_t perm = 0;
    for (; i < mode.size() && mode[i] != ','; ++i) {
      char c = mode[i];
      if (c == 'r') perm |= 0444;
      else if (c == 'w') perm |= 0222;
      else if (c == 'x') perm |= 0111;
      else return "`" + std::string(1, c) + "': invalid symbolic mode character";
    }
    // Each letter set its bit for user, group and other alike; this keeps the classes named. "g=w"
    // goes from 0222 to 0020.
    perm &= who;
    if (op == '+') bits |= perm;
    else if (op == '-') bits &= ~perm;
    else bits = (bits & ~who) | perm;
    if (i >= mode.size()) break;
    // Another clause must follow, so a mode ending in a comma, like "u=r,", fails on the next pass
    // for want of an operator.
    ++i;  // the comma
  }
  mask = ~bits & 0777;
  return std::nullopt;
}

// --- ulimit --------------------------------------------------------------------

struct LimitRow {
  char letter;
  const char* name;
  const char* unit;  // nullptr: a plain count
  int resource;      // -1: pipe size, a fixed value
  // Base units in one displayed unit: value_text divides by it and ulimit_builtin multiplies by
  // it, so it must not be zero.
  uint64_t factor;
};

// The resources this platform has, in the order `ulimit -a` lists them.
constexpr LimitRow kRows[] = {
    {'R', "real-time non-blocking time", "microseconds", RLIMIT_RTTIME, 1},
    {'c', "core file size", "blocks", RLIMIT_CORE, 1024},
    {'d', "data seg size", "kbytes", RLIMIT_DATA, 1024},
    {'e', "scheduling priority", nullptr, RLIMIT_NICE, 1},
    {'f', "file size", "blocks", RLIMIT_FSIZE, 1024},
    {'i', "pending signals", nullptr, RLIMIT_SIGPENDING, 1},
    {'l', "max locked memory", "kbytes", RLIMIT_MEMLOCK, 1024},
    {'m', "max memory size", "kbytes", RLIMIT_RSS, 1024},
    {'n', "open files", nullptr, RLIMIT_NOFILE, 1},
    {'p', "pipe size", "512 bytes", -1, 512},
    {'q', "POSIX message queues", "bytes", RLIMIT_MSGQUEUE, 1},
    {'r', "real-time priority", nullptr, RLIMIT_RTPRIO, 1},
    {'s', "stack size", "kbytes", RLIMIT_STACK, 1024},
    {'t', "cpu time", "seconds", RLIMIT_CPU, 1},
    {'u', "max user processes", nullptr, RLIMIT_NPROC, 1},
    {'v', "virtual memory", "kbytes", RLIMIT_AS, 1024},
    {'x', "file locks", nullptr, RLIMIT_LOCKS, 1},
};
// Shown as 8, since the pipe row counts in units of 512 bytes.
constexpr uint64_t kPipeBytes = 4096;

// The pointer is into the static table, so it stays valid; nullptr means the platform has no such
// resource.
const LimitRow* row_for(char letter) {
  for (const auto& r : kRows)
    if (r.letter == letter) return &r;
  return nullptr;
}

Result<LimitPair> read_limit(const Interpreter& shell, const LimitRow& row) {
  // The pipe row's -1 is no resource number, so it must be answered before the lookup below.
  if (row.resource < 0) return LimitPair{kPipeBytes, kPipeBytes};
  return get_resource_limit(shell, ResourceKind{ResourceKind::Type::Os, row.resource});
}

std::string value_text(uint64_t v, const LimitRow& row) {
  // Tested before dividing, or infinity would print as a large number. Other values round down:
  // 1536 bytes in a row with factor 1024 prints as 1.
  if (v >= kLimitInfinity) return "unlimited";
  return std::to_string(v / row.factor);
}

std::string listing_line(const LimitRow& row, const std::string& value) {
  std::string unit = row.unit ? "(" + std::string(row.unit) + ", -" + row.letter + ") "
                              : "(-" + std::string(1, row.letter) + ") ";
  // The widths are minimums, so a longer name pushes the line out instead of being cut. The value
  // is appended outside the buffer and its length doesn't matter here.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-20s %20s", row.name, unit.c_str());
  return buf + value + "\n";
}

}  // namespace

Result<ExecutionResult> umask_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<UmaskCommand>(ctx, words, "umask [-p] [-S] [mode]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  bool symbolic = opts->has('S');
  if (!opts->operands.empty()) {
    const std::string& mode = opts->operands.front();
    // Work on a copy, so that the shell's mask changes only once the whole mode has been accepted.
    mode_t mask = shell.umask_value;
    // The first character alone picks the octal form, so "8" is reported as a number out of range
    // and not as a bad symbolic mode.
    if (!mode.empty() && mode[0] >= '0' && mode[0] <= '9') {
      uint64_t v = 0;
      bool ok = true;
      for (char c : mode) {
        // Checking v before each multiplication stops a long digit string early, before it could
        // overflow.
        if (c < '0' || c > '7' || v > 07777) {
          ok = false;
          break;
        }
        v = v * 8 + static_cast<uint64_t>(c - '0');
      }
      if (!ok || v > 07777) {
        write_builtin_message(ctx, mode + ": octal number out of range");
        return ExecutionResult{{}, ExitCode::general_error()};
      }
      // The digits above 0777 are accepted but dropped: 1022 sets 0022.
      mask = static_cast<mode_t>(v & 0777);
    } else if (auto bad = apply_symbolic(mode, mask)) {
      write_builtin_message(ctx, *bad);
      return ExecutionResult{{}, ExitCode::general_error()};
    }
    shell.umask_value = mask;
    // Setting a mask is silent, even with -p, unless -S asks to see the result.
    if (!symbolic) return ExecutionResult::success();
  }
  std::string text = symbolic ? symbolic_mask(shell.umask_value) : octal_mask(shell.umask_value);
  if (opts->has('p')) text = (symbolic ? "umask -S " : "umask ") + text;
  OpenFile out = ctx.stdout_();
  auto st = out.write_all(text + "\n");
  if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
  return ExecutionResult::success();
}

Result<ExecutionResult> ulimit_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  Interpreter& shell = ctx.shell;
  auto usage_error = [&](const std::string& text) {
    write_builtin_message(ctx, text);
    OpenFile err = ctx.stderr_();
    (void)err.write_all("ulimit: usage: ulimit [-SHabcdefiklmnpqrstuvxPRT] [limit]\n");
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  };
  // The options are ULimitCommand's: -S, -H, -a and a letter per resource,
  // whose value is the rest of its word or a next word without a leading "-".
  // A resource this platform lacks is refused as an unknown letter is, in order.
  auto parsed = parse_prepared(shell_builtin_command<ULimitCommand>(), words);
  bool hard = false, soft = false, all = false;
  // Each resource asked for, in the order given, with its new value if any.
  std::vector<std::pair<const LimitRow*, std::optional<std::string>>> asked;
  for (const auto& o : parsed.matches->in_order()) {
    if (o.id == "hard") hard = true;
    else if (o.id == "soft") soft = true;
    else if (o.id == "all") all = true;
    else if (const LimitRow* row = row_for(static_cast<char>(o.letter))) asked.emplace_back(row, o.value);
    else return usage_error(std::string("-") + static_cast<char>(o.letter) + ": invalid option");
  }
  // Checked after the loop, so that a letter refused there is reported ahead of the parser's own
  // error.
  if (parsed.error) return usage_error(parsed.error->word + ": invalid option");
  if (const auto& operands = parsed.matches->operands(); !operands.empty()) {
    // A bare number sets the file size. Otherwise it goes to the last resource if that has no
    // value yet: in "-c -S 5", -c can't take "-S" as its value, so the 5 arrives here as an
    // operand.
    if (asked.empty()) asked.emplace_back(row_for('f'), operands[0]);
    else if (!asked.back().second) asked.back().second = operands[0];
  }
  // -a only lists: values given with other letters are not applied, and a limit that can't be read
  // shows as "unknown" without changing the status.
  if (all) {
    std::string text;
    for (const auto& row : kRows) {
      auto pair = read_limit(shell, row);
      text += listing_line(row, pair.ok() ? value_text(hard ? pair->hard : pair->soft, row) : "unknown");
    }
    return output_and_status(ctx, text, 0);
  }
  if (asked.empty()) asked.emplace_back(row_for('f'), std::nullopt);

  bool failed = false;
  std::string text;
  // Counts the queries alone, so that a single one prints a bare value and several print labelled
  // lines, however many limits are being set alongside.
  size_t shown = 0;
  for (const auto& [row, value] : asked)
    if (!value) ++shown;
  for (const auto& [row, value] : asked) {
    // Read even when setting, since "hard", "soft" and the side left unchanged all need the
    // current pair.
    auto pair = read_limit(shell, *row);
    if (!pair.ok()) {
      write_builtin_message(ctx, std::string(row->name) + ": cannot get limit: " + pair.error().message());
      failed = true;
      continue;
    }
    if (!value) {
      std::string v = value_text(hard ? pair->hard : pair->soft, *row);
      text += shown > 1 ? listing_line(*row, v) : v + "\n";
      continue;
    }
    uint64_t n = 0;
    if (*value == "unlimited") {
      n = kLimitInfinity;
    } else if (*value == "hard") {
      // Already in base units, so the row's factor is not applied.
      n = pair->hard;
    } else if (*value == "soft") {
      n = pair->soft;
    } else {
      bool ok = !value->empty();
      for (char c : *value) ok = ok && c >= '0' && c <= '9';
      // Eighteen digits always fit in 64 bits, so stoull below cannot throw.
      if (ok && value->size() > 18) ok = false;
      if (!ok) {
        write_builtin_message(ctx, *value + ": invalid number");
        failed = true;
        continue;
      }
      n = std::stoull(*value);
      // Dividing the ceiling first avoids overflow in the product; anything too large becomes
      // unlimited. "-c 100" gives 102400.
      n = n > kLimitInfinity / row->factor ? kLimitInfinity : n * row->factor;
    }
    if (row->resource < 0) {
      write_builtin_message(ctx, std::string(row->name) + ": cannot modify limit: Invalid argument");
      failed = true;
      continue;
    }
    // Without -H or -S both limits change.
    uint64_t new_soft = (soft || !hard) ? n : pair->soft;
    // With only -S the hard limit keeps its current value, and with only -H the soft one does;
    // giving both acts like giving neither.
    uint64_t new_hard = (hard || !soft) ? n : pair->hard;
    // Limits are applied one at a time, so those already set stay set when a later one fails.
    auto st = set_resource_limit(shell, ResourceKind{ResourceKind::Type::Os, row->resource}, new_soft, new_hard);
    if (!st.ok()) {
      auto io = st.error().io_error();
      write_builtin_message(ctx, std::string(row->name) + ": cannot modify limit: " +
                                     (io ? io->message() : st.error().message()));
      failed = true;
    }
  }
  // The values that could be read are still printed when another resource failed.
  return output_and_status(ctx, text, failed ? 1 : 0);
}

}  // namespace tolv::builtins
