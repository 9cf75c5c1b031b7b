// getopts: one option per call from the given words or the positional
// parameters, with its position kept in OPTIND and two hidden variables.
#include <map>

#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/variable_builtins.hpp"

namespace tolv::builtins {

namespace {

// Where scans stopped inside a word, newest first: "OPTIND:stamp:char"
// entries, separated by blanks, each naming the index getopts stored, the
// assignment stamp OPTIND had right after and the next letter's position.
// A scan continues inside a word only when OPTIND still holds what one of
// them stored; an OPTIND assigned since then restarts it. Keeping several
// lets a function with its own `local OPTIND` call itself from inside its
// getopts loop: once the inner call returns, the caller's OPTIND is visible
// again and its scan goes on where it stopped.
constexpr const char* kScanPoints = "__GETOPTS_SCAN_POINTS";
constexpr size_t kMaxScanPoints = 64;

struct GetOptsCommand {
  std::string options_string;
  std::string variable_name;
  std::vector<std::string> args;

  static constexpr const char* about = "Parse command options";
  TOLV_RECORD_TABLE(GetOptsCommand,
                    operand("options_string", "OPTIONS_STRING", &GetOptsCommand::options_string,
                            "Specification for options")
                        .needed(),
                    operand("variable_name", "VARIABLE_NAME", &GetOptsCommand::variable_name,
                            "Name of variable to receive next option")
                        .needed(),
                    operands("args", "ARGS", &GetOptsCommand::args, "Arguments to parse").hyphens().rest())
};

struct OptionTable {
  std::map<char, bool> takes_argument;
  bool silent = false;
};

OptionTable parse_optstring(std::string_view spec) {
  OptionTable t;
  int last = -1;  // the option a ':' would give an argument, if any
  for (char c : spec) {
    if (c == ':') {
      if (last >= 0) {
        t.takes_argument[static_cast<char>(last)] = true;
      } else if (t.takes_argument.empty()) {
        t.silent = true;
      }
      continue;
    }
    if (t.takes_argument.count(c)) {
      last = -1;
      continue;
    }
    t.takes_argument[c] = false;
    last = static_cast<unsigned char>(c);
  }
  return t;
}

std::optional<int64_t> parse_int(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  size_t i = (*text)[0] == '+' || (*text)[0] == '-' ? 1 : 0;
  if (i == text->size() || text->size() > 19) return std::nullopt;
  for (size_t k = i; k < text->size(); ++k)
    if ((*text)[k] < '0' || (*text)[k] > '9') return std::nullopt;
  return read_decimal_integer(*text);
}

struct Outcome {
  bool more = true;
  std::string letter;
  std::optional<std::string> optarg;
  // Without an OPTARG text: OPTARG stays declared but without a value (an
  // option found that takes no argument) instead of being removed.
  bool optarg_declared = false;
  int64_t optind = 1;
  std::optional<int64_t> next_char;
};

struct GetOpts {
  ExecutionContext& ctx;
  const GetOptsCommand& cmd;
  InterpreterAccess access{ctx.shell};

  std::optional<std::string> text_of(const char* name) { return ctx.shell.env.get_str(name, &access); }

  bool reports_errors() {
    auto v = parse_int(text_of("OPTERR"));
    return !v || *v != 0;
  }

  uint64_t optind_stamp() {
    auto found = ctx.shell.env.get("OPTIND");
    return found ? found->second->assignment_stamp : 0;
  }

  Result<Outcome> scan(const OptionTable& table, const std::vector<std::string>& words, int64_t n,
                       int64_t char_pos) {
    Outcome out;
    const int64_t count = static_cast<int64_t>(words.size());
    if (n > count) {
      out.more = false;
      out.letter = "?";
      out.optind = count + 1;
      return out;
    }
    const std::string& w = words[static_cast<size_t>(n - 1)];
    if (w.size() < 2 || w[0] != '-' || w == "--") {
      out.more = false;
      out.letter = "?";
      out.optind = w == "--" ? n + 1 : n;
      return out;
    }
    if (char_pos < 1 || char_pos >= static_cast<int64_t>(w.size())) char_pos = 1;
    const char ch = w[static_cast<size_t>(char_pos)];
    const bool last = char_pos == static_cast<int64_t>(w.size()) - 1;
    auto it = ch == ':' ? table.takes_argument.end() : table.takes_argument.find(ch);
    auto complain = [&](const std::string& text) -> Status {
      if (table.silent || !reports_errors()) return {};
      return write_err(ctx, "getopts: " + text + " -- " + std::string(1, ch));
    };
    if (it != table.takes_argument.end() && it->second) {
      if (!last) {
        out.letter = std::string(1, ch);
        out.optarg = w.substr(static_cast<size_t>(char_pos) + 1);
        out.optind = n + 1;
      } else if (n < count) {
        out.letter = std::string(1, ch);
        out.optarg = words[static_cast<size_t>(n)];
        out.optind = n + 2;
      } else {
        auto st = complain("option requires an argument");
        if (!st.ok()) return fail(std::move(st).error());
        out.letter = table.silent ? ":" : "?";
        if (table.silent) out.optarg = std::string(1, ch);
        out.optind = n + 1;
      }
      return out;
    }
    if (it != table.takes_argument.end()) {
      out.letter = std::string(1, ch);
      out.optarg_declared = true;
    } else {
      auto st = complain("illegal option");
      if (!st.ok()) return fail(std::move(st).error());
      out.letter = "?";
      if (table.silent) out.optarg = std::string(1, ch);
    }
    if (last) {
      out.optind = n + 1;
    } else {
      out.optind = n;
      out.next_char = char_pos + 1;
    }
    return out;
  }

  // OPTARG keeps its attributes and loses its value; an integer one reads 0.
  Status clear_optarg() {
    ShellVariable* var = ctx.shell.env.find_in_scopes("OPTARG", ScopeFilter::AnyScope);
    if (!var) return ctx.shell.env.add("OPTARG", ShellVariable(), ScopeType::Global);
    if (var->readonly) return fail(ErrorKind::ReadonlyVariable);
    if (var->treat_as_integer) {
      return ctx.shell.env.update_or_add("OPTARG", AssignedValue::make_scalar("0"), UpdateAdjustment::Standard,
                                         ScopeFilter::AnyScope, ScopeType::Global);
    }
    var->value = ShellValue(ShellValue::Unset{UnsetKind::Untyped});
    return {};
  }

  Status store(const Outcome& out) {
    Interpreter& sh = ctx.shell;
    auto set = [&](const std::string& name, const std::string& value, UpdateAdjustment adj) {
      return sh.env.update_or_add(name, AssignedValue::make_scalar(value), adj, ScopeFilter::AnyScope,
                                  ScopeType::Global, sh.arithmetic ? &sh.arithmetic : nullptr);
    };
    Status st;
    if (out.optarg) {
      st = set("OPTARG", *out.optarg, UpdateAdjustment::Standard);
    } else if (out.optarg_declared) {
      st = clear_optarg();
    } else {
      auto removed = sh.env.unset("OPTARG");
      if (!removed.ok()) st = fail(std::move(removed).error());
    }
    // A readonly OPTARG or OPTIND is reported and the scan goes on.
    auto report_readonly = [&](const char* name) -> Status {
      if (st.ok() || st.error().kind() != ErrorKind::ReadonlyVariable) return st;
      return write_err(ctx, std::string(name) + ": readonly variable");
    };
    st = report_readonly("OPTARG");
    if (!st.ok()) return st;
    st = set("OPTIND", std::to_string(out.optind), UpdateAdjustment::Standard);
    st = report_readonly("OPTIND");
    if (!st.ok()) return st;
    std::string points;
    if (out.next_char) {
      points = std::to_string(out.optind) + ":" + std::to_string(optind_stamp()) + ":" +
               std::to_string(*out.next_char);
    }
    // The point this scan continued from is used up; the others stay.
    size_t kept = points.empty() ? 0 : 1;
    const std::string old = text_of(kScanPoints).value_or("");
    for (size_t at = 0; at < old.size() && kept < kMaxScanPoints;) {
      size_t end = old.find(' ', at);
      if (end == std::string::npos) end = old.size();
      std::string_view entry(old.data() + at, end - at);
      at = end + 1;
      if (entry.empty() || entry.substr(0, entry.rfind(':')) == resumed_from) continue;
      if (!points.empty()) points += ' ';
      points += entry;
      ++kept;
    }
    if (!points.empty() || !old.empty()) st = set(kScanPoints, points, UpdateAdjustment::Hidden);
    if (!st.ok()) return st;
    // The option's own variable comes last: when it cannot be set, the
    // scan has still moved on.
    st = set(cmd.variable_name, out.letter, UpdateAdjustment::Standard);
    if (!st.ok()) name_failed = true;
    return st;
  }

  bool name_failed = false;
  // "OPTIND:stamp" as this call found them.
  std::string resumed_from{};

  Result<ExecutionResult> run() {
    if (!is_valid_variable_name(cmd.variable_name)) {
      auto st = write_err(ctx, ctx.command_name + ": `" + cmd.variable_name + "': not a valid identifier");
      if (!st.ok()) return fail(std::move(st).error());
      return ExecutionResult{{}, ExitCode::general_error()};
    }
    OptionTable table = parse_optstring(cmd.options_string);
    auto optind_text = text_of("OPTIND");
    int64_t optind = parse_int(optind_text).value_or(1);

    // The scan continues inside a word only when OPTIND is what getopts
    // itself stored last and has not been assigned since.
    int64_t char_pos = 1;
    resumed_from = std::to_string(optind) + ":" + std::to_string(optind_stamp());
    const std::string points = text_of(kScanPoints).value_or("");
    for (size_t at = 0; at < points.size();) {
      size_t end = points.find(' ', at);
      if (end == std::string::npos) end = points.size();
      std::string_view entry(points.data() + at, end - at);
      at = end + 1;
      size_t colon = entry.rfind(':');
      if (colon == std::string_view::npos || entry.substr(0, colon) != resumed_from) continue;
      if (auto pos = parse_int(std::string(entry.substr(colon + 1)))) char_pos = *pos;
      break;
    }
    if (optind < 1) optind = 1;
    const std::vector<std::string>& words = cmd.args.empty() ? ctx.shell.current_positional_parameters() : cmd.args;
    auto out = scan(table, std::vector<std::string>(words), optind, char_pos);
    if (!out.ok()) return fail(std::move(out).error());
    auto st = store(*out);
    if (!st.ok() && name_failed && st.error().kind() == ErrorKind::ReadonlyVariable) {
      auto written = write_err(ctx, cmd.variable_name + ": readonly variable");
      if (!written.ok()) return fail(std::move(written).error());
      return ExecutionResult{{}, ExitCode::invalid_usage()};
    }
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult{{}, out->more ? ExitCode::success() : ExitCode::general_error()};
  }
};

}  // namespace

Result<ExecutionResult> getopts_builtin(ExecutionContext& ctx, ArgumentList args) {
  // "--" before the option string ends getopts' own options.
  if (args.size() > 1 && args[1].to_text() == "--") args.erase(args.begin() + 1);
  auto parsed = parse_known_builtin_args<GetOptsCommand>(std::move(args));
  if (auto* e = std::get_if<UsageError>(&parsed)) return report_usage_error(ctx, *e);
  auto& [cmd, rest] = std::get<std::pair<GetOptsCommand, ArgumentList>>(parsed);
  for (auto& w : rest) cmd.args.push_back(w.to_text());
  GetOpts g{ctx, cmd};
  auto r = g.run();
  if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  return r;
}

Result<std::string> getopts_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<GetOptsCommand>(name, kind, opts);
}

}  // namespace tolv::builtins
