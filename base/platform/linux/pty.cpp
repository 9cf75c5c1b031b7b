/*
 * Creates a pseudo-terminal pair, with the window size set before the follower is opened, and
 * later resizes it or reads its foreground group through the controller. A failure in open_pty
 * leaves neither side open.
 */
#include "base/platform/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.hpp"

namespace vorn::base::platform {

Result<PtyPair> open_pty(uint16_t cols, uint16_t rows) {
  // No controlling terminal for the host: O_NOCTTY on both sides.
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) return fail(errno_text("posix_openpt", errno));
  auto give_up = [&](const char* what) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(controller);
    return fail(errno_text(what, e));
  };
  if (::grantpt(controller) != 0) return give_up("grantpt");
  if (::unlockpt(controller) != 0) return give_up("unlockpt");
  char name[128];
  if (int rc = ::ptsname_r(controller, name, sizeof name); rc != 0) {
    // ptsname_r returns its error number, while give_up takes it from errno.
    errno = rc;
    return give_up("ptsname_r");
  }
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(controller, TIOCSWINSZ, &size) != 0) return give_up("TIOCSWINSZ");
  int follower = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (follower < 0) return give_up("open follower");
  return PtyPair{controller, follower};
}

Status resize_pty(int controller, uint16_t cols, uint16_t rows) {
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(controller, TIOCSWINSZ, &size) != 0) return fail(errno_text("TIOCSWINSZ", errno));
  return {};
}

std::optional<pid_t> pty_foreground_group(int controller) {
  pid_t group = 0;
  // Zero means no foreground group; given to kill as a group it would reach the caller's own, so
  // it becomes nullopt.
  if (::ioctl(controller, TIOCGPGRP, &group) != 0 || group <= 0) return std::nullopt;
  return group;
}

}  // namespace vorn::base::platform
