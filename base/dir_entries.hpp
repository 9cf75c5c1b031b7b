#pragma once
// One pass over the entries of an open directory, without "." and "..".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vorn::base {

// Calls `fn(name)` for each entry of the directory open as `dir_fd`. The entries are read
// through a duplicate of the descriptor, so `dir_fd` stays open and usable by `fn`. `fn` answers
// 0 to go on or an errno value, which ends the pass with it; a failure to read gives its errno.
template <class Fn>
int for_each_entry_at(int dir_fd, Fn&& fn) {
  int list_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return errno;
  DIR* dir = fdopendir(list_fd);
  if (!dir) {
    int e = errno;
    close(list_fd);
    return e;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(dir);
    if (!ent) {
      result = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    result = fn(static_cast<const char*>(ent->d_name));
    if (result != 0) break;
  }
  closedir(dir);
  return result;
}

}  // namespace vorn::base
