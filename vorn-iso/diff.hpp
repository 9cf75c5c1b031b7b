#pragma once
// The workspace diff: what changed in an isolated copy against its source,
// by asking git (when the copy is a git working tree) or by walking both trees.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-iso/change.hpp"
#include "vorn-iso/lib.hpp"

namespace vorn::iso {

struct EntryMeta {
  uint64_t size = 0;
  int64_t mtime_seconds = 0;  // whole seconds since 1970, 0 before it
  bool symlink = false;
};

struct ChangePathLess {
  bool operator()(const std::string& a, const std::string& b) const { return change_path_less(a, b); }
};
using TreeSnapshot = std::map<std::string, EntryMeta, ChangePathLess>;

// Blocking; callers run it off the JavaScript thread.
IsoResult<std::vector<IsoChange>> diff_workspace(const std::string& lower, const std::string& merged);

IsoResult<std::vector<IsoChange>> capture_git_changes(const std::string& copy);
std::vector<IsoChange> parse_git_diff(const std::string& bytes);

IsoResult<std::vector<IsoChange>> walk_diff(const std::string& lower, const std::string& merged);
IsoResult<TreeSnapshot> snapshot_tree(const std::string& root);
IsoResult<IsoChange> render_file_patch(const std::string& root, const std::string& rel, IsoChangeKind kind,
                                       const std::string* peer_root);

}  // namespace vorn::iso
