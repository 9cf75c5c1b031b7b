// jobs, fg, bg, wait, suspend and kill.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "base/platform/process_table.hpp"
#include "tolv-builtins/shell_control.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/signals.hpp"

namespace tolv::builtins {

namespace {

std::optional<int64_t> parse_decimal(std::string_view t) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  bool neg = t[0] == '-';
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return neg ? -v : v;
}

// Takes an ended job out of the table; its status stays known to `wait`.
uint8_t retire_job(Interpreter& shell, Job& job, uint8_t status) {
  remember_job_status(shell, job.announced_id, status, !std::exchange(job.end_noted, true));
  job.processes.clear();
  (void)shell.jobs.remove_finished_jobs();
  return status;
}

// The job a jobspec or process id names in `table`.
const Job* job_in_table(const JobTable& table, std::string_view word) {
  if (!word.empty() && word[0] == '%') return table.resolve_job_spec(word == "%" ? "%%" : word);
  auto n = parse_decimal(word);
  if (!n) return nullptr;
  for (const auto& job : table.jobs()) {
    if (job.announced_id == *n) return &job;
    for (const auto& p : job.processes)
      if (auto pid = p.pid(); pid && *pid == *n) return &job;
  }
  return nullptr;
}

Job* job_for_id(Interpreter& shell, std::string_view word) {
  return const_cast<Job*>(job_in_table(shell.jobs, word));
}

Job* current_job(Interpreter& shell) { return shell.jobs.resolve_job_spec("%%"); }

// How a job that ended shows in a listing: "Done" or "Exit N"; nothing for
// one a signal ended, which leaves the table without a line.
std::optional<std::string> ended_job_word(Job& job, uint8_t& status) {
  auto st = job.wait_for_end(vorn::base::AbortToken());
  status = st.ok() ? *st : uint8_t{1};
  if (job.forced_status) return std::nullopt;
  if (!job.processes.empty()) {
    if (auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&job.processes.back().member);
        c && *c && (*c)->status() && (*c)->status()->signal != 0) {
      return std::nullopt;
    }
  }
  return status == 0 ? std::string("Done") : "Exit " + std::to_string(status);
}

std::string job_state_word(const Job& job) {
  switch (job.state) {
    case JobState::Stopped: return "Stopped";
    case JobState::Done: return "Done";
    default: return "Running";
  }
}

// "[1]+  Running                 sleep 10 &"
std::string job_line(const Job& job, bool with_pid, const std::string* ended = nullptr) {
  std::string ann = job.annotation == JobAnnotation::Current    ? "+"
                    : job.annotation == JobAnnotation::Previous ? "-"
                                                                : " ";
  std::string line = "[" + std::to_string(job.id) + "]" + ann;
  if (with_pid) {
    // The id takes at least five columns.
    std::string id = std::to_string(job.announced_id);
    line += std::string(6 - std::min<size_t>(id.size(), 5), ' ') + id + " ";
  } else {
    line += "  ";
  }
  std::string state = ended ? *ended : job_state_word(job);
  state.resize(std::max<size_t>(state.size(), 24), ' ');
  line += state + job.command_text;
  if (job.state != JobState::Stopped && !ended) line += " &";
  return line + "\n";
}

vorn::base::AbortToken token_of(const ExecutionContext& ctx) {
  return ctx.params.cancel_token ? *ctx.params.cancel_token : vorn::base::AbortToken();
}

Status set_scalar(Interpreter& shell, const std::string& name, std::string value) {
  return shell.env.update_or_add(name, AssignedValue::make_scalar(std::move(value)), UpdateAdjustment::Standard,
                                 ScopeFilter::AnyScope, ScopeType::Global);
}

// `jobs -x command args`: the words that name jobs become their process group ids, then the
// command runs in this shell. Null when the words do not ask for -x.
std::optional<Result<ExecutionResult>> run_with_job_groups(ExecutionContext& ctx, const std::vector<std::string>& words) {
  size_t i = 1;  // after the builtin's name
  bool execute = false, listing = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (w.find_first_not_of("lnprsx", 1) != std::string::npos) return std::nullopt;
    for (size_t k = 1; k < w.size(); ++k) {
      if (w[k] != 'x') {
        listing = true;
      } else if (listing) {
        write_builtin_message(ctx, "-x: no other options allowed");
        return Result<ExecutionResult>(ExecutionResult::with_status(1));
      } else {
        execute = true;
      }
    }
  }
  if (!execute) return std::nullopt;
  Interpreter& shell = ctx.shell;
  const bool inherited = shell.jobs.empty() && shell.inherited_jobs;
  ArgumentList command;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    const Job* job = w.starts_with('%') ? job_in_table(inherited ? *shell.inherited_jobs : shell.jobs, w) : nullptr;
    std::optional<pid_t> group;
    if (job && !job->processes.empty()) {
      // Without job control the jobs share the shell's group.
      if (!hosted_mode() && !shell.options.monitor) group = ::getpgrp();
      else group = job->processes.front().pid();
    }
    command.emplace_back(group ? std::to_string(*group) : w);
  }
  if (command.empty()) return Result<ExecutionResult>(ExecutionResult::success());
  return dispatch_command(shell, ctx.params, std::move(command), true);
}

}  // namespace

Result<ExecutionResult> jobs_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  if (auto ran = run_with_job_groups(ctx, words)) return std::move(*ran);
  auto opts = scan_record_options<JobsCommand>(ctx, words, "jobs [-lnprs] [jobspec ...] or jobs -x command [args]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  // Jobs that ended are listed once (as Done or Exit N) and then leave the
  // table; a command string has dropped the ones it found ended earlier
  // (drop_ended_jobs_quietly).
  struct Ended {
    std::string word;
    uint8_t status;
  };
  std::map<const Job*, Ended> ended;
  for (auto& job : shell.jobs.jobs()) {
    if (job.processes.empty() || !job.finished()) continue;
    uint8_t status = 0;
    if (auto word = ended_job_word(job, status)) {
      ended.emplace(&job, Ended{std::move(*word), status});
    } else {
      remember_job_status(shell, job.announced_id, status, !std::exchange(job.end_noted, true));
      job.processes.clear();
    }
  }
  (void)shell.jobs.remove_finished_jobs();
  std::vector<const Job*> chosen;
  bool failed = false;
  // A subshell without jobs of its own lists its parent's, as recorded.
  const bool inherited = shell.jobs.empty() && shell.inherited_jobs;
  if (inherited) {
    // Those that had ended when this subshell began show how they ended (their status is
    // known; nothing waits here).
    for (const auto& job : shell.inherited_jobs->jobs()) {
      if (job.state != JobState::Done || job.processes.empty()) continue;
      Job ended_copy = job;
      uint8_t status = 0;
      if (auto word = ended_job_word(ended_copy, status)) ended.emplace(&job, Ended{std::move(*word), status});
    }
  }
  if (opts->operands.empty()) {
    if (inherited) {
      for (const auto& job : shell.inherited_jobs->jobs())
        if (!job.processes.empty()) chosen.push_back(&job);
    }
    for (auto& job : shell.jobs.jobs()) chosen.push_back(&job);
  } else {
    for (const auto& spec : opts->operands) {
      const Job* job = job_in_table(inherited ? *shell.inherited_jobs : shell.jobs, spec);
      if (!job) {
        write_builtin_message(ctx, spec + ": no such job");
        failed = true;
        continue;
      }
      chosen.push_back(job);
    }
  }
  std::string text;
  std::vector<const Job*> listed_ended;
  for (const Job* job : chosen) {
    auto end = ended.find(job);
    if (opts->has('r') && (job->state == JobState::Stopped || end != ended.end())) continue;
    if (opts->has('s') && job->state != JobState::Stopped) continue;
    if (opts->has('p')) {
      text += std::to_string(job->announced_id) + "\n";
      continue;
    }
    if (opts->has('n') && job->listed && end == ended.end()) continue;
    if (end != ended.end()) listed_ended.push_back(job);
    if (!inherited) const_cast<Job*>(job)->listed = true;
    text += job_line(*job, opts->has('l'), end != ended.end() ? &end->second.word : nullptr);
  }
  // A job listed as ended is gone from the table after it.
  for (auto& job : shell.jobs.jobs()) {
    if (std::find(listed_ended.begin(), listed_ended.end(), &job) == listed_ended.end()) continue;
    remember_job_status(shell, job.announced_id, ended.at(&job).status, !std::exchange(job.end_noted, true));
    job.processes.clear();
  }
  if (!listed_ended.empty()) (void)shell.jobs.remove_finished_jobs();
  return output_and_status(ctx, text, failed ? 1 : 0);
}

// fg and bg need job control; with it, finished jobs are reaped first.
static std::optional<ExecutionResult> without_job_control(ExecutionContext& ctx) {
  if (!ctx.shell.options.monitor) {
    write_builtin_message(ctx, "no job control");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  retire_ended_jobs(ctx.shell);
  return std::nullopt;
}

Result<ExecutionResult> fg_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<FgCommand>(ctx, words, "fg [job_spec]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  if (auto refused = without_job_control(ctx)) return *refused;
  std::string spec = opts->operands.empty() ? "current" : opts->operands.front();
  Job* job = opts->operands.empty() ? current_job(shell) : job_for_id(shell, spec);
  if (!job) {
    write_builtin_message(ctx, spec + ": no such job");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  // The job never gets the host's terminal: it runs in a session of its
  // own, and is only continued and waited for here.
  auto echoed = output_and_status(ctx, job->command_text + "\n", 0);
  if (!echoed.ok()) return echoed;
  // Continued whether or not it was seen to stop: a stop sent from
  // elsewhere may not have been noticed yet.
  (void)job->signal_members(SIGCONT);
  job->state = JobState::Running;
  auto status = job->wait_for_end(token_of(ctx));
  if (!status.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(status).error()));
  return ExecutionResult::with_status(retire_job(shell, *job, *status));
}

Result<ExecutionResult> bg_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<BgCommand>(ctx, words, "bg [job_spec ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  if (auto refused = without_job_control(ctx)) return *refused;
  std::vector<std::string> specs = opts->operands;
  if (specs.empty()) specs.push_back("");
  bool failed = false;
  std::string text;
  for (const auto& spec : specs) {
    Job* job = spec.empty() ? current_job(shell) : job_for_id(shell, spec);
    if (!job) {
      write_builtin_message(ctx, (spec.empty() ? "current" : spec) + ": no such job");
      failed = true;
      continue;
    }
    job->notice_stops();
    if (job->state != JobState::Stopped) {
      write_builtin_message(ctx, "job " + std::to_string(job->id) + " already in background");
      continue;
    }
    auto st = job->signal_members(SIGCONT);
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    job->state = JobState::Running;
    text += "[" + std::to_string(job->id) + "]" +
            (job->annotation == JobAnnotation::Current ? "+" : job->annotation == JobAnnotation::Previous ? "-" : " ") +
            " " + job->command_text + " &\n";
  }
  return output_and_status(ctx, text, failed ? 1 : 0);
}

namespace {

// Waiting in `wait`: a signal the shell traps ends the wait early, with
// 128 + its number, and its trap runs as the next command starts; the jobs
// keep running. Without any trap the wait blocks as usual.
class SignalAwareWait {
 public:
  explicit SignalAwareWait(Interpreter& shell) : shell_(shell) {}

  bool needed() const {
    return !shell_.is_copy && shell_.pending_signals && shell_.pending_signals->any_trapped();
  }

  // Sleeps a little (longer each time, at most 10 ms) or until a signal
  // arrives; the trapped signal that is waiting, if any.
  std::optional<int> pause() {
    if (auto sig = pending_trapped_signal(shell_)) return sig;
    if (!needed()) {
      std::this_thread::sleep_for(pause_);
    } else {
      const auto& arrivals = shell_.pending_signals->arrivals();
      uint32_t seen = arrivals.generation();
      if (auto sig = pending_trapped_signal(shell_)) return sig;
      (void)arrivals.wait_changed(seen, vorn::base::Clock::now() + pause_);
    }
    pause_ = std::min(pause_ * 2, std::chrono::microseconds(10000));
    return pending_trapped_signal(shell_);
  }

 private:
  Interpreter& shell_;
  std::chrono::microseconds pause_{200};
};

// A background program that a signal ended is reported when `wait` collects it, as bash reports
// it: not for an interrupt, a broken pipe or a termination, nor inside a substitution.
void report_signaled_job(ExecutionContext& ctx, const Job& job) {
  if (ctx.shell.substitution_shell || job.forced_status || job.processes.empty()) return;
  const auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&job.processes.back().member);
  if (!c || !*c) return;
  auto ended = (*c)->status();
  if (!ended || ended->signal == 0) return;
  const int sig = ended->signal;
  if (sig == SIGINT || sig == SIGPIPE || sig == SIGTERM) return;
  OpenFile err = ctx.stderr_();
  (void)err.write_all(signal_death_line(job.announced_id, sig, ended->core_dumped, job.command_text));
}

struct JobWait {
  uint8_t status = 0;
  int signal = 0;  // a trapped signal ended the wait first
};

Result<JobWait> wait_for_job(Interpreter& shell, Job& job, const vorn::base::AbortToken& token) {
  SignalAwareWait waiting(shell);
  if (waiting.needed()) {
    for (;;) {
      if (auto sig = pending_trapped_signal(shell)) return JobWait{0, *sig};
      if (job.finished()) break;
      if (token.fired() != vorn::base::AbortReason::None) return fail(ErrorKind::Interrupted);
      if (auto sig = waiting.pause()) return JobWait{0, *sig};
    }
  }
  auto status = job.wait_for_end(token);
  if (!status.ok()) return fail(std::move(status).error());
  return JobWait{*status, 0};
}

}  // namespace

// The status of the newest process substitution when `id` names it; it is
// waited for once, then remembered like a reaped job.
std::optional<uint8_t> wait_for_process_substitution(Interpreter& shell, int64_t id) {
  auto& last = shell.last_process_substitution;
  if (!last || last->id != id) return std::nullopt;
  auto joined = last->task->join();
  uint8_t status = joined && joined->ok() ? (*joined)->exit_code.status() : uint8_t{1};
  last.reset();
  // Its end counted for the CHLD trap as it came.
  remember_job_status(shell, id, status, false);
  return status;
}

Result<ExecutionResult> wait_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<WaitCommand>(ctx, words, "wait [-fn] [-p var] [id ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  auto token = token_of(ctx);
  std::optional<std::string> var = opts->value('p');
  if (var && !is_valid_variable_name(*var)) {
    write_builtin_message(ctx, "`" + *var + "': not a valid identifier");
    return ExecutionResult::with_status(1);
  }
  if (var) {
    // The variable is unset first, so a wait that finds nothing leaves none.
    (void)shell.env.unset(*var);
  }
  auto interrupted = [&]() -> Result<ExecutionResult> {
    return fail(wrap_builtin_error(ctx.command_name, Error(ErrorKind::Interrupted)));
  };

  if (opts->has('n')) {
    // The first of the given jobs (or of all jobs) to end.
    std::vector<Job*> candidates;
    if (opts->operands.empty()) {
      for (auto& job : shell.jobs.jobs())
        if (job.state != JobState::Stopped && !job.processes.empty()) candidates.push_back(&job);
    } else {
      for (const auto& id : opts->operands) {
        if (Job* job = job_for_id(shell, id)) {
          candidates.push_back(job);
        } else {
          write_builtin_message(ctx, id + ": no such job");
        }
      }
    }
    if (candidates.empty()) return ExecutionResult::with_status(127);
    SignalAwareWait waiting(shell);
    for (;;) {
      for (Job* job : candidates) {
        if (!job->finished()) continue;
        auto status = job->wait_for_end(token);
        if (!status.ok()) return interrupted();
        if (var) (void)set_scalar(shell, *var, std::to_string(job->announced_id));
        report_signaled_job(ctx, *job);
        (void)retire_job(shell, *job, *status);
        drop_ended_jobs_quietly(shell);
        return ExecutionResult::with_status(*status);
      }
      if (token.fired() != vorn::base::AbortReason::None) return interrupted();
      if (auto sig = waiting.pause()) return ExecutionResult::with_status(static_cast<uint8_t>(128 + *sig));
    }
  }

  if (opts->operands.empty()) {
    // Every job leaves the table but one: the job $!
    // names, when it had ended before the wait, stays for `jobs` to list
    // (as bash keeps it). The variable of -p is left unset.
    bool waited_for_running = false;
    for (auto& job : shell.jobs.jobs()) {
      if (job.state == JobState::Stopped || job.processes.empty()) continue;
      const bool ended_before = job.finished();
      auto status = wait_for_job(shell, job, token);
      if (!status.ok()) return interrupted();
      if (status->signal) return ExecutionResult::with_status(static_cast<uint8_t>(128 + status->signal));
      remember_job_status(shell, job.announced_id, status->status, !std::exchange(job.end_noted, true));
      if (!ended_before) waited_for_running = true;
      if (!ended_before || shell.last_background_id != job.announced_id) {
        report_signaled_job(ctx, job);
        job.processes.clear();
      }
    }
    (void)shell.jobs.remove_finished_jobs();
    if (waited_for_running) drop_ended_jobs_quietly(shell);
    // Waiting for every job forgets the statuses of those that left the table: a later
    // `wait` for one of their ids finds no child of the shell.
    shell.reaped_statuses.clear();
    // The newest process substitution too, while $! still names it.
    if (shell.last_process_substitution && shell.last_background_id == shell.last_process_substitution->id)
      (void)wait_for_process_substitution(shell, shell.last_process_substitution->id);
    return ExecutionResult::success();
  }

  uint8_t last = 0;
  for (const auto& id : opts->operands) {
    Job* job = job_for_id(shell, id);
    if (!job) {
      auto n = parse_decimal(id);
      if (n && id[0] != '%') {
        if (auto it = shell.reaped_statuses.find(*n); it != shell.reaped_statuses.end()) {
          last = it->second;
          if (var) (void)set_scalar(shell, *var, id);
          continue;
        }
        if (auto status = wait_for_process_substitution(shell, *n)) {
          last = *status;
          if (var) (void)set_scalar(shell, *var, id);
          continue;
        }
        write_builtin_message(ctx, "pid " + id + " is not a child of this shell");
        last = 127;
      } else if (!id.empty() && id[0] == '%') {
        write_builtin_message(ctx, id + ": no such job");
        last = 127;
      } else {
        write_builtin_message(ctx, "`" + id + "': not a pid or valid job spec");
        last = 1;
      }
      continue;
    }
    auto status = wait_for_job(shell, *job, token);
    if (!status.ok()) return interrupted();
    if (status->signal) return ExecutionResult::with_status(static_cast<uint8_t>(128 + status->signal));
    if (var) (void)set_scalar(shell, *var, std::to_string(job->announced_id));
    report_signaled_job(ctx, *job);
    last = retire_job(shell, *job, status->status);
    drop_ended_jobs_quietly(shell);
  }
  return ExecutionResult::with_status(last);
}

Result<ExecutionResult> disown_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<DisownCommand>(ctx, words, "disown [-h] [-ar] [jobspec ... | pid ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  std::vector<Job*> chosen;
  bool failed = false;
  if (!opts->operands.empty()) {
    for (const auto& spec : opts->operands) {
      if (Job* job = job_for_id(shell, spec)) {
        chosen.push_back(job);
      } else {
        write_builtin_message(ctx, spec + ": no such job");
        failed = true;
      }
    }
  } else if (opts->has('a') || opts->has('r')) {
    for (auto& job : shell.jobs.jobs())
      if (!opts->has('r') || job.state == JobState::Running) chosen.push_back(&job);
  } else if (Job* job = current_job(shell)) {
    chosen.push_back(job);
  } else {
    write_builtin_message(ctx, "current: no such job");
    failed = true;
  }
  // -h only keeps the shell from passing a hangup on, which it never does.
  if (!opts->has('h') && !chosen.empty()) {
    const bool named = !opts->operands.empty() || !(opts->has('a') || opts->has('r'));
    for (Job* job : chosen) {
      // A job disowned by name leaves `wait` an ended status 0 for its id;
      // one disowned with all the others leaves nothing to wait for.
      if (named) remember_job_status(shell, job->announced_id, 0, false);
      // The job runs on, out of the table; the shell still owns (and in
      // the end reaps) its processes.
      shell.disowned_jobs.push_back(*job);
      job->processes.clear();
    }
    (void)shell.jobs.remove_finished_jobs();
  }
  return ExecutionResult::with_status(failed ? 1 : 0);
}

Result<ExecutionResult> suspend_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<SuspendCommand>(ctx, words, "suspend [-f]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  // An operand abandons the command, as bash's builtins that take none do.
  if (!opts->operands.empty()) return fail(top_command_abandoning_error(ctx.command_name, "too many arguments"));
  // The shell is no process of its own: stopping "it" would stop the host.
  if (!ctx.shell.options.monitor) {
    write_builtin_message(ctx, "cannot suspend: no job control");
  } else {
    write_builtin_message(ctx, "cannot suspend a shell that runs inside a host process");
  }
  return ExecutionResult{{}, ExitCode::general_error()};
}

namespace {

// A pid the shell must not signal while it runs inside a host: pid 1, the
// host's ancestors, the leaders of its group and session, every process
// (-1), and a group that is the host's or holds one of those. The host's
// own pid and 0 stay: they reach the shell itself, never the host.
bool refused_inside_host(pid_t pid) {
  if (!hosted_mode() || pid == 0 || pid == ::getpid() || pid == INT32_MIN) return false;
  if (pid == -1) return true;
  if (pid > 0) return vorn::base::platform::protected_process_reason(pid).has_value();
  return vorn::base::platform::protected_group_reason(-pid).has_value();
}

}  // namespace

namespace {

constexpr const char* kKillUsage = "kill [-s sigspec | -n signum | -sigspec] pid | jobspec ... or kill -l [sigspec]";

// What kill's words ask for: the signal, a listing, and the operands.
struct KillRequest {
  int signal = SIGTERM;
  bool list = false;
  std::vector<std::string> targets;
};

// A signal by number (one the table lists, or 0), or by name when names are allowed.
std::optional<int> kill_signal_for(const std::string& spec, bool names) {
  if (auto num = parse_decimal(spec)) {
    // 32 and 33 have no name but are signals all the same.
    if (*num >= 0 && *num <= kLastListedSignal) return static_cast<int>(*num);
    return std::nullopt;
  }
  if (!names) return std::nullopt;
  return signal_number_for_name(spec);
}

ExecutionResult kill_usage_error(ExecutionContext& ctx) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(ctx.command_name + ": usage: " + kKillUsage + "\n");
  return ExecutionResult{{}, ExitCode::invalid_usage()};
}

// Reads the words through KillCommand's definition (whole-word options, any
// other hyphen word a signal), taking the signals in the order written; a
// result is the failure to complete with.
// Once a signal is chosen, a further hyphen word other than -l, -L, -s and -n
// ends the options: `kill -TERM -123` signals process group 123.
std::variant<KillRequest, ExecutionResult> read_kill_words(ExecutionContext& ctx, const std::vector<std::string>& given) {
  std::vector<std::string> words = given;
  bool chosen = false;
  for (size_t i = 1; i < words.size(); ++i) {  // after the command's name
    const std::string& w = words[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') break;
    if (w == "-l" || w == "-L") continue;
    if (w == "-s" || w == "-n") {
      chosen = true;
      ++i;
      continue;
    }
    if (chosen && !w.starts_with("-s")) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
      break;
    }
    chosen = true;
  }
  auto parsed = parse_prepared(shell_builtin_command<KillCommand>(), words);
  KillRequest req;
  for (const auto& o : parsed.matches->in_order()) {
    if (o.id == "list_signals") {
      req.list = true;
      continue;
    }
    std::string spec = o.value.value_or(std::string());
    bool names = o.id != "signal_number";
    // -sNAME is -s with a name attached (so -sigterm names "igterm").
    if (o.id == "signal_word" && spec.size() > 1 && spec[0] == 's' && std::isalpha(static_cast<unsigned char>(spec[1])))
      spec.erase(0, 1);
    std::optional<int> n = kill_signal_for(spec, names);
    if (!n) {
      write_builtin_message(ctx, spec + ": invalid signal specification");
      return ExecutionResult{{}, ExitCode::general_error()};
    }
    req.signal = *n;
  }
  if (parsed.error) {
    // A missing value is status 1 after the usage line; a missing pid is 2.
    write_builtin_message(ctx, parsed.error->word + ": option requires an argument");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  req.targets = parsed.matches->operands();
  return req;
}

// kill -l: the whole table, or each operand's name or number.
Result<ExecutionResult> list_kill_signals(ExecutionContext& ctx, const std::vector<std::string>& targets) {
  if (targets.empty()) return output_and_status(ctx, full_signal_table(), 0);
  std::string text;
  bool failed = false;
  // A message comes after the names listed before it.
  auto refuse = [&](const std::string& t) -> Status {
    auto st = output_and_status(ctx, text, 0);
    if (!st.ok()) return fail(std::move(st).error());
    text.clear();
    write_builtin_message(ctx, t + ": invalid signal specification");
    failed = true;
    return {};
  };
  for (const auto& t : targets) {
    if (auto num = parse_decimal(t)) {
      int64_t v = *num;
      if (v > 128) v -= 128;  // an exit status of a program a signal ended
      std::optional<std::string> name;
      if (v == 0) name = "EXIT";
      else if (v > 0 && v <= kLastListedSignal) name = listed_signal_name(static_cast<int>(v));
      // The numbers between the platform's signals and the real-time ones are
      // signals without a name: nothing is listed for them.
      if (!name && v > kLastSignal && v < SIGRTMIN) continue;
      if (!name) {
        auto st = refuse(t);
        if (!st.ok()) return fail(std::move(st).error());
        continue;
      }
      text += (name->rfind("SIG", 0) == 0 ? name->substr(3) : *name) + "\n";
      continue;
    }
    std::string upper = t;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The shell's own trap names (without "SIG") have numbers past the signals'.
    if (upper == "EXIT" || upper == "DEBUG" || upper == "ERR" || upper == "RETURN") {
      text += upper == "EXIT" ? "0\n" : upper == "DEBUG" ? "65\n" : upper == "ERR" ? "66\n" : "67\n";
      continue;
    }
    if (auto n = signal_number_for_name(t)) {
      text += std::to_string(*n) + "\n";
      continue;
    }
    auto st = refuse(t);
    if (!st.ok()) return fail(std::move(st).error());
  }
  return output_and_status(ctx, text, failed ? 1 : 0);
}

// The outcome for one operand: sent, failed (its message written), or the
// shell ends with the result.
struct KillStep {
  bool failed = false;
  std::optional<ExecutionResult> ends_shell;
};

KillStep kill_failed(ExecutionContext& ctx, const std::string& message) {
  write_builtin_message(ctx, message);
  return KillStep{true, std::nullopt};
}

// A job or work of ours, signalled through its process handles. Sets
// `handled` when the operand was ours to signal this way.
KillStep signal_own_work(ExecutionContext& ctx, int signal, const std::string& t, std::optional<int64_t> pid,
                         bool& handled) {
  Interpreter& shell = ctx.shell;
  handled = true;
  Job* job = nullptr;
  if (!pid) {
    job = job_for_id(shell, t);
    // A subshell with no jobs of its own names its parent's, as `jobs` lists them.
    const Job* inherited = !job && shell.jobs.empty() && shell.inherited_jobs
                               ? job_in_table(*shell.inherited_jobs, t) : nullptr;
    if (inherited) {
      bool sent = false;
      for (const auto& p : inherited->processes) {
        const auto* c = std::get_if<std::shared_ptr<vorn::base::Child>>(&p.member);
        if (!c || !*c || (*c)->status().has_value()) continue;
        // Through the process handle, never by a number that may have been reused.
        if ((*c)->signal_group(signal).ok()) sent = true;
      }
      if (!sent) return kill_failed(ctx, t + ": no such job");
      return {};
    }
    if (!job) return kill_failed(ctx, t + ": no such job");
  } else if (*pid > 0) {
    // A job of ours is signalled through its process handles, never by
    // a number that may have been reused; so is work that another copy
    // of this shell started (a sibling job, the parent of a subshell).
    job = job_for_id(shell, t);
    auto found = shell.started_work->find(*pid);
    bool job_has_program = false;
    if (job)
      for (const auto& p : job->processes) job_has_program = job_has_program || !p.is_task();
    if (found.child && !job_has_program) {
      bool sent = !found.child->status().has_value() &&
                  (found.child->leads_group() ? found.child->signal_group(signal) : found.child->signal(signal)).ok();
      if (!sent) return kill_failed(ctx, "(" + t + ") - No such process");
      return {};
    }
    if (!job && found.task) {
      if (signal_ends_shell(signal) && !(found.ignores_interrupts && (signal == SIGINT || signal == SIGQUIT)))
        found.task->end_by_signal(signal);
      return {};
    }
  }
  if (!job) {
    handled = false;
    return {};
  }
  if (job->processes.empty() || job->finished())
    return kill_failed(ctx, pid ? "(" + t + ") - No such process" : t + ": no such job");
  if (!job->signal_members(signal).ok()) return kill_failed(ctx, t + ": failed to send signal");
  return {};
}

// A subshell signalling its own $BASHPID: its trap runs, or a signal that
// would end a process ends the subshell with 128 + the signal.
KillStep signal_own_subshell(ExecutionContext& ctx, int signal) {
  Interpreter& shell = ctx.shell;
  if (auto trap = shell.traps.find(signal); trap != shell.traps.end()) {
    if (!trap->second.text.empty()) {
      ExecutionParameters params = ctx.params;
      ExecutionResult r = run_trap_handler(shell, params, signal);
      // `return` in the handler returns from the function the kill ran in.
      if (r.next_control_flow.tag == ControlFlowTag::ExitShell ||
          r.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript)
        return KillStep{false, r};
    }
    return {};
  }
  if (signal == SIGCHLD || signal == SIGCONT || signal == SIGURG || signal == SIGWINCH || signal == SIGSTOP ||
      signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
    return {};
  }
  if (signal == SIGKILL) shell.traps.erase(kTrapExit);
  ExecutionResult ended = ExecutionResult::with_status(static_cast<uint8_t>(128 + signal));
  ended.next_control_flow.tag = ControlFlowTag::ExitShell;
  // The subshell dies of the signal whatever its EXIT trap does; in a
  // function the trap runs here, with the function's locals in view.
  shell.ending_signal = signal;
  if (shell.function_count > 0) {
    ExecutionParameters params = ctx.params;
    (void)run_exit_trap(shell, params, ended.exit_code.status());
    shell.ending_signal = signal;
  }
  return KillStep{false, ended};
}

KillStep errno_failure(ExecutionContext& ctx, const std::string& t, int e) {
  return kill_failed(ctx, "(" + t + ") - " + std::error_code(e, std::generic_category()).message());
}

// A process or group by number, as the system (or the shell, for its own
// numbers) takes it.
KillStep signal_process(ExecutionContext& ctx, int signal, const std::string& t, int64_t pid) {
  Interpreter& shell = ctx.shell;
  if (pid >= kShellTaskIdBase || pid > INT32_MAX || pid < INT32_MIN)
    return kill_failed(ctx, "(" + t + ") - No such process");
  // Inside a host, what its own process control refuses is refused here
  // too, as the system refuses a process it may not signal.
  if (signal != 0 && refused_inside_host(static_cast<pid_t>(pid))) return errno_failure(ctx, t, EPERM);
  // The host's own pid, its group, 0 and -1 reach the shell, never the
  // host (send_signal queues them for the interpreter).
  if (signal > kLastSignal) {
    if (signal_targets_shell(static_cast<pid_t>(pid))) {
      deliver_signal_to_shell(shell, signal);
      return {};
    }
    if (::kill(static_cast<pid_t>(pid), signal) != 0) return errno_failure(ctx, t, errno);
    return {};
  }
  if (signal == 0 && !signal_targets_shell(static_cast<pid_t>(pid))) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno_failure(ctx, t, errno);
    return {};
  }
  auto st = send_signal(shell, static_cast<pid_t>(pid), TrapSignal::real(signal));
  if (!st.ok()) {
    int e = errno;
    return errno_failure(ctx, t, e ? e : ESRCH);
  }
  return {};
}

KillStep signal_target(ExecutionContext& ctx, int signal, const std::string& t) {
  std::optional<int64_t> pid;
  if (t.empty() || t[0] != '%') {
    pid = parse_decimal(t);
    if (!pid) return kill_failed(ctx, t + ": arguments must be process or job IDs");
  }
  bool handled = false;
  KillStep step = signal_own_work(ctx, signal, t, pid, handled);
  if (handled) return step;
  Interpreter& shell = ctx.shell;
  if (shell.is_copy && *pid >= kShellTaskIdBase && *pid == shell.process_id && signal > 0 && signal <= kLastListedSignal)
    return signal_own_subshell(ctx, signal);
  return signal_process(ctx, signal, t, *pid);
}

}  // namespace

Result<ExecutionResult> kill_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto read = read_kill_words(ctx, words);
  if (auto* done = std::get_if<ExecutionResult>(&read)) return *done;
  const KillRequest& req = std::get<KillRequest>(read);
  if (req.list) return list_kill_signals(ctx, req.targets);
  if (req.targets.empty()) return kill_usage_error(ctx);
  bool failed = false;
  for (const auto& t : req.targets) {
    KillStep step = signal_target(ctx, req.signal, t);
    if (step.ends_shell) return *step.ends_shell;
    failed = failed || step.failed;
  }
  return ExecutionResult::with_status(failed ? 1 : 0);
}

}  // namespace tolv::builtins
