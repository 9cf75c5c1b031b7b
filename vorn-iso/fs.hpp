#pragma once
// File-system helpers of the isolation backends. Paths are byte strings;
// failures are errno values, turned into messages by the callers.
#include <optional>
#include <string>

#include "base/path.hpp"

namespace vorn::iso {

// The path itself when it begins with "/", else joined to the current
// directory; unchanged when the current directory cannot be read.
std::string absolute_path(const std::string& path);
// realpath(3) of the path, or the path itself when that fails.
std::string canonical_or_self(const std::string& path);
// The real location a path would have: the canonical form of its deepest
// existing ancestor with the rest appended, "." and ".." folded lexically.
std::string resolved_location(const std::string& absolute);

// Parent of a path ("a/b" -> "a", "/a" -> "/", "a" -> "" , "/" -> none).
std::optional<std::string> parent_path(const std::string& path);
using base::join_path;

// mkdir -p with 0777 before the umask. 0 or errno.
int create_dir_all(const std::string& path);
// True when something exists at dir/name, not following a link there.
bool entry_exists(const std::string& dir, const std::string& name);

// True when `a` and `b` (both real locations) are equal or one lies in the other.
bool paths_overlap(const std::string& a, const std::string& b);

// Offset of the first NUL byte, if any.
std::optional<size_t> nul_position(const std::string& path);

}  // namespace vorn::iso
