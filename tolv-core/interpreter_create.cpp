// Making a new interpreter from its creation options, and copying one for
// subshells, pipeline members and background jobs.
#include "tolv-core/interpreter_create.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "tolv-core/environment_import.hpp"
#include "tolv-core/external.hpp"
#include "tolv-parser/printer.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/signals.hpp"

namespace tolv {

namespace {

void apply_named(ShellOptionFlags& flags, const std::vector<std::string>& names, bool on, bool shopt) {
  for (const auto& name : names) {
    auto def = shopt ? find_shopt_option(name) : find_set_o_option(name);
    if (def) def->set(flags, on);
  }
}

OpenFile dev_null(bool write) {
  int fd = ::open("/dev/null", (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return OpenFile::failing("/dev/null is not available");
  return OpenFile::file(UniqueFd(fd));
}

// Exported functions reach a child's environment as "() body".
// Installed once, by the first interpreter made: a guarded local, which
// (unlike a once flag) costs no system call when nobody waits on it.
void install_exported_function_source() {
  [[maybe_unused]] static const bool installed = [] {
    set_exported_function_source([](const Interpreter& shell) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& [name, fn] : shell.functions) {
        if (fn.exported && fn.definition) out.emplace_back(name, "() " + parser::print_exported_function_body(*fn.definition));
      }
      return out;
    });
    return true;
  }();
}

}  // namespace

Result<std::unique_ptr<Interpreter>> Interpreter::create(const InterpreterCreateOptions& o) {
  install_exported_function_source();
  auto shell = std::make_unique<Interpreter>(o.umask ? *o.umask : read_process_umask());
  ShellOptionFlags& f = shell->options;
  f.max_function_call_depth = o.max_function_call_depth;
  f.noclobber = o.noclobber;
  f.noexec = o.noexec;
  f.onecmd = o.onecmd;
  f.interactive = o.interactive;
  f.monitor = o.interactive;
  f.history = o.interactive;
  if (o.interactive) {
    f.histexpand = true;
    f.expand_aliases = true;
    f.emacs = !o.line_editing_off;
  }
  f.login_shell = o.login_shell;
  f.session_leader_mode = o.terminal_session_leader;
  f.posix = o.posix;
  f.xtrace = o.xtrace;
  f.read_commands_from_stdin = o.commands_from_stdin;
  f.sh_mode = o.sh_emulation;
  f.nounset = o.nounset;
  f.errexit = o.errexit;
  f.noglob = o.noglob;
  f.verbose = o.verbose;
  f.command_string_mode = o.commands_from_string;
  apply_named(f, o.set_options_on, true, false);
  apply_named(f, o.set_options_off, false, false);
  apply_named(f, o.shopt_options_on, true, true);
  apply_named(f, o.shopt_options_off, false, true);

  // Standard streams are /dev/null unless the caller hands over others: a
  // new interpreter never reads or writes the host's own streams by itself.
  shell->open_files = OpenFiles();
  for (uint32_t fd = 0; fd < 3; ++fd) {
    if (!o.open_files.get(fd)) shell->open_files.set(fd, dev_null(fd != 0));
  }
  for (const auto& [fd, file] : o.open_files.entries()) {
    shell->open_files.set(fd, file ? std::optional<OpenFile>(file->clone()) : std::nullopt);
  }

  if (o.working_dir) {
    shell->working_dir = *o.working_dir;
  } else if (shell->working_dir.empty()) {
    return fail(Error::io_errno(errno ? errno : ENOENT));
  }
  if (o.shell_name) shell->shell_name = *o.shell_name;
  if (o.positional_parameters) shell->positional_parameters = *o.positional_parameters;
  shell->product_text = o.product_text;
  shell->version_text = o.version_text;
  shell->builtins = o.builtins;
  // No pipeline has run yet: PIPESTATUS starts empty, as in bash.
  shell->last_pipeline_statuses.clear();

  if (!o.skip_environment_import) {
    Status st = o.environment ? import_environment(*shell, *o.environment) : import_process_environment(*shell);
    if (!st.ok()) return fail(std::move(st).error());
    register_imported_functions(*shell);
  }
  if (!o.no_default_variables) {
    WellKnownOptions wk;
    wk.version_text = o.version_text;
    Status st = initialize_well_known_variables(*shell, wk);
    if (!st.ok()) return fail(std::move(st).error());
  }
  for (const auto& [name, var] : o.extra_variables) {
    Status st = shell->env.add(name, var, ScopeType::Global);
    if (!st.ok()) return fail(std::move(st).error());
  }
  shell->thread_share = std::make_shared<std::atomic<int>>(0);
  // A signal ignored on entry stays ignored, and shows as such in `trap`.
  shell->signals_ignored_on_entry = o.signals_ignored_on_entry;
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || !(o.signals_ignored_on_entry & (uint64_t{1} << sig))) continue;
    shell->traps[sig] = TrapHandler{};
    note_trap_change(*shell, sig);
  }
  if (f.history && !o.interactive) {
    history_turned_on(*shell);
  } else if (f.history) {
    shell->history = std::make_shared<History>();
    if (auto path = history_file_path(shell->env); path && !path->empty()) {
      std::string full = absolute_path(shell->working_dir, *path);
      struct stat sb {};
      if (::stat(full.c_str(), &sb) == 0 && sb.st_size > 0 && sb.st_size <= (off_t{1} << 30)) {
        auto loaded = load_history_file(full);
        if (loaded.ok()) shell->history = std::make_shared<History>(std::move(*loaded));
      }
    }
  }
  return shell;
}

std::unique_ptr<Interpreter> Interpreter::clone() const {
  std::unique_ptr<Interpreter> copy(new Interpreter(CopyTag{}));
  // The constructor hooked the arithmetic evaluator to the new object; keep
  // that hook rather than the one bound to this interpreter.
  IntegerEvaluator own_arithmetic = std::move(copy->arithmetic);
  *copy = *this;
  copy->arithmetic = std::move(own_arithmetic);
  if (!jobs.empty()) {
    // The copy sees the jobs as this shell knows them now: one that has ended since it was
    // last looked at is listed there as ended, as a forked shell's parent has already heard.
    JobTable seen = jobs;
    for (Job& job : seen.jobs())
      if (job.state == JobState::Running && !job.processes.empty() && job.finished()) job.state = JobState::Done;
    copy->inherited_jobs = std::make_shared<const JobTable>(std::move(seen));
  }
  copy->jobs = JobTable();
  copy->disowned_jobs.clear();
  copy->subshell_depth = subshell_depth + 1;
  copy->is_copy = true;
  copy->exit_unwinds_to = nullptr;
  copy->reports_signal_deaths = false;
  copy->signal_death_note = nullptr;
  copy->subshell_environment = true;
  copy->process_id = next_task_id();
  copy->subshell_is_the_job = false;
  copy->substitution_shell = false;
  copy->hosts_background_pipeline = false;
  copy->random_seed.reset();
  copy->random_last = 0;
  copy->active_trap_signals.clear();
  copy->runs_in_place = nullptr;
  copy->program_in_place = false;
  copy->in_place_ends_command_string = false;
  copy->text_runs_last_in_place = 0;
  copy->child_ends_held = 0;
  copy->copy_child_ends = 0;
  if (!copy->inherited_traps) copy->inherited_traps = traps;
  copy->reaped_statuses.clear();
  copy->last_process_substitution.reset();
  // Traps that run code are reset in a subshell; ignored signals stay
  // ignored, DEBUG and RETURN stay under functrace and ERR under errtrace.
  for (auto it = copy->traps.begin(); it != copy->traps.end();) {
    bool keep = it->second.text.empty() || ((it->first == kTrapDebug || it->first == kTrapReturn) && options.functrace) ||
                (it->first == kTrapErr && options.errtrace);
    it = keep ? std::next(it) : copy->traps.erase(it);
  }
  copy->loop_depth = 0;
  return copy;
}

}  // namespace tolv
