#include "napi/heap_room.hpp"

#include <cstdlib>
#include "napi/value.hpp"

namespace vorn::napi {
namespace {

// A limit assumed when V8's cannot be read: the default of 64-bit builds.
constexpr double kAssumedLimit = 2048.0 * 1024 * 1024;

// [heap_size_limit, used_heap_size]; the use alone when the statistics are out of reach.
constexpr const char* kHeapScript = R"JS((function heapRoom() {
  'use strict';
  const v8 = typeof process === 'object' && typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('v8') : null;
  if (v8 && typeof v8.getHeapStatistics === 'function') {
    const s = v8.getHeapStatistics();
    return [s.heap_size_limit, s.used_heap_size];
  }
  return [0, typeof process === 'object' ? process.memoryUsage().heapUsed : 0];
}))JS";

double number_at(napi_env env, napi_value array, uint32_t i) {
  napi_value v;
  double d = 0;
  if (napi_get_element(env, array, i, &v) != napi_ok || napi_get_value_double(env, v, &d) != napi_ok) return 0;
  return d > 0 ? d : 0;
}

// VORN_ANSWER_HEAP_LIMIT in bytes; 0 when unset or malformed.
double limit_from_env() {
  const char* text = std::getenv("VORN_ANSWER_HEAP_LIMIT");
  if (!text || !*text) return 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || !(v > 0)) return 0;
  switch (*end) {
    case 'k': case 'K': v *= 1024; ++end; break;
    case 'm': case 'M': v *= 1024.0 * 1024; ++end; break;
    case 'g': case 'G': v *= 1024.0 * 1024 * 1024; ++end; break;
    default: break;
  }
  return *end ? 0 : v;
}

std::string mib(double bytes) { return std::to_string(static_cast<long long>(bytes / (1024 * 1024))); }

}  // namespace

double HeapRoom::spare() const {
  // A sixth of the heap stays free: the collector needs room to work, and
  // the host keeps allocating while the answer is made.
  const double reserve = limit / 6;
  const double left = limit - used - reserve;
  return left > 0 ? left : 0;
}

HeapRoom heap_room(napi_env env) {
  HeapRoom room;
  room.limit = kAssumedLimit;
  auto script = script_function(env, "heapRoom", kHeapScript);
  napi_value undefined, answer;
  if (script && napi_get_undefined(env, &undefined) == napi_ok &&
      napi_call_function(env, undefined, script.value(), 0, nullptr, &answer) == napi_ok) {
    if (double limit = number_at(env, answer, 0); limit > 0) room.limit = limit;
    room.used = number_at(env, answer, 1);
  } else {
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
  }
  if (double cap = limit_from_env(); cap > 0 && cap < room.limit) room.limit = cap;
  return room;
}

Done check_heap_room(const HeapRoom& room, double need, const std::string& records) {
  if (need <= room.spare()) return {};
  return js_fail(napi_generic_failure, "The answer has " + records + ", about " +
                                           mib(need) + " MiB of JavaScript heap, more than the heap has room for (" +
                                           mib(room.spare()) + " MiB of " + mib(room.limit) +
                                           " MiB); narrow the call or give it a limit");
}

}  // namespace vorn::napi
