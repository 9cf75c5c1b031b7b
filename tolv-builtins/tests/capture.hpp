#pragma once
// Captures what a builtin writes: an unlinked temporary file per stream.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolv::builtins::testing {

inline int temp_fd() {
  char path[] = "/tmp/tolv-builtin-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  return fd;
}

inline std::string slurp(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

}  // namespace tolv::builtins::testing
