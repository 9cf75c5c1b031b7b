#pragma once
// Descriptors the host keeps for itself. The interpreter's own descriptors
// (the pipes between pipeline members and substitutions, the duplicates its
// subshells and jobs take, the files its redirections open) stay below a
// ceiling under the process's open-files limit, so that a script that forks
// without end cannot leave the rest of the process (its other services, the
// embedding runtime) without descriptors. Past the ceiling these calls fail
// with EMFILE, as they would at the limit itself.
//
// The kernel hands out the lowest free descriptor, so a new descriptor at or
// above the ceiling means that every one below it is taken.
namespace vorn::base {

// The first descriptor number kept for the host, from the current soft
// limit: a quarter of it, and at least half of it up to 512.
int fd_ceiling();

// pipe2, failing with EMFILE (both ends closed) past the ceiling.
int pipe_below_ceiling(int fds[2], int flags);
// fcntl(fd, F_DUPFD_CLOEXEC, lowest), failing with EMFILE past the ceiling.
int dup_below_ceiling(int fd, int lowest);
// Takes a descriptor just opened (or -1 with errno set): the descriptor
// itself, or -1 with EMFILE (it closed) when it lies past the ceiling.
int keep_below_ceiling(int fd);

}  // namespace vorn::base
