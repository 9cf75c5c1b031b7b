#pragma once
// The resource table of ulimit and the reading, setting and rendering of one
// limit, plus the letter form of a umask class.
#include <cstdint>
#include <string>
#include <string_view>

#include "tolv-core/error.hpp"

namespace tolv {
class Interpreter;
}

namespace tolv::builtins {

enum class ResourceUnit : uint8_t { Block, Bytes, Bytes512, Kilobytes, Microseconds, Count, Seconds };

struct ResourceKind {
  enum class Type : uint8_t { Os, PipeSize, VirtualMemory } type = Type::Os;
  int number = -1;  // the platform's resource number; -1 where it has none
};

// A row of ulimit's resource table, which is also the table of its
// resource options (records.cpp): each row is an option "-LETTER" whose
// value fills ULimitCommand::resources[row].
struct ResourceDescriptor {
  const char* description;
  char letter;
  const char* field;
  ResourceKind kind;
  ResourceUnit unit;
  const char* help;  // the option's; help adds whether this platform has the resource
  bool supported() const { return kind.type != ResourceKind::Type::Os || kind.number >= 0; }
};

// The 21 rows in the order the options are declared (and help shows them).
const ResourceDescriptor* ulimit_resources();
const char* resource_unit_label(ResourceUnit u);  // nullptr for counts
uint64_t resource_unit_scale(ResourceUnit u);

inline constexpr uint64_t kLimitInfinity = 0x7fffffffffffffffULL;

struct LimitPair {
  uint64_t soft;
  uint64_t hard;
};

// Limits are the interpreter's own: reading falls back to the process's
// values, setting never touches the host process.
Result<LimitPair> get_resource_limit(const Interpreter& shell, const ResourceKind& kind);
Status set_resource_limit(Interpreter& shell, const ResourceKind& kind, uint64_t soft, uint64_t hard);
Result<std::string> format_resource_limit(const Interpreter& shell, const ResourceDescriptor& d, bool hard);

std::string symbolic_umask(unsigned bits);

// The system's value for a limit, unlimited included (for applying limits to a child).
uint64_t to_system_limit(uint64_t v);

}  // namespace tolv::builtins
