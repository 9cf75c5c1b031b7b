#pragma once
// The mark an isolated copy carries: the kind that made it, its source and the path it was
// made at. Removing a copy checks the mark before anything is removed, so that no other
// directory (the source, a repository, a path given by mistake) can ever be taken for a copy.
#include <string>
#include <string_view>

#include "vorn-iso/lib.hpp"

namespace vorn::iso {

// The name of the mark in the root of a copy that has no git directory of its own. The
// workspace diff never reports it.
inline constexpr const char* kCopyMarkName = ".vorn-iso-copy";

// The absolute form of a path with "." and ".." folded by name: no link on the way is followed.
std::string lexical_absolute(const std::string& path);

// Writes the mark of a copy made by `kind` from `source` at `copy` (its lexical absolute form)
// into the directory `holder`: the copy itself, or the git directory that belongs to it alone.
IsoStatus mark_copy(IsoBackendKind kind, const std::string& source, const std::string& copy,
                    const std::string& holder);

// The private git directory of a linked worktree at `copy` (from its ".git" file), if any.
std::string worktree_git_dir(const std::string& copy);

// What stands at a copy path about to be removed.
enum class CopyCheck { Missing, Marked };
// Missing when nothing is at `copy`; Marked when it is a directory, reached without following a
// link at its last component, that carries the mark of a copy made by `kind` at this very path.
// Anything else is refused with an error naming `shown`; one that is not a directory with the
// backend's own removal text (`failed_removal` {shown}: Not a directory), as removing it would give.
IsoResult<CopyCheck> check_marked_copy(IsoBackendKind kind, const std::string& copy, const std::string& shown,
                                       std::string_view failed_removal);

// Refuses a copy path that is a symbolic link (to a directory or to nothing): it is the
// user's, and neither it nor what it leads to is ever replaced. `refusal` starts the
// message ("refusing copy path", "refusing to remove"), followed by `shown`.
IsoStatus refuse_link(const std::string& copy, const std::string& shown, std::string_view refusal);

// Refuses a copy path that is a symbolic link or holds a directory with entries: a new
// copy never replaces a link nor writes into a directory that has content.
IsoStatus check_copy_vacant(const std::string& copy, const std::string& shown);

}  // namespace vorn::iso
