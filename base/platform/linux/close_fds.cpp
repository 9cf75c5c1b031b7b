/*
 * Closes descriptors from a given number upward, sparing one, by the first way that works: the
 * close_range system call, else the listing in /proc/self/fd, else trying each number in turn up
 * to a bound.
 */
#include "base/platform/close_fds.hpp"

#include "base/platform/linux/dir_listing.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace vorn::base::platform {

namespace {

bool close_range_from(int first, int keep) {
  const auto range = [](unsigned lo, unsigned hi) { return ::syscall(SYS_close_range, lo, hi, 0U) == 0; };
  const unsigned f = static_cast<unsigned>(first);
  if (keep < first) return range(f, ~0U);
  const unsigned k = static_cast<unsigned>(keep);
  // With first 3 and keep 7 this closes 3 to 6, then 8 and up. When keep equals first the lower
  // range is skipped, as its end would lie before its start.
  return (k == f || range(f, k - 1)) && range(k + 1, ~0U);
}

}  // namespace

void close_descriptors_from(int first, int keep) noexcept {
  if (first < 0) first = 0;
  if (close_range_from(first, keep)) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Closing while listing may shift the listing: list again from the start
    // until a pass finds nothing more to close.
    alignas(8) char buf[2048];
    for (bool any = true; any;) {
      any = false;
      ::lseek(dir, 0, SEEK_SET);
      long n;
      while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
          const auto* e = reinterpret_cast<const Dirent64*>(buf + at);
          at += e->d_reclen;
          const int fd = decimal_name(e->d_name);
          // Only a close that succeeded asks for another pass, so a failing one cannot loop
          // forever. "." and ".." give -1, which is below first.
          if (fd >= first && fd != keep && fd != dir && ::close(fd) == 0) any = true;
        }
      }
    }
    ::close(dir);
    return;
  }
  struct rlimit limit;
  const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                      ? static_cast<int>(limit.rlim_cur)
                      : (1 << 20);
  for (int fd = first; fd < top; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace vorn::base::platform
