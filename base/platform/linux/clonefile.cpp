// Tree clone through FICLONE reflinks: directories are recreated, each regular
// file is a new inode sharing the source's extents.
#include "base/platform/clonefile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/dir_entries.hpp"
#include "base/remove_tree.hpp"
#include "base/unique_fd.hpp"

namespace vorn::base::platform {
namespace {

constexpr int kCloneDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void copy_times_at(int dir_fd, const char* name, const struct stat& st, int flags) {
  timespec times[2] = {st.st_atim, st.st_mtim};
  (void)utimensat(dir_fd, name, times, flags);
}

// Set once a file has been cloned, so an empty tree still learns whether the
// file system could have shared blocks.
thread_local bool t_cloned_any = false;

// Whether the file system of `dir_fd` can share blocks: one clone between two
// anonymous files made there (they vanish on close). 0, or EOPNOTSUPP.
// Any other errno value when no anonymous file could be made there.
int probe_reflink(int dir_fd) {
  UniqueFd a(openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (a.get() < 0) return errno == EISDIR ? EOPNOTSUPP : errno;  // EISDIR: no anonymous files there
  UniqueFd b(openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (b.get() < 0) return errno;
  if (ioctl(b.get(), FICLONE, a.get()) == 0) return 0;
  int e = errno;
  return (e == EINVAL || e == ENOTTY || e == EOPNOTSUPP || e == EXDEV) ? EOPNOTSUPP : e;
}

int clone_file(int src_dir, int dst_dir, const char* name, const struct stat& st) {
  UniqueFd in(openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return errno;
  UniqueFd out(openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno;
  if (ioctl(out.get(), FICLONE, in.get()) != 0) {
    int e = errno;
    // File systems without the operation answer EOPNOTSUPP, EINVAL or ENOTTY
    // depending on the kernel path taken; all three mean "cannot clone here".
    if (e == EINVAL || e == ENOTTY) e = EOPNOTSUPP;
    return e;
  }
  t_cloned_any = true;
  if (fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(out.get(), times) != 0) return errno;
  return 0;
}

int clone_dir(int src_fd, int dst_fd) {
  return for_each_entry_at(src_fd, [src_fd, dst_fd](const char* name) -> int {
    struct stat st;
    if (fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      if (mkdirat(dst_fd, name, 0700) != 0) return errno;
      UniqueFd sub_src(openat(src_fd, name, kCloneDirFlags));
      UniqueFd sub_dst(openat(dst_fd, name, kCloneDirFlags));
      if (sub_src.get() < 0 || sub_dst.get() < 0) return errno;
      if (int rc = clone_dir(sub_src.get(), sub_dst.get()); rc != 0) return rc;
      // Mode and times last: a read-only directory must still take its children.
      if (fchmod(sub_dst.get(), st.st_mode & 07777) != 0) return errno;
      timespec times[2] = {st.st_atim, st.st_mtim};
      (void)futimens(sub_dst.get(), times);
      return 0;
    }
    if (S_ISREG(st.st_mode)) return clone_file(src_fd, dst_fd, name, st);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
      ssize_t n = readlinkat(src_fd, name, target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // the link changed size under us
      target[static_cast<size_t>(n)] = '\0';
      if (symlinkat(target.data(), dst_fd, name) != 0) return errno;
      copy_times_at(dst_fd, name, st, AT_SYMLINK_NOFOLLOW);
      return 0;
    }
    // Pipes, sockets and device nodes are recreated, never opened.
    if (mknodat(dst_fd, name, st.st_mode, st.st_rdev) != 0) return errno;
    copy_times_at(dst_fd, name, st, AT_SYMLINK_NOFOLLOW);
    return 0;
  });
}

}  // namespace

bool clone_unsupported(int error) { return error == EXDEV || error == EOPNOTSUPP; }

namespace {

// The file system a path lies on, by its magic number (statfs).
std::string file_system_name(const std::string& path) {
  struct statfs fs;
  if (path.find('\0') != std::string::npos || statfs(path.c_str(), &fs) != 0) return "an unknown file system";
  struct Known {
    unsigned long magic;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {0xEF53, "ext4"},         {0x58465342, "xfs"},   {0x9123683E, "btrfs"},  {0x01021994, "tmpfs"},
      {0x794C7630, "overlayfs"}, {0x2FC12FC1, "zfs"},   {0x6969, "nfs"},        {0xFF534D42, "cifs"},
      {0x65735546, "fuse"},     {0xCA451A4E, "bcachefs"}, {0xF2F52010, "f2fs"}, {0x4D44, "vfat"},
      {0x5346544E, "ntfs"},     {0x2011BAB0, "exfat"}, {0x858458F6, "ramfs"},  {0x01021997, "9p"},
  };
  const auto magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  for (const Known& k : kKnown) {
    if (k.magic == magic) return k.name;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "file system 0x%lx", magic);
  return hex;
}

}  // namespace

std::string clone_unsupported_reason(int error, const std::string& src, const std::string& dst_dir) {
  const char* name = strerrorname_np(error);
  std::string out = "reflink: ";
  out += name ? name : std::to_string(error);
  if (error == EXDEV) return out + ", " + file_system_name(src) + " to " + file_system_name(dst_dir);
  return out + " on " + file_system_name(dst_dir);
}

int clone_support(const std::string& src, const std::string& dst_dir) {
  if (src.find('\0') != std::string::npos || dst_dir.find('\0') != std::string::npos) return EINVAL;
  UniqueFd src_fd(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src_fd.get() < 0) return errno;
  UniqueFd dst_fd(open(dst_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dst_fd.get() < 0) return errno;
  struct stat src_st, dst_st;
  if (fstat(src_fd.get(), &src_st) != 0 || fstat(dst_fd.get(), &dst_st) != 0) return errno;
  if (src_st.st_dev != dst_st.st_dev) return EXDEV;
  return probe_reflink(dst_fd.get());
}

int clone_tree(const std::string& src, const std::string& dst) {
  if (src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos) return EINVAL;
  UniqueFd src_fd(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src_fd.get() < 0) return errno;
  struct stat src_st;
  if (fstat(src_fd.get(), &src_st) != 0) return errno;
  if (mkdir(dst.c_str(), 0700) != 0) return errno;

  auto rollback = [&](int error) {
    (void)remove_tree(dst);
    return error;
  };
  UniqueFd dst_fd(open(dst.c_str(), kCloneDirFlags));
  if (dst_fd.get() < 0) return rollback(errno);
  struct stat dst_st;
  if (fstat(dst_fd.get(), &dst_st) != 0) return rollback(errno);
  // Blocks are shared only within one file system; say so before copying
  // anything, also for a tree without regular files.
  if (dst_st.st_dev != src_st.st_dev) return rollback(EXDEV);
  t_cloned_any = false;
  int rc = clone_dir(src_fd.get(), dst_fd.get());
  if (rc != 0) return rollback(rc);
  if (!t_cloned_any) {
    // Cannot tell: let the (empty) clone stand.
    if (int probe = probe_reflink(dst_fd.get()); clone_unsupported(probe)) return rollback(probe);
  }
  if (fchmod(dst_fd.get(), src_st.st_mode & 07777) != 0) return rollback(errno);
  timespec times[2] = {src_st.st_atim, src_st.st_mtim};
  (void)futimens(dst_fd.get(), times);
  return 0;
}

}  // namespace vorn::base::platform
