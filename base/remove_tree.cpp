#include "base/remove_tree.hpp"

#include "base/dir_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vorn::base {
namespace {

constexpr int kRemoveDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int remove_entry_at(int parent_fd, const char* name);

int empty_dir(int dir_fd) {
  return for_each_entry_at(dir_fd, [dir_fd](const char* name) {
    int rc = remove_entry_at(dir_fd, name);
    return rc == ENOENT ? 0 : rc;
  });
}

// Unlinks `name` in `parent_fd`; a directory is emptied through a descriptor
// opened without following links, so a swapped-in link is unlinked, not entered.
int remove_entry_at(int parent_fd, const char* name) {
  if (unlinkat(parent_fd, name, 0) == 0) return 0;
  int e = errno;
  if (e != EISDIR && e != EPERM) return e;
  int fd = openat(parent_fd, name, kRemoveDirFlags);
  if (fd < 0) {
    int oe = errno;
    // Replaced by something that is not a directory since the unlink: try again once.
    if (oe == ENOTDIR || oe == ELOOP) return unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
    return oe == ENOENT ? ENOENT : (e == EPERM ? e : oe);
  }
  int rc = empty_dir(fd);
  close(fd);
  if (rc != 0) return rc;
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int empty_directory_at(int dir_fd) { return empty_dir(dir_fd); }

int remove_tree(const std::string& path) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;

  // Split into parent and last component so the last step is an unlinkat in
  // the parent; trailing slashes belong to no component.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    // No name to unlink in a parent: empty it, then remove it by its path.
    int fd = open(path.c_str(), kRemoveDirFlags);
    if (fd < 0) return errno;
    int rc = empty_dir(fd);
    close(fd);
    if (rc != 0) return rc;
    return rmdir(path.c_str()) == 0 ? 0 : errno;
  }
  int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  int rc = remove_entry_at(parent_fd, leaf.c_str());
  close(parent_fd);
  return rc;
}

}  // namespace vorn::base
