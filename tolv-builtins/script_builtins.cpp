// source / ., eval and exec.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tolv-builtins/shell_control.hpp"
#include "tolv-core/command_search.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/external.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/scoped_state.hpp"

namespace tolv::builtins {

namespace {

// Counts an eval as one more level of nesting in trace lines while it runs.
class TraceLevelGuard {
 public:
  explicit TraceLevelGuard(Interpreter& shell) : shell_(shell) { ++shell_.trace_level; }
  ~TraceLevelGuard() { --shell_.trace_level; }
  TraceLevelGuard(const TraceLevelGuard&) = delete;
  TraceLevelGuard& operator=(const TraceLevelGuard&) = delete;

 private:
  Interpreter& shell_;
};

bool is_readable_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// A name without a slash is looked for along PATH (readable files; execute
// permission is not needed), and then in the working directory.
std::string source_path_for(Interpreter& shell, const std::string& name) {
  if (name.find('/') != std::string::npos || shell.options.posix) return name;
  std::string path = path_text(shell);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (is_readable_regular_file(absolute_path(shell.working_dir, candidate))) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

Result<ExecutionResult> source_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<DotCommand>(ctx, words, ctx.command_name + " filename [arguments]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  if (opts->operands.empty()) {
    write_builtin_message(ctx, "filename argument required");
    write_builtin_message(ctx, "usage: " + ctx.command_name + " filename [arguments]");
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  std::string name = opts->operands.front();
  std::vector<std::string> script_args(opts->operands.begin() + 1, opts->operands.end());
  std::string path = source_path_for(ctx.shell, name);
  auto r = source_file(ctx.shell, path, ctx.params, std::move(script_args));
  if (!r.ok()) {
    if (r.error().kind() == ErrorKind::FailedSourcingFile) {
      OpenFile err = ctx.stderr_();
      (void)err.write_all("error: " + ctx.command_name + ": failed to source file: " + name + "\n");
      ExecutionResult failed{{}, ExitCode::general_error()};
      ctx.shell.set_last_exit_status(1);
      // The RETURN trap runs when a file could not be read as well.
      if (auto t = ctx.shell.traps.find(kTrapReturn); t != ctx.shell.traps.end() && !t->second.text.empty()) {
        ExecutionResult tr = run_trap_handler(ctx.shell, ctx.params, kTrapReturn);
        if (tr.next_control_flow.tag == ControlFlowTag::ExitShell) return tr;
      }
      // POSIX makes a file that cannot be sourced end the shell.
      if (ctx.shell.options.posix && !ctx.shell.options.interactive)
        failed.next_control_flow.tag = ControlFlowTag::ExitShell;
      return failed;
    }
    return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  }
  return r;
}

Result<ExecutionResult> eval_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<EvalCommand>(ctx, words, "eval [arg ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  if (opts->operands.empty()) return ExecutionResult::success();
  std::string text;
  for (size_t i = 0; i < opts->operands.size(); ++i) {
    if (i) text += ' ';
    text += opts->operands[i];
  }
  if (text.find_first_not_of(" \t\n") == std::string::npos) return ExecutionResult::success();
  TraceLevelGuard nested(ctx.shell);
  auto lines = continue_lines_from_here(ctx.shell, current_command_end_line(ctx.shell));
  auto r = run_nested_text(ctx.shell, text, ctx.params, "eval");
  if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
  return r;
}

Result<ExecutionResult> exec_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<ExecCommand>(ctx, words, "exec [-cl] [-a name] [command [argument ...]] [redirection ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;

  if (opts->operands.empty()) {
    // The command's own redirections become the shell's.
    std::vector<std::pair<uint32_t, std::optional<OpenFile>>> keep;
    for (uint32_t fd : ctx.params.redirected_fds) {
      bool seen = false;
      for (const auto& [n, f] : keep) seen = seen || n == fd;
      if (seen) continue;
      auto it = ctx.params.open_files.entries().find(fd);
      if (it == ctx.params.open_files.entries().end()) continue;
      std::optional<OpenFile> file;
      if (it->second) {
        auto copy = it->second->try_clone();
        if (!copy.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(copy).error()));
        file = std::move(*copy);
      }
      keep.emplace_back(fd, std::move(file));
    }
    // A descriptor that a redirection around the enclosing list set changes
    // there (and comes back when that list ends); the others are the shell's.
    ExecutionParameters* outer = ctx.params.enclosing_for_this();
    std::vector<std::pair<uint32_t, std::optional<OpenFile>>> shell_keep;
    for (auto& [fd, file] : keep) {
      if (outer && outer->open_files.has_entry(fd)) {
        outer->open_files.set(fd, std::move(file));
      } else {
        shell_keep.emplace_back(fd, std::move(file));
      }
    }
    shell.open_files.apply_overlay(std::move(shell_keep));
    return ExecutionResult::success();
  }

  // The engine lives inside a host process whose image must never be
  // replaced: the program runs as a child, and the shell then ends with its
  // status, as it would have had the program taken its place. An EXIT trap
  // does not run, since a replaced shell would not have run it either.
  auto end_shell = [&](uint8_t status) {
    shell.traps.erase(kTrapExit);
    ExecutionResult r;
    r.exit_code = ExitCode::from_status(status);
    r.next_control_flow.tag = ControlFlowTag::ExitShell;
    return r;
  };
  // A program that cannot be run ends a non-interactive shell, unless
  // execfail is on.
  auto cannot_run = [&](uint8_t status) {
    if (shell.options.execfail || shell.options.interactive) return ExecutionResult::with_status(status);
    return end_shell(status);
  };
  const std::string& name = opts->operands.front();
  std::optional<std::string> program;
  // The program's path as the program sees it: a relative one goes after the working directory,
  // one leading "./" left out.
  auto full_path = [&](std::string_view path) -> std::string {
    if (path.starts_with('/')) return std::string(path);
    if (path.starts_with("./")) path.remove_prefix(2);
    const std::string& dir = shell.working_dir;
    return dir.ends_with('/') ? dir + std::string(path) : dir + "/" + std::string(path);
  };
  if (name.find('/') != std::string::npos) {
    program = full_path(name);
  } else if (auto found = find_executables_in_path(shell, name)) {
    program = full_path(*found);
  }
  struct stat st;
  if (!program || ::stat(program->c_str(), &st) != 0) {
    write_builtin_message(ctx, name + ": not found");
    return cannot_run(127);
  }
  if (S_ISDIR(st.st_mode) || ::access(program->c_str(), X_OK) != 0) {
    write_builtin_message(ctx, name + ": cannot execute: " +
                                   std::string(S_ISDIR(st.st_mode) ? "Is a directory" : "Permission denied"));
    return cannot_run(126);
  }
  std::vector<std::string> argv = opts->operands;
  if (auto a = opts->value('a')) argv[0] = *a;
  if (opts->has('l')) argv[0] = "-" + argv[0];
  // The program takes the shell's place.
  shell.program_in_place = !shell.paren_subshell;
  auto cmd = compose_child_command(shell, ctx.params, *program, std::move(argv), opts->has('c'));
  if (!cmd.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(cmd).error()));
  // Without a terminal to share, the program leads a session of its own.
  if (!cmd->stdin_is_terminal) cmd->options.setsid = true;
  if (hosted_mode()) cmd->options.parent_death_signal = SIGKILL;
  int start_errno = 0;
  auto child = vorn::base::spawn(cmd->options, &start_errno);
  cmd->descriptors.clear();
  if (child.ok() && ctx.params.spawn_watch) ctx.params.spawn_watch->started(child->pid());
  if (!child.ok()) {
    write_builtin_message(ctx, name + ": cannot execute: " +
                                   std::error_code(start_errno ? start_errno : EIO, std::generic_category()).message());
    return cannot_run(126);
  }
  auto waited = wait_for_foreground_child(shell, ctx.params, std::move(*child), name);
  if (!waited.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(waited).error()));
  return end_shell(waited->exit_code.status());
}

}  // namespace tolv::builtins
