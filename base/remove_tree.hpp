#pragma once
// Removal of a directory tree that never follows a symbolic link, even when
// entries are swapped for links while it runs: every step works relative to an
// open directory descriptor (openat with O_NOFOLLOW, unlinkat).
#include <string>

namespace vorn::base {

// Removes what stands at `path`: a symbolic link is unlinked itself, a
// directory is removed with everything below it. Anything else is left alone
// and gives ENOTDIR; a missing path gives ENOENT. Returns 0 or an errno value.
int remove_tree(const std::string& path);

// Removes everything below the directory open as `dir_fd` (the descriptor
// stays open and is not closed). Returns 0 or an errno value.
int empty_directory_at(int dir_fd);

}  // namespace vorn::base
