// mapfile / readarray: lines (or delimited records) into an indexed array.
#include <climits>
#include <cstring>

#include "tolv-builtins/assign.hpp"
#include "tolv-builtins/input_reader.hpp"
#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/read.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/quoting.hpp"

namespace tolv::builtins {

namespace {

// One record up to and including the delimiter; false at the end of input.
// About what one array element costs beyond its text.
constexpr size_t kElementCost = 48;

Result<bool> read_record(UnitReader& reader, unsigned char delim, std::string& line, size_t limit) {
  line.clear();
  // As in bash, a NUL ends what the element keeps (its delimiter included);
  // the rest of the record is still consumed.
  bool cut = false;
  for (;;) {
    std::string_view run = reader.buffered();
    if (!run.empty()) {
      // What is buffered is scanned at once: up to the delimiter, and the
      // first NUL before it.
      const auto* found = static_cast<const char*>(std::memchr(run.data(), delim, run.size()));
      size_t end = found ? static_cast<size_t>(found - run.data()) : run.size();
      const auto* nul = delim != 0 && !cut ? static_cast<const char*>(std::memchr(run.data(), 0, end)) : nullptr;
      if (!cut) line.append(run.data(), nul ? static_cast<size_t>(nul - run.data()) : end);
      if (nul) cut = true;
      reader.consume(found ? end + 1 : end);
      if (line.size() > limit) return fail(ErrorKind::TooMuchData);
      if (!found) continue;
      // A NUL delimiter is not kept (a value holds no NUL), nor one after a cut.
      if (delim != 0 && !cut) line.push_back(static_cast<char>(delim));
      return true;
    }
    unsigned char c = 0;
    auto got = reader.next(c);
    if (!got.ok()) return fail(std::move(got).error());
    if (*got != UnitReader::Got::Byte) return !line.empty() || cut;
    if (c == delim && cut) return true;
    if (c == 0 && delim != 0) cut = true;
    if (cut) continue;
    if (c == 0) return true;
    line.push_back(static_cast<char>(c));
    if (c == delim) return true;
    if (line.size() > limit) return fail(ErrorKind::TooMuchData);
  }
}

}  // namespace

Result<ExecutionResult> mapfile_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<MapFileCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  auto parsed = parse_record_options<MapFileCommand>(words);
  if (parsed.error) {
    OpenFile err = ctx.stderr_();
    std::string text = parsed.error ? ctx.command_name + ": " + *parsed.error + "\n" : std::string();
    text += ctx.command_name + ": usage: " + ctx.command_name +
            " [-d delim] [-n count] [-O origin] [-s count] [-t] [-u fd] [-C callback] [-c quantum] [array]\n";
    (void)err.write_all(text);
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  unsigned char delim = '\n';
  int64_t count = 0, skip = 0, quantum = 5000, fd = 0;
  std::optional<int64_t> origin;
  bool chop = false;
  std::optional<std::string> callback;
  for (const auto& o : parsed.options) {
    std::optional<int64_t> v;
    if (o.letter != 'd' && o.letter != 't' && o.letter != 'C') v = parse_decimal_word(o.value);
    switch (o.letter) {
      case 'd': delim = static_cast<unsigned char>(o.value.empty() ? '\0' : o.value[0]); break;
      case 't': chop = true; break;
      case 'C': callback = o.value; break;
      case 'n':
        if (!v || *v < 0) return builtin_message(ctx, o.value + ": invalid line count", 1);
        count = *v;
        break;
      case 'O':
        if (!v || *v < 0) return builtin_message(ctx, o.value + ": invalid array origin", 1);
        origin = *v;
        break;
      case 's':
        if (!v || *v < 0) return builtin_message(ctx, o.value + ": invalid line count", 1);
        skip = *v;
        break;
      case 'c':
        if (!v || *v <= 0) return builtin_message(ctx, o.value + ": invalid callback quantum", 1);
        quantum = *v;
        break;
      case 'u':
        if (!v || *v < 0 || *v > INT_MAX) return builtin_message(ctx, o.value + ": invalid file descriptor specification", 1);
        fd = *v;
        break;
      default: break;
    }
  }
  std::string name = parsed.operands.empty() ? "MAPFILE" : parsed.operands[0];
  if (!is_valid_variable_name(name)) return builtin_message(ctx, "`" + name + "': not a valid identifier", 1);
  auto input = ctx.fd(static_cast<uint32_t>(fd));
  if (!input) return builtin_message(ctx, std::to_string(fd) + ": invalid file descriptor: Bad file descriptor", 1);
  if (auto existing = ctx.shell.env.get(name); existing && existing->second->value.is_assoc_kind()) {
    return builtin_message(ctx, name + ": not an indexed array", 1);
  }

  Interpreter& shell = ctx.shell;
  auto failed = [&](Error e) -> Result<ExecutionResult> { return fail(wrap_builtin_error(ctx.command_name, std::move(e))); };
  if (!origin) {
    auto st = shell.env.update_or_add(name, AssignedValue::make_array({}), UpdateAdjustment::Standard,
                                      ScopeFilter::AnyScope, ScopeType::Global, &shell.arithmetic);
    if (!st.ok()) return failed(std::move(st).error());
  }
  // Without a count the whole input is taken, so a pipe may be read in blocks.
  UnitReader reader(*input, ctx.params, std::nullopt, count == 0);
  std::string line;
  for (int64_t k = 0; k < skip; ++k) {
    auto more = read_record(reader, delim, line, shell.capture_limit);
    if (!more.ok()) return failed(std::move(more).error());
    if (!*more) return ExecutionResult::success();
  }
  int64_t index = origin.value_or(0);
  size_t kept = 0;
  // The array is looked up once; a callback may change or remove it, so
  // after one runs it is looked up again.
  auto find_target = [&]() -> ShellVariable* {
    ShellVariable* var = shell.env.find_in_scopes(name, ScopeFilter::AnyScope);
    return var && !var->treat_as_nameref ? var : nullptr;
  };
  ShellVariable* target = find_target();
  for (int64_t stored = 1;; ++index, ++stored) {
    auto more = read_record(reader, delim, line, shell.capture_limit);
    if (!more.ok()) return failed(std::move(more).error());
    if (!*more) break;
    // Each element costs its bookkeeping too, so a flood of short lines
    // stays within the bound as well.
    kept += line.size() + kElementCost;
    if (kept > shell.capture_limit) return failed(Error(ErrorKind::TooMuchData));
    if (chop && !line.empty() && line.back() == static_cast<char>(delim)) line.pop_back();
    if (callback && stored % quantum == 0) {
      std::string text = *callback + " " + std::to_string(index) + " " + quote_always(line, QuoteStyle::SingleQuote);
      auto r = run_nested_text(shell, text, ctx.params, ctx.command_name);
      if (!r.ok()) return failed(std::move(r).error());
      target = find_target();
    }
    if (target) {
      if (auto room = shell.env.reserve(kCountedElementBytes + line.size()); !room.ok()) return failed(std::move(room).error());
    }
    if (target) shell.env.note_element(name, line);
    auto st = target ? target->store_element(static_cast<uint64_t>(index), std::move(line), &shell.arithmetic)
                     : shell.env.store_array_element(name, static_cast<uint64_t>(index), std::move(line),
                                                     ScopeType::Global, &shell.arithmetic);
    if (!st.ok()) return failed(std::move(st).error());
    if (!target) target = find_target();
    if (count != 0 && stored >= count) break;
    if (index == INT64_MAX) break;
  }
  return ExecutionResult::success();
}

}  // namespace tolv::builtins
