// help and enable: the two builtins that work on the builtin table.
#include <fnmatch.h>

#include <algorithm>

#include "tolv-builtins/flow_control.hpp"

namespace tolv::builtins {

namespace {

// Implements help and enable on top of the shell's builtin table, where each registration carries
// its own disabled flag. Both build their listings from a name-sorted copy of that table, so a
// change made to the copy would not reach the shell; enable sets flags through a lookup in the
// table itself. Without patterns help prints the columned list, otherwise it runs each pattern
// over the sorted names and adds up the matches to choose the exit status. A failed write ends
// either builtin early with that error.
std::vector<std::pair<std::string, BuiltinRegistration>> sorted_entries(const BuiltinTable& table) {
  std::vector<std::pair<std::string, BuiltinRegistration>> v;
  v.reserve(table.size());
  for (const auto& [name, reg] : table) v.emplace_back(name, reg);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

Status write(ExecutionContext& ctx, std::string_view text) {
  OpenFile out = ctx.stdout_();
  return out.write_all(text);
}

Status print_builtin_list(ExecutionContext& ctx) {
  std::string out;
  if (ctx.shell.product_text) out += *ctx.shell.product_text + "\n\n";
  out += "The following commands are implemented as shell built-ins:\n";
  auto entries = sorted_entries(ctx.shell.builtins);
  const size_t n = entries.size();
  // Rounds up so a partly filled last row is kept: 7 entries give 3 rows.
  const size_t rows = (n + 2) / 3;
  for (size_t i = 0; i < rows; ++i) {
    for (size_t k = 0; k < 3; ++k) {
      // Names run down the columns, not across: with 7 entries and 3 rows, the first row shows
      // indexes 0, 3 and 6, and the second shows 1 and 4, with 7 skipped as out of range.
      size_t idx = k * rows + i;
      if (idx >= n) continue;
      std::string cell = "  ";
      cell += entries[idx].second.disabled ? '*' : ' ';
      cell += entries[idx].first;
      // The size test also guards the unsigned subtraction, which would wrap for a name longer
      // than 20; such names get no padding.
      if (entries[idx].first.size() < 20) cell += std::string(20 - entries[idx].first.size(), ' ');
      out += cell;
    }
    out += "\n";
  }
  return write(ctx, out);
}

// A closed descriptor, or a kind not listed here, gets plain text without a terminal check.
bool styled_for(const std::optional<OpenFile>& f) {
  if (!f) return false;
  switch (f->kind()) {
    case OpenFile::Kind::Stdin:
    case OpenFile::Kind::Stdout:
    case OpenFile::Kind::Stderr:
    case OpenFile::Kind::File: return f->is_terminal();
    default: return false;
  }
}

// Counts the topics it shows in `shown`.
Status print_help_topics(const HelpCommand& rec, ExecutionContext& ctx, const std::string& pattern, size_t& shown) {
  int flags = 0;
  if (ctx.shell.options.extglob) flags |= FNM_EXTMATCH;
  if (ctx.shell.options.nocaseglob) flags |= FNM_CASEFOLD;
  // The first flag set in this order wins, so a short description beats the other two when several
  // are given.
  HelpContentKind kind = rec.short_description ? HelpContentKind::OneLineSummary
                         : rec.man_page_style  ? HelpContentKind::ManualPage
                         : rec.short_usage     ? HelpContentKind::UsageLine
                                               : HelpContentKind::FullHelp;
  size_t matched = 0;
  for (const auto& [name, reg] : sorted_entries(ctx.shell.builtins)) {
    if (::fnmatch(pattern.c_str(), name.c_str(), flags) != 0) continue;
    auto out = ctx.fd(1);
    // With descriptor 1 closed the match still counts, so there is no "No help topics" message and
    // the status can be 0.
    if (!out) {
      ++matched;
      continue;
    }
    auto text = reg.content(name, kind, HelpContentOptions{styled_for(out)});
    if (!text.ok()) return fail(std::move(text).error());
    if (auto st = out->write_all(*text); !st.ok()) return st;
    if (auto st = out->flush(); !st.ok()) return st;
    ++matched;
  }
  shown += matched;
  // Returns the status of the write, not a failure for the missing topic, so the caller goes on to
  // the remaining patterns.
  if (matched == 0) {
    OpenFile err = ctx.stderr_();
    return err.write_all("No help topics match '" + pattern + "'\n");
  }
  return {};
}

}  // namespace

Result<ExecutionResult> help_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<HelpCommand>(ctx, args, [](ExecutionContext& c, const HelpCommand& r) -> Result<ExecutionResult> {
    if (r.topic_patterns.empty()) {
      if (auto st = print_builtin_list(c); !st.ok()) return fail(std::move(st).error());
    }
    size_t shown = 0;
    for (const auto& p : r.topic_patterns) {
      if (auto st = print_help_topics(r, c, p, shown); !st.ok()) return fail(std::move(st).error());
    }
    // Patterns that all match nothing fail.
    return ExecutionResult::with_status(r.topic_patterns.empty() || shown > 0 ? 0 : 1);
  });
}

Result<ExecutionResult> enable_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<EnableCommand>(ctx, args, [](ExecutionContext& c, const EnableCommand& r) -> Result<ExecutionResult> {
    if (r.shared_object_path) return fail(Error::unimplemented("enable -f"));
    if (r.remove_loaded_builtin) return fail(Error::unimplemented("enable -d"));
    if (!r.names.empty()) {
      bool failed = false;
      for (const auto& name : r.names) {
        auto it = c.shell.builtins.find(name);
        if (it != c.shell.builtins.end()) {
          // Names take priority over listing: print_list and special_only are not consulted on
          // this path.
          it->second.disabled = r.disable;
          continue;
        }
        // An unknown name doesn't stop the loop; the other names still take effect and only the
        // final exit code records the failure.
        OpenFile err = c.stderr_();
        if (auto st = err.write_all(name + ": not a shell builtin\n"); !st.ok()) return fail(std::move(st).error());
        failed = true;
      }
      return ExecutionResult{{}, failed ? ExitCode::general_error() : ExitCode::success()};
    }
    std::string out;
    for (const auto& [name, reg] : sorted_entries(c.shell.builtins)) {
      // -a lists every builtin, -n the disabled ones, else the enabled ones.
      if (!r.print_list && reg.disabled != r.disable) continue;
      if (r.special_only && !reg.special) continue;
      // Each line is itself an enable command that would restore the state shown.
      out += std::string("enable ") + (reg.disabled ? "-n " : "") + name + "\n";
    }
    if (auto st = write(c, out); !st.ok()) return fail(std::move(st).error());
    return ExecutionResult::success();
  });
}

}  // namespace tolv::builtins
