#pragma once
// Copy-on-write clone of a whole directory tree, the service behind the
// default isolation kind. The copy shares its data blocks with the source
// until either side changes, so it costs time and space only for metadata.
#include <string>

namespace vorn::base::platform {

// Clones the directory tree at `src` to `dst`, which must not exist yet (an
// existing entry, a dangling link included, gives EEXIST). Directories, files
// (contents shared, permission bits and times kept), symbolic links and other
// entries are reproduced. All or nothing: on any failure whatever was made at
// `dst` is removed again. Returns 0 or an errno value; EXDEV and EOPNOTSUPP
// mean the file system (or the pair of volumes) cannot share blocks.
int clone_tree(const std::string& src, const std::string& dst);

// Whether clone_tree could share blocks from the file system of the directory
// `src` into the directory `dst_dir`, tried with two anonymous files made in
// `dst_dir` (nothing is left behind). 0 when it can; EXDEV when the two lie on
// different file systems, EOPNOTSUPP when the file system cannot clone; any
// other errno value when it could not be tried.
int clone_support(const std::string& src, const std::string& dst_dir);

// True for the errno values of clone_tree that mean "cannot clone here".
bool clone_unsupported(int error);

// The platform's own account of an unsupported clone from `src` into the
// directory `dst_dir`, naming its mechanism, the error and the file systems,
// as in "reflink: EOPNOTSUPP on ext4"; added after the messages of the
// default isolation kind, whose texts name the macOS mechanism.
std::string clone_unsupported_reason(int error, const std::string& src, const std::string& dst_dir);

}  // namespace vorn::base::platform
