#include "napi/task.hpp"

#include <mutex>

#include "base/thread_guard.hpp"
#include "napi/profile.hpp"
#include "napi/runtime.hpp"

namespace vorn::napi {

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const char* text) {
    return text ? text : "Panic in async function";
  } catch (...) {
  }
  return "Panic in async function";
}

// ---- Conversions that fail ----------------------------------------------------

namespace {

// A result or item whose conversion throws (no memory for a large value)
// fails as though its work had: the promise rejects, the callback gets an error.
template <class Slot>
Res<napi_value> convert_guarded(napi_env env, Slot& slot) {
  try {
    return slot.convert(env);
  } catch (...) {
    return js_fail(napi_generic_failure, panic_text(std::current_exception()));
  }
}

// The last resort of a settlement that threw on the JavaScript thread: a
// rejection made without the engine's own allocations.
void reject_plainly(napi_env env, napi_deferred deferred) noexcept {
  napi_value message = nullptr, error = nullptr;
  if (napi_create_string_utf8(env, "Panic in async function", NAPI_AUTO_LENGTH, &message) == napi_ok &&
      napi_create_error(env, nullptr, message, &error) == napi_ok)
    napi_reject_deferred(env, deferred, error);
}

}  // namespace

// ---- Settling behind the callback streams -------------------------------------

namespace {

// A step through each stream of a call in turn, then the settlement: each
// stream delivers its items in queue order, so once the step has passed
// through every stream, every item queued before it has been delivered.
struct SettleChain {
  std::vector<std::shared_ptr<StreamBase>> streams;
  std::function<void(napi_env)> settle;  // a null environment: only let go
};

struct ChainStep final : StreamItem {
  std::shared_ptr<SettleChain> chain;
  std::shared_ptr<StreamBase> via;  // kept until the step has passed
  Res<napi_value> convert(napi_env env) override { return js_undefined(env); }
  bool step(napi_env env) override;
};

// Queues the chain's next step on a stream that still takes items; false
// when none does (the caller then settles some other way).
bool queue_step(const std::shared_ptr<SettleChain>& chain) {
  while (!chain->streams.empty()) {
    auto step = std::make_unique<ChainStep>();
    step->chain = chain;
    step->via = std::move(chain->streams.back());
    chain->streams.pop_back();
    StreamBase* via = step->via.get();
    if (via->push(std::move(step), napi_tsfn_nonblocking) == napi_ok) return true;
  }
  return false;
}

bool ChainStep::step(napi_env env) {
  if (!env) {
    chain->settle(nullptr);
  } else if (!queue_step(chain)) {
    chain->settle(env);
  }
  return true;
}

// JavaScript thread: settles now when there are no streams.
void settle_behind(napi_env env, std::vector<std::shared_ptr<StreamBase>> streams,
                   std::function<void(napi_env)> settle) {
  auto chain = std::make_shared<SettleChain>();
  chain->streams = std::move(streams);
  chain->settle = std::move(settle);
  if (!queue_step(chain)) chain->settle(env);
}

}  // namespace

// ---- Blocking tasks ----------------------------------------------------------

namespace {

void task_execute(napi_env, void* data) {
  auto* slot = static_cast<TaskSlotBase*>(data);
  auto region = profile::enter_region(slot->label);
  slot->run();
  region.end();
}

void reject_with(napi_env env, napi_deferred deferred, napi_value error, const char* failure) {
  if (!error || napi_reject_deferred(env, deferred, error) != napi_ok) napi_throw_error(env, nullptr, failure);
}

// The rejection of a task cancelled before its work started.
napi_value abort_error(napi_env env) {
  napi_value error = make_error_object(env, JsError{napi_cancelled, "AbortError", nullptr});
  napi_value name;
  if (error && napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name) == napi_ok)
    napi_set_named_property(env, error, "name", name);
  return error;
}

void settle_task(napi_env env, napi_status status, std::unique_ptr<TaskSlotBase> slot) {
  remove_links(env, slot->links);
  if (status == napi_cancelled) {
    reject_with(env, slot->deferred, abort_error(env), "Reject AbortError failed");
  } else if (status != napi_ok) {
    reject_with(env, slot->deferred, make_error_object(env, JsError{status, "", nullptr}), "Reject promise failed");
  } else if (slot->error) {
    reject_with(env, slot->deferred, make_error_object(env, *slot->error), "Reject promise failed");
  } else {
    auto value = convert_guarded(env, *slot);
    if (!value) {
      reject_with(env, slot->deferred, make_error_object(env, value.error()), "Reject promise failed");
    } else if (napi_resolve_deferred(env, slot->deferred, value.value()) != napi_ok) {
      napi_throw_error(env, nullptr, "Resolve promise failed");
    }
  }
}

void task_complete_unguarded(napi_env env, napi_status status, std::unique_ptr<TaskSlotBase> slot) {
  napi_async_work work = slot->work;
  std::vector<std::shared_ptr<StreamBase>> streams = std::move(slot->streams);
  if (streams.empty()) {
    settle_task(env, status, std::move(slot));
    if (napi_delete_async_work(env, work) != napi_ok) napi_throw_error(env, nullptr, "Delete async work failed");
    return;
  }
  if (napi_delete_async_work(env, work) != napi_ok) napi_throw_error(env, nullptr, "Delete async work failed");
  auto held = std::make_shared<std::unique_ptr<TaskSlotBase>>(std::move(slot));
  settle_behind(env, std::move(streams), [held, status](napi_env e) {
    // An environment going away frees nothing of the slot: its parts would
    // call into that environment.
    if (!e) (void)held->release();
    else if (*held) settle_task(e, status, std::move(*held));
  });
}

void task_complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskSlotBase> slot(static_cast<TaskSlotBase*>(data));
  napi_deferred deferred = slot->deferred;
  try {
    task_complete_unguarded(env, status, std::move(slot));
  } catch (...) {
    reject_plainly(env, deferred);
  }
}

}  // namespace

Res<napi_value> queue_task(napi_env env, std::unique_ptr<TaskSlotBase> slot) {
  napi_value promise, name;
  VORN_NAPI(napi_create_string_utf8(env, slot->label, NAPI_AUTO_LENGTH, &name), "Failed to create async work name");
  VORN_NAPI(napi_create_promise(env, &slot->deferred, &promise), "Failed to create promise");
  // A signal that fired before the call cancels the task before any work starts: one answer for
  // every blocking task, whatever its work would check first.
  if (slot->token.reason() != base::AbortReason::None) {
    SignalLinks links = take_call_links(env);
    remove_links(env, links);
    take_call_streams(env);
    reject_with(env, slot->deferred, abort_error(env), "Reject AbortError failed");
    return promise;
  }
  VORN_NAPI(napi_create_async_work(env, promise, name, task_execute, task_complete, slot.get(), &slot->work),
            "Failed to create async work");
  slot->links = take_call_links(env);
  slot->streams = take_call_streams(env);
  napi_status st = napi_queue_async_work(env, slot->work);
  if (st != napi_ok) {
    napi_delete_async_work(env, slot->work);
    return js_fail(st, "Failed to queue async work");
  }
  slot.release();  // owned by the queued work until task_complete
  return promise;
}

// ---- Futures ---------------------------------------------------------------

namespace {

// One resolver per environment, kept alive (referenced) only while futures
// are pending, so an idle addon never holds the event loop open. A
// threadsafe function per call would cost a loop handle per call.
void future_done(napi_env env) {
  EnvData* d = env_data(env);
  if (d->pending_futures > 0 && --d->pending_futures == 0) d->future_resolver.unref(env);
}

void settle_future(napi_env env, std::unique_ptr<FutureSlotBase> slot) {
  if (!env) return;  // the environment is going away
  future_done(env);
  remove_links(env, slot->links);
  std::optional<JsError> error = std::move(slot->error);
  napi_value value = nullptr;
  if (!error) {
    auto v = convert_guarded(env, *slot);
    if (v) value = v.value();
    else error = std::move(v).error();
  }
  if (!error) {
    if (napi_resolve_deferred(env, slot->deferred, value) != napi_ok) {
      napi_value e = make_error_object(env, JsError{napi_generic_failure, "Resolve deferred value failed", nullptr});
      if (e) napi_reject_deferred(env, slot->deferred, e);
    }
    return;
  }
  if (napi_value e = make_error_object(env, *error)) napi_reject_deferred(env, slot->deferred, e);
}

void future_resolve(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<FutureSlotBase> slot(static_cast<FutureSlotBase*>(data));
  napi_deferred deferred = slot->deferred;
  try {
    settle_future(env, std::move(slot));
  } catch (...) {
    if (env) reject_plainly(env, deferred);
  }
}

}  // namespace

Res<napi_value> spawn_slot(napi_env env, std::unique_ptr<FutureSlotBase> slot) {
  EnvData* d = env_data(env);
  if (!d->future_resolver.valid()) {
    VORN_TRY_AS(d->future_resolver, SafeTsfn::create(env, nullptr, "napi_resolve_deferred", future_resolve));
    d->future_resolver.unref(env);
  }
  napi_value promise;
  VORN_NAPI(napi_create_promise(env, &slot->deferred, &promise), "Failed to create promise");
  slot->resolver = d->future_resolver;
  slot->links = take_call_links(env);
  slot->streams = take_call_streams(env);
  if (d->pending_futures++ == 0) d->future_resolver.ref(env);
  // The job owns the slot until the resolver takes it; a job the pool drops
  // unrun (shutdown) frees it.
  napi_deferred deferred = slot->deferred;
  bool spawned = runtime::spawn([owned = std::move(slot)]() mutable {
    if (owned->label) {
      profile::RegionGuard region = profile::enter_region(owned->label);
      owned->run();
      region.end();
    } else {
      owned->run();
    }
    SafeTsfn to_js = owned->resolver;
    if (!owned->streams.empty()) {
      // Without memory for the chain, the promise settles without waiting
      // for the streams rather than never.
      std::shared_ptr<std::unique_ptr<FutureSlotBase>> held;
      try {
        auto chain = std::make_shared<SettleChain>();
        held = std::make_shared<std::unique_ptr<FutureSlotBase>>(std::move(owned));
        chain->streams = std::move((*held)->streams);
        chain->settle = [held](napi_env e) {
          if (*held) settle_future(e, std::move(*held));
        };
        if (queue_step(chain)) return;
      } catch (...) {
      }
      if (held) owned = std::move(*held);
    }
    if (to_js.call(owned.get(), napi_tsfn_blocking) == napi_ok) owned.release();
  });
  if (!spawned) {
    // No pool (the environment is shutting down): settle at once instead of
    // taking the host down.
    future_done(env);
    napi_value e = make_error_object(env, JsError{napi_generic_failure, "The async runtime is not running", nullptr});
    if (e) napi_reject_deferred(env, deferred, e);
  }
  return promise;
}

// ---- Callback streams --------------------------------------------------------

namespace {

void stream_deliver_unguarded(napi_env env, napi_value fn, std::unique_ptr<StreamItem> item) {
  if (item->step(env)) return;
  if (!env || !fn) return;
  napi_value undefined, args[2];
  size_t argc = 0;
  napi_get_undefined(env, &undefined);
  std::optional<JsError> error = item->error;
  if (!error) {
    auto v = convert_guarded(env, *item);
    if (v) {
      napi_get_null(env, &args[0]);
      args[1] = v.value();
      argc = 2;
    } else {
      error = std::move(v).error();
    }
  }
  if (error) {
    args[0] = make_error_object(env, *error);
    argc = 1;
  }
  napi_status st = napi_call_function(env, undefined, fn, argc, args, nullptr);
  if (st == napi_ok) return;
  napi_value ex = take_pending_exception(env);
  if (!ex) {
    ex = make_error_object(env, JsError{st, "Call JavaScript callback failed in threadsafe function", nullptr});
  }
  if (ex) napi_fatal_exception(env, ex);
}

void stream_deliver(napi_env env, napi_value fn, void*, void* data) {
  try {
    stream_deliver_unguarded(env, fn, std::unique_ptr<StreamItem>(static_cast<StreamItem*>(data)));
  } catch (...) {
    base::report_current_exception("a callback stream");
  }
}

}  // namespace

Res<std::shared_ptr<StreamBase>> StreamBase::create(napi_env env, napi_value fn) {
  auto s = std::make_shared<StreamBase>();
  auto made = SafeTsfn::create(env, fn, "vorn_engine_callback_stream", stream_deliver);
  if (!made) {
    // The host only says it could not; what it was given says why.
    JsError e = std::move(made).error();
    napi_valuetype kind;
    if (napi_typeof(env, fn, &kind) == napi_ok && kind != napi_function)
      e.message += ": `" + describe_value(env, fn) + "` is not a function";
    return base::err(std::move(e));
  }
  s->tsfn_ = std::move(made).value();
  env_data(env)->call_streams.push_back(s);
  return s;
}

StreamBase::~StreamBase() { tsfn_.release(); }

napi_status StreamBase::push(std::unique_ptr<StreamItem> item, napi_threadsafe_function_call_mode mode) {
  napi_status st = tsfn_.call(item.get(), mode);
  if (st == napi_ok) item.release();
  return st;
}

}  // namespace vorn::napi
