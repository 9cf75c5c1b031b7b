/*
 * Answers questions about paths, partly on the text alone and partly by asking the file system,
 * and creates missing directories. Failures are returned, as the unchanged input, an empty
 * optional, false or an errno value, depending on the function. Nothing is kept between calls, so
 * an answer holds only as long as the tree stays as it was.
 */
#include "vorn-iso/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace vorn::iso {

std::string absolute_path(const std::string& path) {
  auto absolute = base::absolute_in_process_dir(path);
  return absolute ? std::move(*absolute) : path;
}

std::string canonical_or_self(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  free(real);
  return out;
}

// Works on the text alone: "/a/b/../c//./d" gives a, c, d. A ".." at the root is dropped, and one
// after a link removes the link's name instead of following it.
static std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  return parts;
}

std::string resolved_location(const std::string& absolute) {
  std::vector<std::string> parts = components(absolute);
  // Find the deepest ancestor that realpath can resolve, append the rest.
  for (size_t keep = parts.size() + 1; keep-- > 0;) {
    std::string prefix = "/";
    // For "/w/new/x", where only "/w" exists and links to "/data", the result is "/data/new/x".
    for (size_t k = 0; k < keep; ++k) prefix = join_path(prefix, parts[k]);
    char* real = realpath(prefix.c_str(), nullptr);
    if (!real) continue;
    std::string out = real;
    free(real);
    for (size_t k = keep; k < parts.size(); ++k) out = join_path(out, parts[k]);
    return out;
  }
  std::string out = "/";
  for (auto& p : parts) out = join_path(out, p);
  return out;
}

// "/a/b/" gives "/a" and "/a" gives "/". A bare name gives an empty string, while "/" and an empty
// path have no parent.
std::optional<std::string> parent_path(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent.empty() ? std::string("/") : parent;
}

int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  if (path.find('\0') != std::string::npos) return EINVAL;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  if (auto parent = parent_path(path); parent && !parent->empty()) {
    if (int rc = create_dir_all(*parent)) return rc;
  }
  if (mkdir(path.c_str(), 0777) == 0) return 0;
  int e = errno;
  // Another process may have created the directory since the first stat, which is as good as
  // success.
  if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

bool entry_exists(const std::string& dir, const std::string& name) {
  struct stat st;
  std::string p = join_path(dir, name);
  if (p.find('\0') != std::string::npos) return false;
  return lstat(p.c_str(), &st) == 0;
}

// Compares text, so both paths should be resolved and have no trailing slash. The separator check
// keeps "/a/b" and "/a/bc" apart.
bool paths_overlap(const std::string& a, const std::string& b) {
  auto inside = [](const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
  };
  return a == b || inside(a, b) || inside(b, a);
}

std::optional<size_t> nul_position(const std::string& path) {
  size_t pos = path.find('\0');
  if (pos == std::string::npos) return std::nullopt;
  return pos;
}

}  // namespace vorn::iso
