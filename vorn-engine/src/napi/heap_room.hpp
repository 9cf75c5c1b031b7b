#pragma once
// How much of the JavaScript heap an answer may take. Answers of millions of
// records are made on the JavaScript thread; if the heap runs out there, the
// host process aborts. A call whose records would not fit in what the heap
// has left, less a reserve for the collector and the host's own work, fails
// with an error instead, before its records are made.
#include <node_api.h>

#include <cstddef>
#include <string>

#include "napi/error.hpp"

namespace vorn::napi {

struct HeapRoom {
  double limit = 0;  // the heap's size limit, in bytes
  double used = 0;   // bytes in use now (garbage not yet collected included)
  // Bytes an answer may still take.
  double spare() const;
};

// The heap's limit and use, read on the JavaScript thread. The limit is the
// smaller of V8's and VORN_ANSWER_HEAP_LIMIT (bytes, with an optional K/M/G
// suffix), when that is set.
HeapRoom heap_room(napi_env env);

// Fails with "The answer has <records>, about M MiB of JavaScript heap, more
// than the heap has room for (S MiB of L MiB); …" when `need` bytes do not
// fit in `room`. `records` names them: "40000000 matched lines".
Done check_heap_room(const HeapRoom& room, double need, const std::string& records);

}  // namespace vorn::napi
