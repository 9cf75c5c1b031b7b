// Glue of the PtySession and Process classes.
//
// The services are the pty and process-table modules of the session library.
// `pty_start`, `terminate` and `wait_for_exit` run on a pool thread and may
// block; the synchronous ones run on the JavaScript thread. A failure's text
// is thrown (or rejects the promise) with GenericFailure. Process instances
// own a copy of engine::ProcessRecord.
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vorn-shell/process_table.hpp"
#include "vorn-shell/pty.hpp"

namespace vorn::exports {

namespace service {

using PtyState = shell::PtySession;
using PtyControls = std::shared_ptr<shell::PtySession::ControlChannel>;

// The session is shared, not owned outright: the JavaScript object's PtyBox holds one reference
// and a started run holds another, so a run in progress keeps its session when the object is
// collected.
std::shared_ptr<PtyState> create_pty() { return std::make_shared<PtyState>(); }
// Registers the run on the JavaScript thread, so that a second start throws.
base::Result<PtyControls> pty_begin(const std::shared_ptr<PtyState>& pty) { return pty->begin_run(); }
// Blocks the calling pool thread inside `run` until the session has an outcome. The timeout and
// the abort signal are not copied into the request, since pty_start_body has already put both into
// `token`.
base::Result<engine::PtyRunResult> pty_start(const std::shared_ptr<PtyState>& pty, PtyControls controls,
                                             const engine::PtyStartOptions& options, std::vector<std::string> host_env,
                                             std::shared_ptr<shell::PtyOutputGate> gate,
                                             const engine::ChunkSink& on_chunk, const AbortToken& token) {
  shell::PtyStartRequest r;
  r.gate = std::move(gate);
  r.command = options.command;
  r.host_env = std::move(host_env);
  r.cwd = options.cwd;
  // The caller's variables travel apart from `host_env`; without `env` the request's own list
  // stays empty and only the host's variables are passed on.
  if (options.env) {
    for (const auto& [name, value] : *options.env) r.env.emplace_back(name, value);
  }
  // Clamping applies to a size the caller gave; an absent one takes the default instead. The two
  // are independent, so `{cols: 100}` clamps 100 and still uses the default rows.
  r.cols = options.cols ? shell::clamp_pty_cols(*options.cols) : shell::kPtyDefaultCols;
  r.rows = options.rows ? shell::clamp_pty_rows(*options.rows) : shell::kPtyDefaultRows;
  if (options.shell) r.shell = *options.shell;
  auto outcome = pty->run(std::move(controls), r, on_chunk, token);
  // Only a failure of the run itself becomes an error. A cancelled or timed-out run is a success
  // here, told by the flags of the result, so the promise resolves for it.
  if (!outcome.ok()) return base::err(outcome.error());
  return engine::PtyRunResult{outcome->cancelled, outcome->timed_out, outcome->exit_code};
}
base::Status pty_write(const std::shared_ptr<PtyState>& pty, const std::string& text) { return pty->write(text); }
base::Status pty_resize(const std::shared_ptr<PtyState>& pty, uint16_t cols, uint16_t rows) {
  return pty->resize(cols, rows);
}
base::Status pty_kill(const std::shared_ptr<PtyState>& pty) { return pty->kill(); }

namespace {

// A pid may be given to a new process once the old one is gone, so the start time travels with it.
// Dropping either half would let a stale record name a stranger.
shell::ProcessIdentity identity(const engine::ProcessRecord& p) { return {p.pid, p.start_time}; }
engine::ProcessRecord record(const shell::ProcessIdentity& id) { return {id.pid, id.start_time}; }
std::vector<engine::ProcessRecord> records(const std::vector<shell::ProcessIdentity>& ids) {
  std::vector<engine::ProcessRecord> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(record(id));
  return out;
}

}  // namespace

// A pid that names no process is a success with an empty optional, not an error; from_pid_body
// turns it into null.
base::Result<std::optional<engine::ProcessRecord>> process_from_pid(int32_t pid) {
  auto id = shell::identity_of(pid);
  if (!id) return std::optional<engine::ProcessRecord>{};
  return std::optional<engine::ProcessRecord>{record(*id)};
}
base::Result<std::vector<engine::ProcessRecord>> processes_from_path(const std::string& path) {
  return records(shell::find_processes_by_path(path));
}
// Reads the process anew at each call, so the answer can change between calls. Empty means that
// the process was not found, has exited or reports no positive parent: a parent of 0 gives empty,
// a parent of 1 gives 1.
base::Result<std::optional<int32_t>> process_ppid(const engine::ProcessRecord& p) {
  auto now = base::platform::read_identity(identity(p));
  if (!now || now->exited() || now->ppid <= 0) return std::optional<int32_t>{};
  return std::optional<int32_t>{now->ppid};
}
// Has no error path: whatever identity_alive does not confirm counts as exited.
base::Result<engine::ProcessStatus> process_status(const engine::ProcessRecord& p) {
  return shell::identity_alive(identity(p)) ? engine::ProcessStatus::Running : engine::ProcessStatus::Exited;
}
base::Result<engine::StringList> process_args(const engine::ProcessRecord& p) {
  return shell::process_args(identity(p));
}
base::Result<std::vector<engine::ProcessRecord>> process_children(const engine::ProcessRecord& p) {
  return records(shell::process_children(identity(p)));
}
// Follows the same rule as process_ppid: a fresh read, and empty for a missing or exited process
// or a group that is not positive.
base::Result<std::optional<int32_t>> process_group_id(const engine::ProcessRecord& p) {
  auto now = base::platform::read_identity(identity(p));
  if (!now || now->exited() || now->pgrp <= 0) return std::optional<int32_t>{};
  return std::optional<int32_t>{now->pgrp};
}
base::Result<uint32_t> process_kill_tree(const engine::ProcessRecord& p, int32_t signal) {
  return shell::kill_tree(identity(p), signal);
}
// Fills in the defaults and blocks until the service answers. value_or replaces an absent option
// only, so an explicit `gracefulMs: 0` stays 0 while leaving it out gives 1000.
base::Result<bool> process_terminate(const engine::ProcessRecord& p, const engine::ProcessTerminateOptions& options,
                                     const AbortToken& token) {
  shell::TerminateRequest r;
  r.id = identity(p);
  r.group = options.group.value_or(false);
  r.graceful_ms = options.graceful_ms.value_or(1000);
  r.timeout_ms = options.timeout_ms.value_or(5000);
  return shell::terminate_process(r, token);
}
base::Result<bool> process_wait_for_exit(const engine::ProcessRecord& p, const engine::ProcessWaitOptions& options,
                                         const AbortToken& token) {
  shell::WaitRequest r;
  r.id = identity(p);
  // Presence is tested, not the value: a timeout of 0 sets a limit of zero, whereas an absent one
  // leaves the request's own default limit.
  if (options.timeout_ms) r.limit = std::chrono::milliseconds(*options.timeout_ms);
  r.token = token;
  return shell::wait_for_exit_until(r);
}

}  // namespace service

namespace {

// Each wrapped class needs a tag of its own. The same tag is given when an object is wrapped and
// when it is unwrapped, which keeps a method borrowed by another class's object from reading the
// wrong native type.
constexpr napi_type_tag kPtyTag{0x766f726e70747973ull, 0x0000000000000002ull};
constexpr napi_type_tag kProcessTag{0x766f726e70726f63ull, 0x0000000000000003ull};
constexpr const char* kProcessType = "vorn_engine::ps::Process";

struct PtyBox {
  std::shared_ptr<service::PtyState> state;
};

// The chunk callback and the promise settle through different queues, so a
// run waits until its last queued chunk has reached the JavaScript thread:
// the output of a command's last moments comes before the promise settles.
struct DeliveryCount {
  // Guards both counters, which a thread producing output and the JavaScript thread change.
  std::mutex mutex;
  std::condition_variable changed;
  // `delivered` may run ahead for a moment: the JavaScript thread can take a chunk before the sink
  // has counted it, giving 1 delivered against 0 queued. The wait therefore compares with >= and
  // not for equality.
  uint64_t queued = 0, delivered = 0;

  // Returns at once when nothing was queued, and also when the time is up; the caller is not told
  // which of these happened.
  void wait_all(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so deliveries made earlier are not missed. Raising
    // `queued` needs no notification, because it can never make the condition true.
    changed.wait_for(lock, at_most, [&] { return delivered >= queued; });
  }
};

// Gives the chunk's bytes back to the run's output gate once the chunk is
// gone: delivered to the callback, or dropped when the callback is closing.
struct GateRelease {
  std::shared_ptr<shell::PtyOutputGate> gate;
  uint64_t bytes = 0;
  // The release is tied to destruction so that no path can forget it. A copy of this struct would
  // give the bytes back twice, which is why chunks hold it through a unique_ptr.
  ~GateRelease() {
    if (gate) gate->release(bytes);
  }
};

// Can be moved but not copied, because of `release`; moving a chunk through the queue hands over
// the duty to give its bytes back.
struct PtyChunk {
  std::string text;
  std::shared_ptr<DeliveryCount> count;
  std::unique_ptr<GateRelease> release;
};

// Runs on the JavaScript thread right before the callback is called.
Res<napi_value> write_pty_chunk(napi_env env, const PtyChunk& chunk) {
  {
    // The lock ends with this block, before waiters are woken and before the string is made, so a
    // woken worker does not find the mutex still held here.
    std::lock_guard lock(chunk.count->mutex);
    ++chunk.count->delivered;
  }
  chunk.count->changed.notify_all();
  return write_value(env, chunk.text);
}

// An object being constructed by native code is returned without a session attached. A
// construction from JavaScript must use `new` and gets a fresh session in its box.
Res<napi_value> pty_constructor_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  if (constructing_from_native()) return args.self;
  VORN_TRY(require_new(env, info, "PtySession"));
  return init_class_instance(env, args.self, "constructor", PtyBox{service::create_pty()}, kPtyTag);
}

// Checks and converts the arguments first, then registers the run, then hands the work to a
// worker. Keep that order: a rejected argument must leave the session unregistered, or the next
// start would find a run that never began.
Res<napi_value> pty_start_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options", "onChunk");
  VORN_TRY_AS(PtyBox * self, unwrap<PtyBox>(env, args.self, "PtySession", kPtyTag));
  VORN_TRY_AS(auto options, args.record<engine::PtyStartOptions>(0));
  // A NUL byte would cut these short at the system call.
  VORN_TRY(check_no_nul(options.cwd, "PtyStartOptions.cwd"));
  VORN_TRY(check_no_nul(options.shell, "PtyStartOptions.shell"));
  // Names and values are checked one by one so that the error can name the culprit: a NUL in the
  // value of PATH is reported as `PtyStartOptions.env.PATH`.
  if (options.env) {
    for (const auto& [name, value] : *options.env) {
      VORN_TRY(check_no_nul(name, "a name of PtyStartOptions.env"));
      VORN_TRY(check_no_nul(value, ("PtyStartOptions.env." + name).c_str()));
    }
  }
  VORN_TRY_AS(auto stream, args.label(1, make_optional_stream<PtyChunk>(env, args[1], &write_pty_chunk)));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  // The token stands for the signal from here on, and the options go to another thread without it.
  options.signal.reset();
  VORN_TRY_AS(auto controls, lift(service::pty_begin(self->state)));
  // Unregisters the run should the future never run (no runtime).
  struct Registration {
    std::shared_ptr<service::PtyState> state;
    service::PtyControls controls;
    // `controls` is still set only if the task never reached pty_start, which takes it by move and
    // leaves null behind. A run that did start is therefore not abandoned a second time from here.
    ~Registration() {
      if (controls) state->abandon_run(controls);
    }
  };
  // Held by a shared_ptr so that moving the task's closure about does not run the destructor,
  // which would abandon the run before it starts.
  auto registration = std::make_shared<Registration>();
  registration->state = self->state;
  registration->controls = std::move(controls);
  // Made even without a callback: both counters then stay at 0 and the wait at the end returns
  // immediately.
  auto count = std::make_shared<DeliveryCount>();
  engine::ChunkSink sink;
  std::shared_ptr<shell::PtyOutputGate> gate;
  // Without a callback the sink stays empty and the gate null, since no chunk would exist to give
  // bytes back to it.
  if (stream) {
    gate = std::make_shared<shell::PtyOutputGate>();
    sink = [stream, count, gate](std::string text) {
      // Must come before the text is moved into the chunk, as the size has to be read while the
      // string still holds its bytes.
      std::unique_ptr<GateRelease> release(new GateRelease{gate, text.size()});
      // A refused chunk is not counted, so the final wait does not expect it, and its destruction
      // returns its bytes to the gate.
      if (stream.call(PtyChunk{std::move(text), count, std::move(release)}) != napi_ok) return;
      std::lock_guard lock(count->mutex);
      ++count->queued;
    };
  }
  // The captures are evaluated now, on the JavaScript thread, so the run gets the host environment
  // as it was when start was called.
  return spawn_future<engine::PtyRunResult>(
      env, "pty.start",
      [registration, options = std::move(options), host_env = shell::host_environment(), sink = std::move(sink),
       count, gate = std::move(gate), token = std::move(token)]() mutable {
        auto r = lift(service::pty_start(registration->state, std::move(registration->controls), options,
                                         std::move(host_env), gate, sink, token));
        // Lets go of this closure's hold on the callback stream once the run is over, without
        // keeping it through the wait below.
        sink = nullptr;
        // Bounded: a JavaScript thread that is busy elsewhere must not hold
        // the run's worker forever.
        count->wait_all(std::chrono::seconds(2));
        // The outcome was fixed before the wait, so a wait that ran out of time changes neither a
        // result nor an error.
        return r;
      });
}

Res<napi_value> pty_write_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("text");
  VORN_TRY_AS(PtyBox * self, unwrap<PtyBox>(env, args.self, "PtySession", kPtyTag));
  VORN_TRY_AS(std::string text, args.read<std::string>(0));
  VORN_TRY(lift(service::pty_write(self->state, text)));
  return js_undefined(env);
}

// The sizes are passed on as read, without the clamping that pty_start applies to its own.
Res<napi_value> pty_resize_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("cols", "rows");
  VORN_TRY_AS(PtyBox * self, unwrap<PtyBox>(env, args.self, "PtySession", kPtyTag));
  VORN_TRY_AS(uint16_t cols, args.read<uint16_t>(0));
  VORN_TRY_AS(uint16_t rows, args.read<uint16_t>(1));
  VORN_TRY(lift(service::pty_resize(self->state, cols, rows)));
  return js_undefined(env);
}

Res<napi_value> pty_kill_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(PtyBox * self, unwrap<PtyBox>(env, args.self, "PtySession", kPtyTag));
  VORN_TRY(lift(service::pty_kill(self->state)));
  return js_undefined(env);
}

// A new Process instance owning a copy of `record`.
Res<napi_value> process_to_js(napi_env env, const engine::ProcessRecord& record) {
  // The class is looked up by name in this environment, so it must have been registered there
  // before any record can be turned into an instance.
  napi_value ctor = class_constructor(env, "Process");
  if (!ctor) return js_fail(napi_invalid_arg, "Constructor of class `Process` is not available");
  napi_value instance = nullptr;
  {
    auto made = new_native_instance(env, ctor, kProcessType);
    if (!made) {
      // A pending JavaScript exception is passed on untouched so that the caller sees the
      // original; other failures get a text that names the class.
      if (made.error().status == napi_pending_exception) return base::err(std::move(made).error());
      return js_fail(made.error().status, std::string("Failed to construct class `") + kProcessType + "`");
    }
    instance = made.value();
  }
  // Wraps with the tag that this_process later checks; the two must stay the same, or every method
  // would refuse its own instances.
  auto wrapped = init_class_instance(env, instance, kProcessType, record, kProcessTag);
  if (!wrapped) return js_fail(wrapped.error().status, std::string("Failed to wrap native object of class `") + kProcessType + "`");
  return instance;
}

// Keeps the order of `list` and gives an empty array for an empty one. The first instance that
// cannot be made fails the whole call.
Res<napi_value> processes_to_js(napi_env env, const std::vector<engine::ProcessRecord>& list) {
  VORN_TRY_AS(napi_value arr, create_array(env, list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    VORN_TRY_AS(napi_value p, process_to_js(env, list[i]));
    VORN_TRY(set_element(env, arr, static_cast<uint32_t>(i), p));
  }
  return arr;
}

Res<napi_value> write_optional_i32(napi_env env, const std::optional<int32_t>& v) {
  if (!v) return js_null(env);
  return js_i32(env, *v);
}

// The pointer is borrowed from the JavaScript object and holds for the synchronous methods. Work
// that outlives the call must copy the record, as terminate and waitForExit do.
Res<engine::ProcessRecord*> this_process(napi_env env, napi_value self) {
  return unwrap<engine::ProcessRecord>(env, self, "Process", kProcessTag);
}

Res<napi_value> from_pid_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("pid");
  VORN_TRY_AS(int32_t pid, args.read<int32_t>(0));
  VORN_TRY_AS(auto found, lift(service::process_from_pid(pid)));
  if (!found) return js_null(env);
  return process_to_js(env, *found);
}

Res<napi_value> from_path_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("path");
  VORN_TRY_AS(std::string path, args.read<std::string>(0));
  VORN_TRY_AS(auto list, lift(service::processes_from_path(path)));
  return processes_to_js(env, list);
}

// Answers from the stored record without asking the system, so it still works after the process
// has exited.
Res<napi_value> pid_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  return js_i32(env, p->pid);
}

Res<napi_value> ppid_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto ppid, lift(service::process_ppid(*p)));
  return write_optional_i32(env, ppid);
}

Res<napi_value> status_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto status, lift(service::process_status(*p)));
  return write_value(env, status);
}

Res<napi_value> args_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto list, lift(service::process_args(*p)));
  return write_value(env, list);
}

Res<napi_value> children_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto list, lift(service::process_children(*p)));
  return processes_to_js(env, list);
}

Res<napi_value> group_id_body(napi_env env, napi_callback_info info) {
  VORN_ARGS();
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto group, lift(service::process_group_id(*p)));
  return write_optional_i32(env, group);
}

// Runs to its end on the JavaScript thread and returns the service's count. Without an argument
// the signal is 9, SIGKILL on POSIX systems.
Res<napi_value> kill_tree_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("signal");
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto signal, args.optional<int32_t>(0));
  VORN_TRY_AS(uint32_t count, lift(service::process_kill_tree(*p, signal.value_or(9))));
  return js_u32(env, count);
}

Res<napi_value> terminate_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto options, args.optional_record<engine::ProcessTerminateOptions>(0));
  // No argument is treated like an empty object, so process_terminate supplies its defaults in
  // both cases.
  auto opts = options.value_or(engine::ProcessTerminateOptions{});
  // The token carries only the signal; `timeoutMs` is the wait after SIGKILL.
  auto token = make_abort_token(env, std::nullopt, opts.signal);
  opts.signal.reset();
  // The record is copied into the closure because the Process object may be collected while the
  // worker is still busy.
  return spawn_future<bool>(env, "process.terminate", [record = *p, opts = std::move(opts), token = std::move(token)] {
    return lift(service::process_terminate(record, opts, token));
  });
}

Res<napi_value> wait_for_exit_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto* p, this_process(env, args.self));
  VORN_TRY_AS(auto options, args.optional_record<engine::ProcessWaitOptions>(0));
  auto opts = options.value_or(engine::ProcessWaitOptions{});
  // The limit is the service's; the token carries only the signal.
  auto token = make_abort_token(env, std::nullopt, opts.signal);
  opts.signal.reset();
  // Captures a copy of the record, not the borrowed pointer, for the same reason as terminate
  // does.
  return spawn_future<bool>(env, "process.wait_for_exit",
                            [record = *p, opts = std::move(opts), token = std::move(token)] {
                              return lift(service::process_wait_for_exit(record, opts, token));
                            });
}

}  // namespace

std::vector<ClassProperty> pty_session_class() {
  return {constructor(js_callback<pty_constructor_body>), method("kill", js_callback<pty_kill_body>),
          method("resize", js_callback<pty_resize_body>), method("start", js_callback<pty_start_body>),
          method("write", js_callback<pty_write_body>)};
}

// No constructor is listed: instances come from `fromPid`, `fromPath` and `children`, which go
// through process_to_js. `pid` and `ppid` are getters, read without a call.
std::vector<ClassProperty> process_class() {
  return {method("args", js_callback<args_body>),
          method("children", js_callback<children_body>),
          static_method("fromPath", js_callback<from_path_body>),
          static_method("fromPid", js_callback<from_pid_body>),
          method("groupId", js_callback<group_id_body>),
          method("killTree", js_callback<kill_tree_body>),
          getter("pid", js_callback<pid_body>),
          getter("ppid", js_callback<ppid_body>),
          method("status", js_callback<status_body>),
          method("terminate", js_callback<terminate_body>),
          method("waitForExit", js_callback<wait_for_exit_body>)};
}

}  // namespace vorn::exports
