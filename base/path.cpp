/*
 * Joins paths as plain text, leaving "." and ".." as they stand; only absolute_in_process_dir asks
 * the system, for the working directory.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorn::base {

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(dir);
  // Joining "/" and "bin" must give "/bin": "//bin" would count as a double-slash root.
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool has_double_slash_root(std::string_view path) {
  return path.size() >= 2 && path[0] == '/' && path[1] == '/' && (path.size() == 2 || path[2] != '/');
}

std::string absolute_path(std::string_view dir, std::string_view path) {
  if (path.empty()) return {};
  // An empty directory stands for the root, so the result is still absolute.
  return join_path(dir.empty() ? std::string_view("/") : dir, path);
}

Result<std::string, int> absolute_in_process_dir(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return err(errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  // An empty path skips join_path, which would turn "/tmp" into "/tmp/".
  return path.empty() ? cwd : join_path(cwd, path);
}

}  // namespace vorn::base
