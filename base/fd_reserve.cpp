/*
 * Opens first and checks after: a new descriptor whose number reaches a ceiling computed from the
 * current soft limit is closed again and reported as EMFILE.
 */
#include "base/fd_reserve.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vorn::base {

int fd_ceiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT_MAX;
  // A limit past what a descriptor number can reach cannot be met anyway.
  const rlim_t soft = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
  // A limit of 1024 reserves max(256, 512) = 512; 4096 reserves max(1024, 512) = 1024, so the
  // ceiling is 3072.
  const rlim_t reserve = std::max<rlim_t>(soft / 4, std::min<rlim_t>(soft / 2, 512));
  return static_cast<int>(soft - reserve);
}

int keep_below_ceiling(int fd) {
  if (fd < 0 || fd < fd_ceiling()) return fd;
  ::close(fd);
  // Set after the close, which may change errno.
  errno = EMFILE;
  return -1;
}

int pipe_below_ceiling(int fds[2], int flags) {
  if (::pipe2(fds, flags) != 0) return -1;
  if (std::max(fds[0], fds[1]) < fd_ceiling()) return 0;
  ::close(fds[0]);
  ::close(fds[1]);
  fds[0] = fds[1] = -1;
  errno = EMFILE;
  return -1;
}

int dup_below_ceiling(int fd, int lowest) { return keep_below_ceiling(::fcntl(fd, F_DUPFD_CLOEXEC, lowest)); }

}  // namespace vorn::base
