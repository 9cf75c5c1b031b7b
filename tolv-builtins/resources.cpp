/*
 * Holds the table of resources that ulimit knows and reads, changes and prints their limits. A
 * change is not applied to the running process: set_resource_limit checks it and records it in
 * shell.resource_limits, and get_resource_limit prefers such a record to the system's value.
 * Limits are held in base units, and format_resource_limit divides by the row's unit for display.
 * kLimitInfinity stands for "no limit" throughout, with conversions from and to the system's own
 * value at the edges.
 */
#include "tolv-builtins/resources.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "base/errno_text.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

namespace {

using K = ResourceKind;
constexpr K os(int n) { return K{K::Type::Os, n}; }
// A negative number marks a resource this platform lacks; get and set test for it and report it as
// unsupported.
constexpr K none() { return K{K::Type::Os, -1}; }

// Resource numbers are this platform's.

Error os_error(int err) {
  return Error::io(std::error_code(err, std::generic_category()), vorn::base::os_error_text(err));
}

Error unsupported_resource() { return Error::io(std::error_code(), "unsupported resource"); }

// Raising a hard limit takes CAP_SYS_RESOURCE, which root may lack (in a
// container); read once from the process's effective capabilities.
bool may_raise_hard_limits() {
  // Evaluated once per process, so capabilities gained or dropped later are not noticed.
  static const bool allowed = [] {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return ::geteuid() == 0;
    char line[256];
    // Used when the file has no CapEff line; a line that is found overrides it, even for root.
    bool result = ::geteuid() == 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "CapEff:", 7) != 0) continue;
      unsigned long long caps = std::strtoull(line + 7, nullptr, 16);
      // The mask is hexadecimal and the capability is bit 24. For a80425fb the shift leaves a8,
      // whose lowest bit is 0, so raising is refused.
      result = (caps >> 24) & 1;  // CAP_SYS_RESOURCE
      break;
    }
    std::fclose(f);
    return result;
  }();
  return allowed;
}

uint64_t clamp(uint64_t v) { return std::min(v, kLimitInfinity); }
// The system's infinity is mapped by name, so the two constants need not be equal.
uint64_t from_rlim(rlim_t v) { return v == RLIM_INFINITY ? kLimitInfinity : clamp(static_cast<uint64_t>(v)); }

}  // namespace

// Row order is a contract: row i fills ULimitCommand::resources[i]. Resources without a system
// counterpart keep their row, so their options are still recognised.
const ResourceDescriptor* ulimit_resources() {
  static const ResourceDescriptor table[] = {
      {"socket buffer size", 'b', "sbsize", none(), ResourceUnit::Bytes, "the maximum socket buffer size"},
      {"core file size", 'c', "core", os(RLIMIT_CORE), ResourceUnit::Block, "the maximum size of core files created"},
      {"data seg size", 'd', "data", os(RLIMIT_DATA), ResourceUnit::Kilobytes,
       "the maximum size of a process's data segment"},
      {"scheduling priority", 'e', "nice", os(RLIMIT_NICE), ResourceUnit::Count,
       "the maximum scheduling priority (`nice`)"},
      {"file size", 'f', "file_size", os(RLIMIT_FSIZE), ResourceUnit::Block,
       "the maximum size of files written by the shell and its children"},
      {"pending signals", 'i', "sigpending", os(RLIMIT_SIGPENDING), ResourceUnit::Count,
       "the maximum number of pending signals"},
      {"max locked memory", 'l', "memlock", os(RLIMIT_MEMLOCK), ResourceUnit::Kilobytes,
       "the maximum size a process may lock into memory"},
      {"max kqueues", 'k', "kqueues", none(), ResourceUnit::Count,
       "the maximum number of kqueues allocated for this process"},
      {"max memory size", 'm', "rss", os(RLIMIT_RSS), ResourceUnit::Kilobytes, "the maximum resident set size"},
      {"open files", 'n', "file_open", os(RLIMIT_NOFILE), ResourceUnit::Count,
       "the maximum number of open file descriptors"},
      {"pipe size", 'p', "pipe", {K::Type::PipeSize, -1}, ResourceUnit::Bytes512, "the pipe buffer size"},
      {"POSIX message queues", 'q', "msgqueue", os(RLIMIT_MSGQUEUE), ResourceUnit::Bytes,
       "the maximum number of bytes in POSIX message queues"},
      {"real-time priority", 'r', "rtprio", os(RLIMIT_RTPRIO), ResourceUnit::Count,
       "the maximum real-time scheduling priority"},
      {"stack size", 's', "stack", os(RLIMIT_STACK), ResourceUnit::Kilobytes, "the maximum stack size"},
      {"cpu time", 't', "cpu", os(RLIMIT_CPU), ResourceUnit::Seconds, "the maximum amount of cpu time in seconds"},
      {"max user processes", 'u', "nproc", os(RLIMIT_NPROC), ResourceUnit::Count,
       "the maximum number of user processes"},
      {"virtual memory", 'v', "vmem", {K::Type::VirtualMemory, RLIMIT_AS}, ResourceUnit::Kilobytes,
       "the size of virtual memory"},
      {"file locks", 'x', "file_lock", os(RLIMIT_LOCKS), ResourceUnit::Count, "the maximum number of file locks"},
      {"number of pseudoterminals", 'P', "npts", none(), ResourceUnit::Count,
       "the maximum number of pseudoterminals"},
      {"real-time non-blocking time", 'R', "rttime", os(RLIMIT_RTTIME), ResourceUnit::Microseconds,
       "real-time non-blocking time"},
      {"number of threads", 'T', "threads", none(), ResourceUnit::Count, "the maximum number of threads"},
  };
  // kResourceCount in records.hpp has to change together with this number.
  static_assert(sizeof(table) / sizeof(table[0]) == 21);
  return table;
}

const char* resource_unit_label(ResourceUnit u) {
  switch (u) {
    case ResourceUnit::Block: return "block";
    case ResourceUnit::Bytes: return "bytes";
    case ResourceUnit::Bytes512: return "512 bytes";
    case ResourceUnit::Kilobytes: return "kbytes";
    case ResourceUnit::Microseconds: return "microseconds";
    // A plain count has no unit, so callers must expect a null pointer.
    case ResourceUnit::Count: return nullptr;
    case ResourceUnit::Seconds: return "seconds";
  }
  return nullptr;
}

uint64_t resource_unit_scale(ResourceUnit u) {
  switch (u) {
    case ResourceUnit::Block:
    case ResourceUnit::Bytes512: return 512;
    case ResourceUnit::Kilobytes: return 1024;
    default: return 1;
  }
}

Result<LimitPair> get_resource_limit(const Interpreter& shell, const ResourceKind& kind) {
  // Must come before the test for a negative number, because the pipe row also carries -1. With
  // its unit of 512 bytes this value prints as 3072 / 512 = 6.
  if (kind.type == ResourceKind::Type::PipeSize) return LimitPair{3072, 3072};
  if (kind.number < 0) return fail(unsupported_resource());
  // Lets the shell see its own earlier changes, which getrlimit cannot know about.
  if (auto it = shell.resource_limits.find(kind.number); it != shell.resource_limits.end()) {
    return LimitPair{it->second.soft, it->second.hard};
  }
  struct rlimit rl;
  if (::getrlimit(kind.number, &rl) != 0) {
    if (kind.type == ResourceKind::Type::VirtualMemory) return fail(unsupported_resource());
    return fail(os_error(errno));
  }
  return LimitPair{from_rlim(rl.rlim_cur), from_rlim(rl.rlim_max)};
}

// Takes base units, not the figures a user types. A failed call leaves any earlier record as it
// was.
Status set_resource_limit(Interpreter& shell, const ResourceKind& kind, uint64_t soft, uint64_t hard) {
  // Clamping first puts both values on one scale, so two different "infinite" inputs compare as
  // equal below.
  soft = clamp(soft);
  hard = clamp(hard);
  if (kind.type == ResourceKind::Type::PipeSize) return fail(Error::io(std::error_code(), "unsupported"));
  if (kind.number < 0) return fail(unsupported_resource());
  // Check as the system would before a child applies it: the soft limit may
  // not exceed the hard one, and only a privileged user raises a hard limit.
  auto current = get_resource_limit(shell, kind);
  // The current value includes recorded changes, so lowering a hard limit sticks: after going from
  // 4096 to 1024, asking for 2048 counts as raising it and needs the privilege.
  if (!current.ok()) return fail(std::move(current).error());
  int err = 0;
  if (soft > hard) {
    err = EINVAL;
  } else if (hard > current->hard && !may_raise_hard_limits()) {
    err = EPERM;
  }
  if (err) {
    if (kind.type == ResourceKind::Type::VirtualMemory) return fail(unsupported_resource());
    return fail(os_error(err));
  }
  shell.resource_limits[kind.number] = ResourceLimitOverride{soft, hard};
  return {};
}

Result<std::string> format_resource_limit(const Interpreter& shell, const ResourceDescriptor& d, bool hard) {
  auto pair = get_resource_limit(shell, d.kind);
  if (!pair.ok()) return fail(std::move(pair).error());
  uint64_t v = hard ? pair->hard : pair->soft;
  // Tested before the division, which would otherwise turn infinity into an ordinary number.
  if (v == kLimitInfinity) return std::string("unlimited");
  // Rounds down: 8388608 bytes in kbytes print as 8192, and 1000 bytes print as 0.
  return std::to_string(v / resource_unit_scale(d.unit));
}

// The counterpart of from_rlim, for values about to be handed to the system.
uint64_t to_system_limit(uint64_t v) { return v >= kLimitInfinity ? static_cast<uint64_t>(RLIM_INFINITY) : v; }

// Spells one group of three bits in the order r, w, x: 5 gives "rx" and 0 gives an empty string.
// Higher bits are ignored and nothing is inverted, so the caller passes the bits it wants shown.
std::string symbolic_umask(unsigned bits) {
  std::string out;
  if (bits & 4) out += 'r';
  if (bits & 2) out += 'w';
  if (bits & 1) out += 'x';
  return out;
}

}  // namespace tolv::builtins
