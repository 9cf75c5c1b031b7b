#pragma once
// Path text, without touching the file system: paths are byte strings.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::base {

// `name` under `dir` with one slash between them. An absolute `name`, or an
// empty `dir`, gives `name` itself.
std::string join_path(std::string_view dir, std::string_view name);

// Whether `path` starts with exactly two slashes, a root the shell keeps as
// written (the system may give "//" a meaning of its own); three or more
// are one.
bool has_double_slash_root(std::string_view path);

// `path` made absolute against the directory `dir` (not the process's own
// working directory, which belongs to the host). An absolute path is kept,
// and an empty one stays empty so that opening it still fails.
std::string absolute_path(std::string_view dir, std::string_view path);

// `path` against the host process's working directory, which is only read:
// the directory a path given through the host's own API is meant from. An
// empty path is that directory itself. The errno when it cannot be read.
Result<std::string, int> absolute_in_process_dir(std::string_view path);

}  // namespace vorn::base
