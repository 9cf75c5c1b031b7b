#pragma once
// The workspace diff: what changed in an isolated copy against its source,
// by asking git (when the copy is a git working tree) or by walking both trees.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/abort.hpp"
#include "vorn-iso/change.hpp"
#include "vorn-iso/lib.hpp"

namespace vorn::iso {

struct EntryMeta {
  uint64_t size = 0;
  int64_t mtime_seconds = 0;  // whole seconds since 1970, 0 before it
  bool symlink = false;
  uint32_t mode = 0100644;  // as a patch records it: 0100644, 0100755 or 0120000
  // The nanoseconds of the modification time: copies keep it exactly, so an edit made within
  // the second the source was written still shows.
  int64_t mtime_nanoseconds = 0;
};

struct ChangePathLess {
  bool operator()(const std::string& a, const std::string& b) const { return change_path_less(a, b); }
};
using TreeSnapshot = std::map<std::string, EntryMeta, ChangePathLess>;

// Blocking; callers run it off the JavaScript thread. Every road stops with
// the token's "Aborted: ..." text once it fires.
IsoResult<std::vector<IsoChange>> diff_workspace(const std::string& lower, const std::string& merged,
                                                 const base::AbortToken& token = {});

IsoResult<std::vector<IsoChange>> capture_git_changes(const std::string& copy, const base::AbortToken& token = {});
std::vector<IsoChange> parse_git_diff(const std::string& bytes);

IsoResult<std::vector<IsoChange>> walk_diff(const std::string& lower, const std::string& merged,
                                            const base::AbortToken& token = {});
IsoResult<TreeSnapshot> snapshot_tree(const std::string& root, const base::AbortToken& token = {});
// The change of one path between the trees: either side may be absent; none when both
// sides hold the same content and mode.
IsoResult<std::optional<IsoChange>> render_change(const std::string& lower, const std::string& merged,
                                                  const std::string& rel, const EntryMeta* before,
                                                  const EntryMeta* after, const base::AbortToken& token = {});
// A path as a patch names it: the prefix and the path, in double quotes with C escapes when
// it holds a control byte, a double quote or a backslash.
std::string patch_name(std::string_view prefix, std::string_view path);
IsoResult<IsoChange> render_file_patch(const std::string& root, const std::string& rel, IsoChangeKind kind,
                                       const std::string* peer_root, const base::AbortToken& token = {});

}  // namespace vorn::iso
