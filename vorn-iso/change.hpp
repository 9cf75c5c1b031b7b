#pragma once
// One changed file of an isolated copy, and the order of a change list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::iso {

enum class IsoChangeKind : uint8_t { Added = 0, Modified = 1, Removed = 2 };

struct IsoChange {
  std::string path;                 // relative, "/"-separated bytes
  std::optional<std::string> diff;  // absent for binary or non-UTF-8 content
  IsoChangeKind kind = IsoChangeKind::Modified;
};

// Component-wise byte order: "a/b" sorts before "a-b" and "a.txt".
bool change_path_less(std::string_view a, std::string_view b);
void sort_changes(std::vector<IsoChange>& changes);

}  // namespace vorn::iso
