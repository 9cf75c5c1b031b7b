// cd, pwd and the directory stack (pushd, popd, dirs). The working directory
// lives in the interpreter only; the process's own directory never changes.
#include "base/path.hpp"
#include "tolv-builtins/assign.hpp"
#include "tolv-builtins/directories.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/command_search.hpp"
#include "tolv-core/prompt.hpp"

namespace tolv::builtins {

namespace {

Result<ExecutionResult> directory_usage_error(ExecutionContext& ctx, const std::string& problem, const char* synopsis) {
  OpenFile err = ctx.stderr_();
  std::string text = problem.empty() ? std::string() : ctx.command_name + ": " + problem + "\n";
  (void)err.write_all(text + ctx.command_name + ": usage: " + ctx.command_name + " " + synopsis + "\n");
  return ExecutionResult{{}, ExitCode::invalid_usage()};
}

Status write_and_flush_stdout(ExecutionContext& ctx, const std::string& text) {
  OpenFile out = ctx.stdout_();
  if (auto st = out.write_all(text); !st.ok()) return st;
  return out.flush();
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(Error::io_errno(EINVAL));
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(Error::io_errno(errno));
  std::string real(buf);
  if (vorn::base::has_double_slash_root(path) && !vorn::base::has_double_slash_root(real)) real.insert(0, "/");
  return real;
}

// The logical form of an absolute path: "." dropped, ".." removing the
// component before it, where every prefix a ".." climbs out of must be a
// directory and the result must be one. Nothing when a check fails.
std::optional<std::string> logical_directory(std::string_view path) {
  std::vector<std::string_view> kept;
  const bool double_root = vorn::base::has_double_slash_root(path);
  auto joined = [&kept, double_root] {
    std::string s = double_root ? "/" : "";
    for (auto c : kept) s += "/" + std::string(c);
    return kept.empty() ? s + "/" : s;
  };
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(i, slash - i);
    i = slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!is_directory(joined())) return std::nullopt;
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(comp);
  }
  std::string out = joined();
  if (!is_directory(out)) return std::nullopt;
  return out;
}

// Moves the interpreter to `target`: logically (the path as written, with
// ".." taken off the text) unless `physical`, falling back to the directory
// the system finds for it when the logical form does not exist.
Status move_to(Interpreter& shell, const std::string& dir) {
  // bash takes OLDPWD from the PWD variable, which a script may have changed
  // or unset (OLDPWD is then declared without a value).
  std::optional<std::string> pwd = set_variable_text(shell, "PWD");
  if (auto st = set_working_dir(shell, dir); !st.ok()) return st;
  shell.working_dir_forgotten = false;
  if (pwd) return shell.env.update_or_add("OLDPWD", AssignedValue::make_scalar(std::move(*pwd)),
                                          UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global);
  if (ShellVariable* old = shell.env.get_mut("OLDPWD"); old && !old->readonly) old->value = ShellValue(ShellValue::Unset{});
  return {};
}

Status change_directory(Interpreter& shell, const std::string& target, bool physical) {
  std::string path = vorn::base::join_path(shell.working_dir, target);
  if (!physical) {
    if (auto logical = logical_directory(path)) return move_to(shell, *logical);
  }
  if (path.find('\0') != std::string::npos) return fail(Error::io_errno(EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // From a directory that has been removed, ".." still leads to its parent
    // (the system follows ".." without looking the name up), so bash gets there.
    if (!target.empty() && target.front() != '/' && !is_directory(shell.working_dir)) {
      std::string parent = normalize_path_lexically(path);
      if (is_directory(parent)) return move_to(shell, parent);
    }
    return fail(Error::io_errno(err));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::io_errno(ENOTDIR));
  auto real = real_path(path);
  if (!real.ok()) return fail(std::move(real).error());
  return move_to(shell, *real);
}

std::string error_reason(const Error& e) {
  if (auto io = e.io_error()) return std::strerror(io->value());
  return e.message();
}

bool only_dot_components(std::string_view dir) {
  size_t i = 0;
  while (i < dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string_view::npos) slash = dir.size();
    std::string_view comp = dir.substr(i, slash - i);
    if (!comp.empty() && comp != ".") return false;
    i = slash + 1;
  }
  return true;
}

bool searches_cdpath(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return false;
  return !(dir == "." || dir == ".." || dir.rfind("./", 0) == 0 || dir.rfind("../", 0) == 0);
}

// cd with bash's words (the command name left out).
Result<ExecutionResult> run_cd(ExecutionContext& ctx, const std::vector<std::string>& words) {
  Interpreter& shell = ctx.shell;
  bool physical = shell.options.physical;
  auto parsed = parse_record_options<CdCommand>(words);
  if (parsed.error) return directory_usage_error(ctx, *parsed.error, "[-L|[-P [-e]] [-@]] [dir]");
  for (const auto& o : parsed.options) {
    if (o.letter == 'L' || o.letter == 'P') physical = o.letter == 'P';
  }
  const auto& operands = parsed.operands;
  if (operands.size() > 1) return builtin_message(ctx, "too many arguments", 1);

  std::string dir;
  bool print = false;
  if (operands.empty()) {
    auto home = set_variable_text(shell, "HOME");
    if (!home) return builtin_message(ctx, "HOME not set", 1);
    dir = *home;
  } else if (operands[0] == "-") {
    auto old = set_variable_text(shell, "OLDPWD");
    if (!old) return builtin_message(ctx, "OLDPWD not set", 1);
    dir = *old;
    print = true;
  } else {
    dir = operands[0];
  }
  if (dir.empty()) {
    // bash stays where it is; "cd -" still prints the (empty) directory.
    if (print) {
      if (auto st = write_and_flush_stdout(ctx, "\n"); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    }
    return ExecutionResult::success();
  }

  auto changed = [&](bool show) -> Result<ExecutionResult> {
    if (show) {
      std::string shown = shell.working_dir;
      if (auto st = write_and_flush_stdout(ctx, shown + "\n"); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    }
    return ExecutionResult::success();
  };

  if (!print && searches_cdpath(dir)) {
    if (auto cdpath = set_variable_text(shell, "CDPATH"); cdpath && !cdpath->empty()) {
      size_t start = 0;
      for (;;) {
        size_t colon = cdpath->find(':', start);
        std::string entry = cdpath->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = entry.empty() ? dir : vorn::base::join_path(entry, dir);
        if (change_directory(shell, candidate, physical).ok()) return changed(!entry.empty());
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
  }
  // In a directory that has been removed, "." still names it: bash stays,
  // with "." added to PWD, and says it cannot tell where that is.
  if (!physical && dir.front() != '/' && only_dot_components(dir) && !is_directory(shell.working_dir)) {
    std::optional<std::string> pwd = set_variable_text(shell, "PWD");
    write_builtin_message(ctx, "error retrieving current directory: No such file or directory");
    auto st = shell.env.update_or_add("PWD", AssignedValue::make_scalar(shell.working_dir_forgotten ? std::string(".") : vorn::base::join_path(pwd ? *pwd : shell.working_dir, dir)),
                                      UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global);
    if (st.ok() && pwd)
      st = shell.env.update_or_add("OLDPWD", AssignedValue::make_scalar(std::move(*pwd)), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global);
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    return ExecutionResult::success();
  }
  auto st = change_directory(shell, dir, physical);
  if (!st.ok()) {
    if (st.error().kind() == ErrorKind::ReadonlyVariable) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    return builtin_message(ctx, dir + ": " + error_reason(st.error()), 1);
  }
  return changed(print);
}

// --- the directory stack ----------------------------------------------------
// directory_stack holds the pushed directories oldest first; listings show
// the working directory as entry 0, then the stack from the newest.

std::string shown(const Interpreter& shell, const std::string& path, bool long_form) {
  return long_form ? path : tilde_shorten(shell, path);
}

Result<ExecutionResult> print_stack(ExecutionContext& ctx) {
  const Interpreter& shell = ctx.shell;
  const std::optional<std::string> home = shell.env.get_str("HOME", nullptr);
  std::string text;
  append_tilde_shortened(text, home, shell.working_dir);
  for (auto it = shell.directory_stack.rbegin(); it != shell.directory_stack.rend(); ++it) {
    text += ' ';
    append_tilde_shortened(text, home, *it);
  }
  if (auto st = write_and_flush_stdout(ctx, text + "\n"); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
  return ExecutionResult::success();
}

// A "+N" or "-N" word: its number, or nothing for another word. N is any
// 64-bit integer, with its own sign and blanks around it allowed; one beyond
// the stack is a matter of range, not of form.
std::optional<int64_t> stack_number(const std::string& w) {
  if (w.size() < 2 || (w[0] != '+' && w[0] != '-')) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  size_t k = 1;
  while (k < w.size() && blank(w[k])) ++k;
  bool negative = false;
  if (k < w.size() && (w[k] == '+' || w[k] == '-')) negative = w[k++] == '-';
  const size_t digits_from = k;
  // Gathered as a negative number, whose range reaches one further.
  int64_t v = 0;
  for (; k < w.size() && w[k] >= '0' && w[k] <= '9'; ++k) {
    const int d = w[k] - '0';
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (k == digits_from) return std::nullopt;
  while (k < w.size() && blank(w[k])) ++k;
  if (k != w.size()) return std::nullopt;
  if (!negative && v == INT64_MIN) return std::nullopt;
  // Far beyond any stack either way; kept where counting from the other end cannot overflow.
  return std::max<int64_t>(negative ? v : -v, -(INT64_MAX / 2));
}

// A stack builtin's refusal of a "+N"/"-N" word, or of another word that
// begins with "-" or "+".
Result<ExecutionResult> invalid_number(ExecutionContext& ctx, const std::string& word, const char* synopsis) {
  return directory_usage_error(ctx, word + ": invalid number", synopsis);
}

bool signed_word(const std::string& w) { return !w.empty() && (w[0] == '+' || w[0] == '-'); }

// The first operand of dirs or popd, which take none: words after "--" are
// passed over.
std::optional<std::string> first_stray_word(const Matches& m) {
  if (m.dashes_ended() || m.operands().empty()) return std::nullopt;
  return m.operands().front();
}

Result<ExecutionResult> out_of_range(ExecutionContext& ctx, const std::string& word) {
  if (ctx.shell.directory_stack.empty()) return builtin_message(ctx, "directory stack empty", 1);
  return builtin_message(ctx, word + ": directory stack index out of range", 1);
}

// cd to a stack entry, then list the stack.
Result<ExecutionResult> enter_and_list(ExecutionContext& ctx, const std::string& dir) {
  auto r = run_cd(ctx, {"--", dir});
  if (!r.ok() || r->exit_code != ExitCode::success()) return r;
  return print_stack(ctx);
}

}  // namespace

Result<ExecutionResult> cd_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<CdCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  return run_cd(ctx, words);
}

Result<ExecutionResult> pwd_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<PwdCommand>(ctx, words)) return *help;
  bool physical = ctx.shell.options.physical;
  words.erase(words.begin());
  auto parsed = parse_record_options<PwdCommand>(words);
  if (parsed.error) return directory_usage_error(ctx, *parsed.error, "[-LP]");
  for (const auto& o : parsed.options) physical = o.letter == 'P';
  std::string dir = ctx.shell.working_dir;
  // In a directory that has been removed, the name `cd` last gave it.
  if (!physical && !is_directory(dir)) {
    if (auto pwd = set_variable_text(ctx.shell, "PWD"); pwd && !pwd->empty() && pwd->front() == '/') dir = *pwd;
  }
  if (physical || ctx.shell.working_dir_forgotten) {
    auto real = real_path(dir);
    if (!real.ok()) {
      ctx.shell.working_dir_forgotten = true;
      return builtin_message(ctx, "error retrieving current directory: " + error_reason(real.error()), 1);
    }
    dir = *real;
  }
  if (auto st = write_and_flush_stdout(ctx, dir + "\n"); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
  return ExecutionResult::success();
}

Result<ExecutionResult> dirs_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<DirsCommand>(ctx, words)) return *help;
  Interpreter& shell = ctx.shell;
  const char* synopsis = "[-clpv] [+N] [-N]";
  bool long_form = false, clear = false, per_line = false, numbered = false;
  std::optional<std::pair<char, int64_t>> selected;
  std::string selected_word;
  auto parsed = parse_prepared(shell_builtin_command<DirsCommand>(), words);
  for (const auto& o : parsed.matches->in_order()) {
    switch (o.letter) {
      case U'l': long_form = true; break;
      case U'c': clear = true; break;
      case U'v': numbered = true; break;
      case U'p': per_line = true; break;
      default: {
        const std::string& w = *o.value;
        auto n = stack_number(w);
        if (!n) return invalid_number(ctx, w, synopsis);
        selected = std::make_pair(w[0], *n);
        selected_word = w.substr(1);
      }
    }
  }
  if (parsed.error) return invalid_number(ctx, parsed.error->word, synopsis);
  // Words after "--" are passed over; another word is refused.
  if (auto bad = first_stray_word(*parsed.matches)) {
    return directory_usage_error(ctx, *bad + (signed_word(*bad) ? ": invalid number" : ": invalid option"), synopsis);
  }
  if (clear) {
    shell.directory_stack.clear();
    return ExecutionResult::success();
  }
  const auto& stack = shell.directory_stack;
  const int64_t depth = static_cast<int64_t>(stack.size());
  // Entries as listed: 0 the working directory, then the newest first.
  auto entry = [&](int64_t k) { return k == 0 ? shell.working_dir : stack[static_cast<size_t>(depth - k)]; };
  std::string text;
  if (selected) {
    auto [sign, n] = *selected;
    int64_t k = sign == '+' ? n : depth - n;
    if (n > depth || k < 0 || k > depth) return out_of_range(ctx, selected_word);
    if (numbered) text = (k < 10 ? " " : "") + std::to_string(k) + "  ";
    text += shown(shell, entry(k), long_form) + "\n";
  } else {
    for (int64_t k = 0; k <= depth; ++k) {
      if (numbered) {
        text += (k < 10 ? " " : "") + std::to_string(k) + "  " + shown(shell, entry(k), long_form) + "\n";
      } else {
        text += shown(shell, entry(k), long_form);
        text += per_line || k == depth ? "\n" : " ";
      }
    }
  }
  if (auto st = write_and_flush_stdout(ctx, text); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
  return ExecutionResult::success();
}

Result<ExecutionResult> pushd_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<PushdCommand>(ctx, words)) return *help;
  Interpreter& shell = ctx.shell;
  auto& stack = shell.directory_stack;
  const char* synopsis = "[-n] [+N | -N | dir]";
  if (words.size() == 1) {
    if (stack.empty()) return builtin_message(ctx, "no other directory", 1);
    std::string top = stack.back();
    stack.back() = shell.working_dir;
    return enter_and_list(ctx, top);
  }
  // Its options, "+N" and "-N" (each checked in turn), then the directory.
  bool no_cd = false;
  std::optional<int64_t> rotate;
  auto parsed = parse_prepared(shell_builtin_command<PushdCommand>(), words);
  for (const auto& o : parsed.matches->in_order()) {
    if (o.letter == U'n') {
      no_cd = true;
      continue;
    }
    const std::string& w = *o.value;
    auto n = stack_number(w);
    if (!n) return invalid_number(ctx, w, synopsis);
    int64_t depth = static_cast<int64_t>(stack.size());
    int64_t num = w[0] == '-' ? depth - *n : *n;
    if (num > depth || num < 0) return out_of_range(ctx, w);
    rotate = num;
  }
  if (parsed.error) return invalid_number(ctx, parsed.error->word, synopsis);
  if (rotate) {
    // The working directory counts as the top of the stack while rotating.
    std::string current = shell.working_dir;
    if (*rotate == 0) return no_cd ? ExecutionResult::success() : enter_and_list(ctx, current);
    // With the working directory on top, the entries turn by N: the N
    // newest go, in order, below the oldest.
    stack.push_back(std::move(current));
    std::rotate(stack.begin(), stack.end() - *rotate, stack.end());
    current = std::move(stack.back());
    stack.pop_back();
    return no_cd ? ExecutionResult::success() : enter_and_list(ctx, current);
  }
  const std::vector<std::string>& operands = parsed.matches->operands();
  if (operands.empty()) return ExecutionResult::success();
  std::string previous = shell.working_dir;
  if (auto room = shell.env.reserve(32 + std::max(previous.size(), operands[0].size())); !room.ok())
    return fail(std::move(room).error());
  if (!no_cd) {
    std::vector<std::string> rest = operands;
    if (parsed.matches->dashes_ended()) rest.insert(rest.begin(), "--");
    auto r = run_cd(ctx, rest);
    if (!r.ok() || r->exit_code != ExitCode::success()) return r;
  }
  stack.push_back(no_cd ? operands[0] : previous);
  return print_stack(ctx);
}

Result<ExecutionResult> popd_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<PopdCommand>(ctx, words)) return *help;
  Interpreter& shell = ctx.shell;
  auto& stack = shell.directory_stack;
  const char* synopsis = "[-n] [+N | -N]";
  bool no_cd = false;
  char direction = '+';
  int64_t which = 0;
  std::string which_word;
  // An empty word ends the arguments (before "--" only), and the entry taken is
  // then counted from the bottom, as for "-N".
  for (size_t k = 1; k < words.size() && words[k] != "--"; ++k) {
    if (!words[k].empty()) continue;
    words.resize(k);
    direction = '\0';
    break;
  }
  auto parsed = parse_prepared(shell_builtin_command<PopdCommand>(), words);
  for (const auto& o : parsed.matches->in_order()) {
    if (o.letter == U'n') {
      no_cd = true;
      continue;
    }
    const std::string& w = *o.value;
    auto n = stack_number(w);
    if (!n) return invalid_number(ctx, w, synopsis);
    if (direction) direction = w[0];
    which = *n;
    which_word = w;
  }
  if (parsed.error) return invalid_number(ctx, parsed.error->word, synopsis);
  if (auto bad = first_stray_word(*parsed.matches)) {
    return directory_usage_error(ctx, *bad + (signed_word(*bad) ? ": invalid number" : ": invalid argument"), synopsis);
  }
  const int64_t depth = static_cast<int64_t>(stack.size());
  if (which > depth || (depth == 0 && which == 0)) return out_of_range(ctx, which_word);
  if ((direction == '+' && which == 0) || (direction == '-' && which == depth)) {
    if (!no_cd) {
      auto r = run_cd(ctx, {"--", stack.back()});
      // A directory that cannot be entered stays on the stack.
      if (!r.ok() || r->exit_code != ExitCode::success()) return r;
    }
    stack.pop_back();
  } else {
    int64_t k = direction == '+' ? depth - which : which;
    if (k < 0 || k > depth || (k == depth && direction)) return out_of_range(ctx, which_word);
    // Counted from the bottom after an empty word, one past the top takes the
    // newest entry, and the directory stays.
    stack.erase(stack.begin() + std::min(k, depth - 1));
  }
  return print_stack(ctx);
}

}  // namespace tolv::builtins
