#include "tolv-core/external.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "tolv-core/command_search.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/interpreter_create.hpp"
#include "tolv-core/signals.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/sys/unix/users.hpp"

namespace tolv {

namespace {

std::shared_mutex g_function_source_mutex;
ExportedFunctionSource g_function_source;

// Writes "error: <message>" to the command's standard error; a failure to
// write it changes nothing.
void report(Interpreter& shell, const ExecutionParameters& params, const Error& e) {
  auto err = params.stderr_(shell.open_files);
  (void)err.write_all("error: " + e.message() + "\n");
  (void)err.flush();
}

bool is_existing_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error cannot_execute(const std::string& name, int e) {
  return Error::execute_failed(name, std::error_code(e, std::generic_category()));
}

// Why a name with a slash cannot be run, when the file tells: it is
// missing, a directory or not executable. Asked only once a start failed,
// so a start that works costs no look at the file beforehand.
std::optional<Error> unrunnable_path(Interpreter& shell, const std::string& name) {
  std::string path = absolute_path(shell.working_dir, name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::with_text(ErrorKind::CommandNotFound, name);
    return cannot_execute(name, errno);
  }
  if (S_ISDIR(st.st_mode)) return cannot_execute(name, EISDIR);
  if (::access(path.c_str(), X_OK) != 0) return cannot_execute(name, errno);
  return std::nullopt;
}

// The program to start for a command name: a name with a slash as given
// (made absolute against the shell's directory), else the PATH match. A
// remembered location whose file has gone is searched for again.
Result<std::string> locate_program(Interpreter& shell, const std::string& name) {
  if (name.find('/') != std::string::npos) return absolute_path(shell.working_dir, name);
  auto found = find_executables_in_path(shell, name);
  if (found && !exists(absolute_path(shell.working_dir, *found))) {
    shell.program_location_cache.remove(name);
    found = find_executables_in_path(shell, name);
  }
  if (!found) {
    if (!is_existing_directory(shell.working_dir)) {
      return fail(Error::with_text(ErrorKind::WorkingDirMissing, shell.working_dir));
    }
    if (auto file = unexecutable_file_in_dirs(split_path_list(path_text(shell)), name, shell.working_dir))
      return absolute_path(shell.working_dir, *file);
    return fail(Error::with_text(ErrorKind::CommandNotFound, name));
  }
  return absolute_path(shell.working_dir, *found);
}

// What the system refused to execute is a script only when its start has
// no NUL byte; anything else is a binary for another system.
bool is_binary_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return true;
  return looks_binary(std::string_view(buf, static_cast<size_t>(n)));
}

// Runs a script the system cannot execute (no "#!" line) on a copy of the
// shell, as a new shell would: its own positional parameters and $0, no
// functions or jobs of the caller's beyond what a copy carries.
Result<ExecutionResult> run_script_file(Interpreter& shell, ExecutionParameters& params, const std::string& path,
                                        std::vector<std::string> argv) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ExecutionResult::with_status(126);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  // A shell reading its script passes over NUL bytes.
  std::erase(text, '\0');
  // A new shell, as the forked one that reads the script starts afresh: the
  // exported variables and functions, the descriptors, directory, mask and
  // limits carry over; unexported variables, other functions, aliases,
  // options and caught traps do not. Signals ignored stay ignored.
  InterpreterCreateOptions o;
  o.environment = child_environment(shell, path);
  o.working_dir = shell.working_dir;
  o.shell_name = argv.front();
  o.positional_parameters = std::vector<std::string>(argv.begin() + 1, argv.end());
  o.product_text = shell.product_text;
  o.version_text = shell.version_text;
  for (const auto* table : {&shell.open_files, &params.open_files}) {
    for (const auto& entry : table->entries()) o.open_files.set(entry.first, params.fd(shell.open_files, entry.first));
  }
  for (const auto& [number, trap] : shell.traps)
    if (trap.text.empty() && number > 0 && number <= kLastSignal) o.signals_ignored_on_entry |= uint64_t{1} << number;
  o.signals_ignored_on_entry |= shell.signals_ignored_on_entry;
  auto created = Interpreter::create(o);
  if (!created.ok()) {
    report(shell, params, created.error());
    return ExecutionResult::with_status(126);
  }
  Interpreter& fresh = **created;
  fresh.builtins = shell.builtins;
  fresh.umask_value = shell.umask_value;
  fresh.working_dir_handle = shell.working_dir_handle;
  fresh.resource_limits = shell.resource_limits;
  fresh.thread_share = shell.thread_share;
  fresh.orphaned_programs = shell.orphaned_programs;
  fresh.subshell_depth = shell.subshell_depth + 1;
  fresh.command_string_top_level = false;
  fresh.lists_finished_jobs = true;
  ExecutionParameters fresh_params = fresh.default_execution_parameters();
  fresh_params.cancel_token = params.cancel_token;
  fresh_params.spawn_hook = params.spawn_hook;
  fresh_params.spawn_watch = params.spawn_watch;
  fresh_params.spawn_hook_disabled = params.spawn_hook_disabled;
  // Whatever ended the script (exit, return) ends only the script.
  const uint8_t status = run_script_text(fresh, text, argv.front(), fresh_params, ScriptKind::Executed);
  // Programs it left running in the background run on, as nobody's jobs.
  if (fresh.orphaned_programs) {
    fresh.orphaned_programs->adopt(fresh.jobs.jobs());
    fresh.orphaned_programs->adopt(fresh.disowned_jobs);
  }
  return ExecutionResult::with_status(status);
}

std::string command_text_of(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

bool looks_binary(std::string_view start) {
  // The first 80 bytes, as much as a shell looks at.
  for (char c : start.substr(0, 80)) {
    if (c == '\0') return true;
    if (c == '\n') break;
  }
  return false;
}

void set_exported_function_source(ExportedFunctionSource source) {
  std::unique_lock lock(g_function_source_mutex);
  g_function_source = std::move(source);
}

std::vector<std::string> child_environment(Interpreter& shell, const std::string& program_path) {
  ChildEnvironmentBlock block;
  fill_child_environment(shell, program_path, block);
  block.entries.resize(block.used);
  return std::move(block.entries);
}

void fill_child_environment(Interpreter& shell, const std::string& program_path, ChildEnvironmentBlock& block) {
  InterpreterAccess access(shell);
  shell.env.exported_variable_list(block.exported, block.exported_memo);
  size_t used = 0;
  // Written over the entry in that place, whose room usually suffices;
  // mostly it holds the same text already.
  auto add_entry = [&block, &used](std::string_view name, std::string_view infix, std::string_view text) {
    if (used == block.entries.size()) block.entries.emplace_back();
    std::string& entry = block.entries[used++];
    const size_t size = name.size() + infix.size() + text.size();
    auto holds = [](const char* at, std::string_view part) {
      return part.empty() || std::memcmp(at, part.data(), part.size()) == 0;
    };
    auto put = [](char* at, std::string_view part) {
      if (!part.empty()) std::memcpy(at, part.data(), part.size());
    };
    char* at = entry.data();
    if (entry.size() == size && holds(at + name.size() + infix.size(), text) && holds(at, name) &&
        holds(at + name.size(), infix))
      return;
    entry.resize(size);
    at = entry.data();
    put(at, name);
    put(at + name.size(), infix);
    put(at + name.size() + infix.size(), text);
  };
  for (const auto& [name, var] : block.exported) {
    // Arrays stay in the shell: the environment holds only strings.
    if (name == "_" || var->value.is_indexed() || var->value.is_assoc()) continue;
    if (const auto* plain = std::get_if<std::string>(&var->value.storage())) {
      add_entry(name, "=", *plain);
      continue;
    }
    auto text = var->value.to_text(&access);
    if (!text) continue;  // declared exported but never set
    add_entry(name, "=", *text);
  }
  // Exported functions, as "() " and the body, follow in the order of
  // bash's function table (512 buckets), and `_` comes last.
  ExportedFunctionSource source;
  {
    std::shared_lock lock(g_function_source_mutex);
    source = g_function_source;
  }
  std::map<std::string, std::string> functions;
  if (source) {
    for (auto& [fname, body] : source(shell)) functions.emplace(std::move(fname), std::move(body));
  } else {
    for (const auto& [fname, fn] : shell.functions) {
      if (!fn.exported || !fn.definition || !fn.definition->body) continue;
      const auto& def = *fn.definition;
      const auto& span = def.body->span;
      if (!def.source || span.end > def.source->size()) continue;
      functions.emplace(fname, "() " + def.source->substr(span.start, span.size()));
    }
  }
  if (!functions.empty()) {
    std::vector<std::pair<uint32_t, std::map<std::string, std::string>::iterator>> ordered;
    ordered.reserve(functions.size());
    for (auto f = functions.begin(); f != functions.end(); ++f) ordered.emplace_back(fnv1_hash(f->first) & 511, f);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [bucket, f] : ordered) {
      add_entry("BASH_FUNC_" + f->first + "%%", "=", f->second);
    }
  }
  add_entry("_", "=", program_path);
  block.used = used;
  block.pointers.clear();
  block.pointers.reserve(used + 1);
  for (size_t i = 0; i < used; ++i) block.pointers.push_back(block.entries[i].data());
  block.pointers.push_back(nullptr);
}

// The environment of a program that takes the shell's place: SHLVL one lower
// (never below 0; a value that is no number counts as 0), exported even when
// the shell had it unset.
// `own_level`: the level to lower instead of the environment's (absent: the shell has none).
void lower_shell_level(std::vector<std::string>& env, std::optional<std::optional<std::string>> own_level = {}) {
  auto entry = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("SHLVL="); });
  int64_t level = 0;
  const bool has_level = own_level ? own_level->has_value() : entry != env.end();
  if (has_level) {
    std::string_view text = own_level ? std::string_view(**own_level) : std::string_view(*entry).substr(6);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) level = negative ? -n : n;
  }
  std::string value = "SHLVL=" + std::to_string(level > 0 ? level - 1 : 0);
  if (entry != env.end()) {
    *entry = std::move(value);
  } else {
    env.insert(env.empty() ? env.end() : env.end() - 1, std::move(value));
  }
}

namespace {

// What one of the process's own descriptors 0 to 2 is, for a shell whose
// process is its own: once found open and inheritable, it stays so (with
// whether it is a terminal, which is asked of descriptor 0 only).
struct StandardFdFacts {
  bool inheritable = false;
  bool terminal = false;
};

StandardFdFacts own_standard_fd(int n) {
  // Per descriptor: bit 0 known, bit 1 terminal. Unknown until it is found
  // open and not close-on-exec; a closed one is looked at again each time.
  static std::atomic<uint8_t> known[3];
  const uint8_t k = known[n].load(std::memory_order_relaxed);
  if (k & 1) return {true, (k & 2) != 0};
  const int flags = ::fcntl(n, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC)) return {false, n == 0 && flags >= 0 && ::isatty(0)};
  const bool terminal = n == 0 && ::isatty(0);
  known[n].store(static_cast<uint8_t>(1 | (terminal ? 2 : 0)), std::memory_order_relaxed);
  return {true, terminal};
}

}  // namespace

Result<ChildCommand> compose_child_command(Interpreter& shell, const ExecutionParameters& params,
                                           std::string program_path, std::vector<std::string> argv,
                                           bool clear_environment) {
  ChildCommand cmd;
  auto& o = cmd.options;
  const bool in_place = std::exchange(shell.program_in_place, false);
  const bool ends_command_string = std::exchange(shell.in_place_ends_command_string, false);
  if (clear_environment) {
    o.env = std::vector<std::string>{};
  } else if (in_place) {
    o.env = child_environment(shell, program_path);
    if (ends_command_string) {
      // The shell's own level, not one the command's prefix assignments give it.
      std::optional<std::string> own;
      if (const ShellVariable* v = shell.env.get_using_filter("SHLVL", ScopeFilter::GlobalOnly))
        if (auto text = v->value.to_text_static()) own = std::string(*text);
      lower_shell_level(*o.env, own);
    } else {
      lower_shell_level(*o.env);
    }
  } else {
    // The interpreter's block, unless a start still holds it.
    auto& kept = shell.child_environment_cache.block;
    if (!kept || kept.use_count() != 1) kept = std::make_shared<ChildEnvironmentBlock>();
    fill_child_environment(shell, program_path, *kept);
    cmd.environment = kept;
    o.env_entries = kept->pointers.data();
  }
  o.program = std::move(program_path);
  o.args = std::move(argv);
  if (shell.working_dir_handle) o.cwd_fd = shell.working_dir_handle->get();
  else o.cwd = shell.working_dir;
  if (params.spawn_watch) o.container = params.spawn_watch->container();

  // Standard streams: what this command sees at 0, 1 and 2. One it sees
  // closed stays closed in the child; it never falls back to the host's.
  for (uint32_t n = 0; n <= 2; ++n) {
    auto f = params.fd(shell.open_files, n);
    if (!f) {
      o.closed.push_back(static_cast<int>(n));
      continue;
    }
    // Our own standard stream of that number reaches the program as it is.
    if (f->kind() == static_cast<OpenFile::Kind>(n)) {
      o.fds.push_back({static_cast<int>(n), static_cast<int>(n)});
      if (shell.process_is_own) {
        const StandardFdFacts facts = own_standard_fd(static_cast<int>(n));
        if (facts.inheritable) o.inheritable_standard_fds |= 1u << n;
        if (n == 0) cmd.stdin_is_terminal = facts.terminal;
      } else if (n == 0) {
        cmd.stdin_is_terminal = f->is_terminal();
      }
      continue;
    }
    if (n == 0) cmd.stdin_is_terminal = f->is_terminal();
    auto fd = std::move(*f).into_stdio();
    if (!fd.ok()) return fail(std::move(fd).error());
    o.fds.push_back({static_cast<int>(n), fd->get()});
    cmd.descriptors.push_back(std::move(*fd));
  }
  // Higher numbers: the shell's own table, shadowed by the command's overlay.
  OpenFiles above;
  for (const auto& [n, f] : shell.open_files.entries()) {
    if (n > 2 && !params.open_files.has_entry(n) && f && !f->close_on_exec()) above.set(n, f->clone());
  }
  for (const auto& [n, f] : params.open_files.entries()) {
    if (n > 2 && f && !f->close_on_exec()) above.set(n, f->clone());
  }
  auto mapped = std::move(above).child_fd_mappings();
  if (!mapped.ok()) return fail(std::move(mapped).error());
  for (auto& [fd, child_fd] : *mapped) {
    o.fds.push_back({child_fd, fd.get()});
    cmd.descriptors.push_back(std::move(fd));
  }

  if (shell.ignores_interrupts) o.ignored_signals = {SIGINT, SIGQUIT};
  // A signal the shell ignores by trap stays ignored in its programs.
  for (const auto& [number, trap] : shell.traps) {
    if (trap.text.empty() && number > 0 && (number <= kLastSignal || (number >= SIGRTMIN && number <= SIGRTMAX)) &&
        number != SIGKILL && number != SIGSTOP)
      o.ignored_signals.push_back(number);
  }
  // Set in the child unless the process is known to have that mask: one
  // call there, where asking this process for its own mask (which a host
  // may change at any time) takes three.
  if (shell.process_umask != shell.umask_value) o.umask = shell.umask_value;
  for (const auto& [resource, limit] : shell.resource_limits) {
    o.limits.push_back({resource, limit.soft, limit.hard});
  }
  return cmd;
}

Result<StartedCommand> start_external_command(Interpreter& shell, ExecutionParameters& params,
                                              std::vector<std::string> argv, bool outlives_caller) {
  if (argv.empty()) return fail(Error::with_text(ErrorKind::CommandNotFound, ""));
  std::string name = argv.front();
  auto failed = [&](const Error& e) -> Result<StartedCommand> {
    report(shell, params, e);
    StartedCommand s;
    s.failure_status = exit_status_for_error(e).status();
    return s;
  };

  auto program = locate_program(shell, name);
  if (!program.ok() && program.error().kind() == ErrorKind::CommandNotFound && name.find('/') == std::string::npos &&
      shell.functions.count("command_not_found_handle")) {
    // The handler runs where the program would have: on a copy of the
    // shell, so what it changes (an `exit` included) stays there.
    auto copy = shell.clone();
    copy->subshell_environment = true;
    ExecutionParameters handler_params = params;
    auto handled = call_function(*copy, handler_params, "command_not_found_handle", std::move(argv));
    StartedCommand s;
    s.failure_status =
        handled.ok() ? handled->exit_code.status() : exit_status_for_error(handled.error()).status();
    return s;
  }
  if (!program.ok()) return failed(program.error());

  auto cmd = compose_child_command(shell, params, *program, std::move(argv), false);
  if (!cmd.ok()) return fail(std::move(cmd).error());
  // Without a terminal to share, the program leads a session of its own:
  // its `kill 0` and its process group never include the host.
  if (!cmd->stdin_is_terminal) cmd->options.setsid = true;
  if (hosted_mode() && !outlives_caller) cmd->options.parent_death_signal = SIGKILL;

  // A relative name with a slash is executed as typed, from the shell's
  // directory the child starts in: an interpreter a "#!" line names sees
  // the script's path as the command gave it.
  const std::string program_path = cmd->options.program;
  if (name.find('/') != std::string::npos && name.front() != '/' && (cmd->options.cwd_fd >= 0 || cmd->options.cwd))
    cmd->options.program = name;
  int start_errno = 0;
  auto child = vorn::base::spawn(cmd->options, &start_errno);
  cmd->descriptors.clear();
  if (!child.ok() && start_errno == ENOEXEC) {
    if (is_binary_file(program_path)) {
      return failed(Error::with_text(ErrorKind::FailedToExecuteCommand, name, "cannot execute binary file"));
    }
    StartedCommand s;
    s.script_path = program_path;
    return s;
  }
  if (!child.ok() && name.find('/') != std::string::npos && start_errno != 0 && start_errno != ENOEXEC) {
    if (auto why = unrunnable_path(shell, name)) return failed(*why);
  }
  if (!child.ok()) {
    if ((start_errno == ENOENT || start_errno == ENOTDIR) && !is_existing_directory(shell.working_dir)) {
      return failed(Error::with_text(ErrorKind::WorkingDirMissing, shell.working_dir));
    }
    return failed(cannot_execute(name, start_errno ? start_errno : EIO));
  }
  if (params.spawn_watch) params.spawn_watch->started(child->pid());
  StartedCommand s;
  s.child = std::move(*child);
  return s;
}

Result<ExecutionResult> execute_external_command(Interpreter& shell, ExecutionParameters& params,
                                                 std::vector<std::string> argv) {
  std::string text = command_text_of(argv);
  auto hook = params.spawn_hook_disabled ? nullptr : params.spawn_hook;
  std::optional<CommandMarkers> markers;
  if (hook) {
    markers = hook->markers(argv);
    if (markers) {
      auto out = params.stdout_(shell.open_files);
      if (!out.write_all(markers->start).ok() || !out.flush().ok()) markers.reset();
    }
  }
  auto write_end = [&](uint8_t status) {
    if (!markers) return;
    auto out = params.stdout_(shell.open_files);
    (void)out.write_all(markers->end + std::to_string(status));
    (void)out.flush();
  };

  auto args = argv;
  auto started = start_external_command(shell, params, std::move(argv));
  if (!started.ok()) return fail(std::move(started).error());
  // A script without an interpreter line and a command that could not be
  // started count as children the shell waited for (bash forks for both).
  if (started->script_path) {
    auto r = run_script_file(shell, params, *started->script_path, std::move(args));
    drop_ended_jobs_quietly(shell);
    note_children_ended(shell);
    if (r.ok()) write_end(r->exit_code.status());
    return r;
  }
  if (!started->child) {
    drop_ended_jobs_quietly(shell);
    note_children_ended(shell);
    write_end(127);
    return ExecutionResult::with_status(started->failure_status);
  }
  auto result = wait_for_foreground_child(shell, params, std::move(*started->child), std::move(text));
  note_children_ended(shell);
  if (result.ok()) write_end(result->exit_code.status());
  return result;
}

}  // namespace tolv
