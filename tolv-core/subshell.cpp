// Command and process substitution: programs run on interpreter copies
// whose output or input is a pipe.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "base/fd_reserve.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/redirections.hpp"
#include "tolv-core/scoped_state.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv {

namespace {

// A copy that runs beside the shell (its own variables, descriptors and
// options, traps reset, no jobs, one level deeper).
// Command and process substitutions trace one level deeper ("++ cmd").
// A command string drops its ended jobs as one starts.
std::unique_ptr<Interpreter> copy_for_subshell(Interpreter& shell) {
  drop_ended_jobs_quietly(shell);
  auto copy = shell.clone();
  ++copy->trace_level;
  copy->command_string_top_level = false;
  copy->substitution_shell = true;
  // `break` and `continue` still see the loops around the substitution:
  // one that reaches its top ends the substitution's commands.
  copy->loop_depth = shell.loop_depth;
  return copy;
}

// A program that is nothing but `< file` (or `0< file`): the file is
// copied out without running anything.
const parser::Redirection* lone_input_redirection(const parser::Program& program) {
  if (program.complete_commands.size() != 1) return nullptr;
  const auto& list = *program.complete_commands.front();
  if (list.items.size() != 1) return nullptr;
  const auto& and_or = list.items.front().and_or;
  if (!and_or.rest.empty() || and_or.first.negated || and_or.first.commands.size() != 1) return nullptr;
  if (list.items.front().separator != parser::ListSeparator::Sequential) return nullptr;
  if (and_or.first.timing != parser::PipelineTiming::None) return nullptr;
  const auto* simple = and_or.first.commands.front()->as<parser::SimpleCommand>();
  if (!simple || !simple->words.empty() || !simple->assignments.empty() || simple->redirections.size() != 1) {
    return nullptr;
  }
  const auto& r = simple->redirections.front();
  if (r.kind != parser::RedirectKind::Read || (r.fd && *r.fd != 0) || !r.fd_variable.empty()) return nullptr;
  return &r;
}

// Runs the command on `copy` with `params`, catching everything: this is a
// thread entry.
// `lone_read` (when given) tells whether the command was a lone input
// redirection, which a shell reads without a child of its own.
Result<ExecutionResult> run_copy(Interpreter& copy, ExecutionParameters& params, std::string_view text,
                                 std::atomic<bool>* lone_read = nullptr) noexcept {
  try {
    copy.reading_substitution_body = true;
    auto parsed = parser::parse_program(text, parse_settings_for(copy));
    if (parsed.ok()) {
      if (const auto* r = lone_input_redirection(*parsed)) {
        if (lone_read) lone_read->store(true);
        auto applied = apply_redirection(copy, params, *r);
        if (!applied.ok()) {
          // As for any command: reported, and the substitution's status.
          auto err = params.stderr_(copy.open_files);
          (void)err.write_all("error: " + applied.error().message() + "\n");
          return ExecutionResult::with_status(exit_status_for_error(applied.error()).status());
        }
        auto in = params.stdin_(copy.open_files);
        auto out = params.stdout_(copy.open_files);
        char buf[65536];
        for (;;) {
          auto n = read_cancellable(in, buf, sizeof buf, params);
          if (!n.ok()) return fail(std::move(n).error());
          if (*n == 0) break;
          auto w = out.write_all(std::string_view(buf, *n));
          if (!w.ok()) return fail(std::move(w).error());
        }
        return ExecutionResult::success();
      }
    }
    // bash runs a substitution as its parser printed it back, so blank
    // lines and comments before the first command count no lines.
    size_t first = 0;
    while (first < text.size()) {
      const char c = text[first];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++first;
      } else if (c == '#') {
        while (first < text.size() && text[first] != '\n') ++first;
      } else {
        break;
      }
    }
    auto lines = continue_lines_from_here(copy);
    auto r = run_string(copy, text.substr(first), params, "main");
    // A substitution is a subshell: an EXIT trap set inside runs as it ends.
    if (r.ok()) r->exit_code = ExitCode::from_status(run_exit_trap(copy, params, r->exit_code.status()));
    return r;
  } catch (...) {
    return fail(ErrorKind::InternalError);
  }
}

void block_signals_on_this_thread() {
  // Writes to a pipe whose reader has gone must fail with EPIPE on this
  // thread, never raise SIGPIPE in the host.
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

}  // namespace

Result<SubshellOutput> run_in_subshell_with_output(Interpreter& shell, const ExecutionParameters& params,
                                                   std::string_view command_text) {
  auto copy = copy_for_subshell(shell);
  if (!copy->options.inherit_errexit && !copy->options.posix) copy->options.errexit = false;
  copy->text_runs_last_in_place = 1;
  // Once the output is no longer read (too much of it, or cancelled), a
  // builtin that writes on must end the copy, not loop.
  copy->exit_on_broken_pipe = true;
  const size_t limit = shell.capture_limit;
  auto copy_params = std::make_unique<ExecutionParameters>(params);
  copy_params->spawn_hook_disabled = true;

  int p[2];
  if (vorn::base::pipe_below_ceiling(p, O_CLOEXEC) != 0) return fail(Error::io_errno(errno));
  UniqueFd reader(p[0]);
  copy_params->open_files.set(1, OpenFile::pipe_writer(UniqueFd(p[1])));

  auto outcome = std::make_shared<Result<ExecutionResult>>(ExecutionResult::success());
  auto lone_read = std::make_shared<std::atomic<bool>>(false);
  auto share = copy->thread_share;
  if (!take_session_share(share.get())) return fail(ErrorKind::ChildCreationFailure);
  if (!take_thread_slot()) {
    return_session_share(share.get());
    return fail(ErrorKind::ChildCreationFailure);
  }
  std::thread worker;
  try {
    worker = std::thread([copy = std::move(copy), copy_params = std::move(copy_params),
                          text = std::string(command_text), outcome, lone_read, share]() mutable noexcept {
      block_signals_on_this_thread();
      *outcome = run_copy(*copy, *copy_params, text, lone_read.get());
      // Dropping both closes this side's copies of the write end.
      copy_params.reset();
      copy.reset();
      return_session_share(share.get());
      return_thread_slot();
    });
  } catch (...) {
    return_session_share(share.get());
    return_thread_slot();
    return fail(ErrorKind::ChildCreationFailure);
  }

  std::string bytes;
  Status read_status;
  const auto* token = params.cancel_token ? &*params.cancel_token : nullptr;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{reader.get(), POLLIN, 0}, {token ? token->notify_fd() : -1, POLLIN, 0}};
    int timeout = token ? token->poll_timeout_ms(token->notify_fd() >= 0 ? -1 : 50) : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (token && token->fired() != vorn::base::AbortReason::None) {
      // The copy sees the same token and stops; its output is not wanted.
      read_status = fail(ErrorKind::Interrupted);
      break;
    }
    if (n <= 0) continue;
    ssize_t r = ::read(reader.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      read_status = fail(Error::io_errno(errno));
      break;
    }
    if (r == 0) break;
    if (bytes.size() + static_cast<size_t>(r) > limit) {
      // Closing the pipe below ends a writer that goes on (broken pipe).
      read_status = fail(ErrorKind::TooMuchData);
      break;
    }
    bytes.append(buf, static_cast<size_t>(r));
  }
  reader = UniqueFd();
  worker.join();
  drop_ended_jobs_quietly(shell);
  if (!lone_read->load()) note_children_ended(shell);
  if (!read_status.ok()) return fail(std::move(read_status).error());
  if (!outcome->ok()) return fail(std::move(*outcome).error());
  return SubshellOutput{std::move(bytes), (*outcome)->exit_code};
}

Result<std::string> start_process_substitution(Interpreter& shell, ExecutionParameters& params,
                                               std::string_view command_text, bool write) {
  // The shell's end goes at the highest free number from 63 down to 3,
  // then, once those are taken, at the lowest free one above 63.
  uint32_t number = 0;
  for (uint32_t n = 63; n >= OpenFiles::kFirstFree && number == 0; --n) {
    if (!params.open_files.has_entry(n)) number = n;
  }
  for (uint32_t n = 64; n < OpenFiles::kLastFree && number == 0; ++n) {
    if (!params.open_files.has_entry(n)) number = n;
  }
  if (number == 0) return fail(Error::io_errno(EMFILE));

  auto copy = copy_for_subshell(shell);
  copy->text_runs_last_in_place = 2;
  auto copy_params = std::make_unique<ExecutionParameters>(params);
  copy_params->same_process_group = true;
  copy_params->spawn_hook_disabled = true;

  int p[2];
  if (vorn::base::pipe_below_ceiling(p, O_CLOEXEC) != 0) return fail(Error::io_errno(errno));
  UniqueFd read_end(p[0]), write_end(p[1]);
  OpenFile ours = write ? OpenFile::pipe_writer(std::move(write_end)) : OpenFile::pipe_reader(std::move(read_end));
  if (write) {
    copy_params->open_files.set(0, OpenFile::pipe_reader(std::move(read_end)));
  } else {
    copy_params->open_files.set(1, OpenFile::pipe_writer(std::move(write_end)));
  }
  // The copy must not hold the shell's end, or a reader of <(...) would
  // never see end of file... and a >(...) list would never see it either.
  copy_params->open_files.set(number, std::nullopt);

  // A task like a background job's, so that `wait $!` can wait for it.
  copy->exit_on_broken_pipe = true;
  const int64_t id = copy->process_id;
  std::shared_ptr<JobTask> task;
  try {
    task = start_shell_task(std::move(copy), std::move(copy_params),
                            [text = std::string(command_text), queue = shell.is_copy ? nullptr : shell.pending_signals](
                                Interpreter& c, ExecutionParameters& p) {
                              auto r = run_copy(c, p, text);
                              // Its end is the shell's child's end: the CHLD
                              // trap runs for it at the next command.
                              if (queue && queue->trapped(SIGCHLD)) queue->add_child_end();
                              return r;
                            });
  } catch (...) {
    return fail(ErrorKind::ThreadingError);
  }
  shell.started_work->add_task(id, task);
  shell.last_process_substitution = ProcessSubstitutionTask{id, std::move(task)};
  shell.last_background_id = id;
  params.open_files.set(number, std::move(ours));
  return "/dev/fd/" + std::to_string(number);
}

}  // namespace tolv
