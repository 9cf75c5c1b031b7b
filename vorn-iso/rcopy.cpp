/*
 * Makes an isolated copy of a directory and removes it again. When the source has a ".git" entry,
 * start adds a detached worktree at HEAD and seed_dirty_state replays staged, unstaged and
 * untracked changes onto it; otherwise copy_tree copies the directory recursively. Both ways leave
 * a mark, written before the bulk of the work, and stop removes a directory only after finding
 * that mark. Failures travel up as IsoStatus at the first error, and what was copied by then stays
 * in place until stop is called.
 */
#include "vorn-iso/rcopy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/remove_tree.hpp"
#include "vorn-iso/child.hpp"
#include "vorn-iso/fs.hpp"
#include "vorn-iso/marker.hpp"
#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/text.hpp"

namespace vorn::iso {
namespace {

constexpr const char* kNoGitSeed = "`git` not on PATH; rcopy cannot seed dirty state from a git source";

std::string shown(const std::string& path) { return base::utf8::decode_lossy(path); }

// A child ended by a signal has no exit code, so the messages show -1.
std::string exit_text(const ChildOutput& out) { return out.signaled ? "-1" : std::to_string(out.code); }

std::string joined_git_args(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

// The environment is scrubbed for each git child, since an inherited variable such as GIT_DIR
// would override the repository that -C selects.
ChildSpec git_spec(const std::string& dir, const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.scrub_git_env = true;
  return spec;
}

// Returns stdout untouched, because the callers need exact bytes: binary patches and NUL-separated
// names. ENOENT while spawning is taken as git not being installed and reported as unavailable
// rather than failed.
IsoResult<std::string> rcopy_git_output(const std::string& dir, const std::vector<std::string>& args) {
  const std::vector<std::string>& shown_args = args;
  auto r = run_child(git_spec(dir, args));
  if (!r) {
    if (r.error().stage == ChildStage::Spawn && r.error().error == ENOENT) return iso_unavailable(kNoGitSeed);
    return iso_failed(fmt::format("spawn git {}: {}", shown_args.front(), r.error().text()));
  }
  if (!r->success())
    return iso_failed(fmt::format("git {} (exit {}): {}", joined_git_args(shown_args), exit_text(*r), trim_unicode(r->err)));
  return std::move(r->out);
}

// The patch goes in through stdin. With `cached` only the index changes, without it only the
// working files, so a staged change takes two calls.
IsoStatus git_apply_patch(const std::string& dir, const std::string& patch, bool cached) {
  std::vector<std::string> args = {"apply", "--binary", "--whitespace=nowarn"};
  if (cached) args.push_back("--cached");
  ChildSpec spec = git_spec(dir, args);
  spec.input = patch;
  spec.capture_stdout = false;
  auto r = run_child(spec);
  if (!r) {
    if (r.error().stage == ChildStage::Spawn && r.error().error == ENOENT) return iso_unavailable(kNoGitSeed);
    if (r.error().stage == ChildStage::Spawn)
      return iso_failed(fmt::format("spawn git apply: {}", r.error().text()));
    return iso_failed(fmt::format("wait git apply: {}", r.error().text()));
  }
  // The exit status is looked at before the write error: when git rejects a patch early and stops
  // reading, its own message says more than a broken pipe.
  if (!r->success())
    return iso_failed(fmt::format("git apply (exit {}): {}", exit_text(*r), trim_unicode(r->err)));
  if (r->write_error)
    return iso_failed(fmt::format("write patch to git apply: {}", base::os_error_text(r->write_error)));
  return {};
}

// Returns 0 or an errno value; times before 1970 give EINVAL. The access time is the modification
// time cut to whole seconds: an mtime of 100.5 s sets atime 100.0 and mtime 100.5.
int set_file_times(const std::string& path, const timespec& mtime) {
  if (mtime.tv_sec < 0) return EINVAL;
  timespec times[2] = {{mtime.tv_sec, 0}, mtime};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

// Best effort: a failure leaves the copy with its own time and is not reported.
void copy_mtime(const std::string& src, const std::string& dst) {
  struct stat st;
  if (stat(src.c_str(), &st) != 0) return;
  (void)set_file_times(dst, st.st_mtim);
}

// The target text is copied as it stands, so a relative link resolves inside the copy while an
// absolute one still leads to the original place.
IsoStatus copy_symlink(const std::string& src, const std::string& dst) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return iso_failed(fmt::format("read_link {}: {}", shown(src), base::os_error_text(errno)));
    // readlink cuts a long target without saying so, so a full buffer counts as too small: a
    // target of 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (symlink(target.c_str(), dst.c_str()) != 0)
    return iso_failed(fmt::format("symlink {}: {}", shown(dst), base::os_error_text(errno)));
  return {};
}

// Contents and permission bits; blocks are shared where the volume allows it.
int copy_file_contents(const std::string& src, const std::string& dst) {
  // O_NONBLOCK keeps a FIFO in the tree from blocking the open; it then fails the regular file
  // test, and that error ends the whole copy. O_NOFOLLOW makes the open fail if a link has taken
  // the file's place.
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(in);
    return e;
  }
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int rc = 0;
  // FICLONE shares the whole file in one step. If it fails for whatever reason, the loop below
  // copies up to the size seen by fstat, so data appended later is left out.
  if (ioctl(out, FICLONE, in) != 0) {
    off_t left = st.st_size;
    while (left > 0) {
      // Null offsets make both calls use and advance the descriptors' own positions, so sendfile
      // can carry on where copy_file_range stopped. If sendfile fails as well, the errno handled
      // below is its own.
      ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
        n = sendfile(out, in, nullptr, static_cast<size_t>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        rc = errno;
        break;
      }
      if (n == 0) break;  // the file shrank while copying
      left -= n;
    }
  }
  // The mode given to open is reduced by the umask and ignored for an existing file: 0666 under
  // umask 022 creates 0644, and this restores 0666. It comes after the data because writing can
  // clear the setuid and setgid bits.
  if (rc == 0 && fchmod(out, st.st_mode & 07777) != 0) rc = errno;
  close(in);
  if (close(out) != 0 && rc == 0) rc = errno;
  return rc;
}

IsoStatus copy_file(const std::string& src, const std::string& dst) {
  if (int rc = copy_file_contents(src, dst))
    return iso_failed(fmt::format("copy {} -> {}: {}", shown(src), shown(dst), base::os_error_text(rc)));
  // Set once the data is written and the file closed, as writing would move the time again.
  copy_mtime(src, dst);
  return {};
}

IsoStatus make_dirs(const std::string& path) {
  if (int rc = create_dir_all(path)) return iso_failed(fmt::format("create {}: {}", shown(path), base::os_error_text(rc)));
  return {};
}

// Needs `copy` checked out at the source's HEAD, which the staged patch is based on. Take a file
// that is "1" in HEAD, "2" in the index and "3" on disk: the staged patch brings index and working
// file to "2", then the unstaged patch brings the working file alone to "3". Swapping the two
// would leave the unstaged patch without its base.
IsoStatus seed_dirty_state(const std::string& source, const std::string& copy) {
  // These flags override user settings such as colour, external diff tools or changed prefixes,
  // which could yield output that git apply cannot read.
  const std::vector<std::string> diff_flags = {"--no-color", "--no-ext-diff", "--no-textconv", "--no-renames",
                                               "--src-prefix=a/", "--dst-prefix=b/"};
  std::vector<std::string> staged_args = {"diff", "--binary"};
  staged_args.insert(staged_args.end(), diff_flags.begin(), diff_flags.end());
  staged_args.push_back("--cached");
  auto staged = rcopy_git_output(source, staged_args);
  if (!staged) return base::err(std::move(staged).error());
  // git apply reports an error on empty input, so an empty diff is skipped.
  if (!staged->empty()) {
    if (auto rc = git_apply_patch(copy, *staged, true); !rc) return rc;
    if (auto rc = git_apply_patch(copy, *staged, false); !rc) return rc;
  }
  std::vector<std::string> unstaged_args = {"diff", "--binary"};
  unstaged_args.insert(unstaged_args.end(), diff_flags.begin(), diff_flags.end());
  auto unstaged = rcopy_git_output(source, unstaged_args);
  if (!unstaged) return base::err(std::move(unstaged).error());
  if (!unstaged->empty()) {
    if (auto rc = git_apply_patch(copy, *unstaged, false); !rc) return rc;
  }
  // Ignored files are not listed, so build output and the like does not reach a worktree copy.
  // With -z names come unquoted, and one holding a newline stays whole.
  std::vector<std::string> ls = {"ls-files", "--others", "--exclude-standard", "-z"};
  auto untracked = rcopy_git_output(source, ls);
  if (!untracked) return base::err(std::move(untracked).error());

  std::string_view list = *untracked;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find('\0', i);
    if (j == std::string_view::npos) j = list.size();
    std::string name(list.substr(i, j - i));
    i = j + 1;
    if (name.empty()) continue;
    // One such name fails the whole seeding; entries handled before it remain in the copy.
    if (!base::utf8::is_valid(name))
      return iso_failed(fmt::format("untracked path is not valid UTF-8: {}", base::utf8::validate(name)->message()));
    while (!name.empty() && name.back() == '/') name.pop_back();  // a nested repository is listed as "dir/"
    std::string src = join_path(source, name);
    std::string dst = join_path(copy, name);
    // Git tracks no empty directories, so the parent of an untracked file may not exist in the new
    // worktree.
    if (auto parent = parent_path(dst); parent && !parent->empty()) {
      if (int rc = create_dir_all(*parent))
        return iso_failed(fmt::format("create {}: {}", shown(*parent), base::os_error_text(rc)));
    }
    struct stat st;
    // lstat, so that an untracked link is copied as a link and not as what it points to.
    if (lstat(src.c_str(), &st) != 0)
      return iso_failed(fmt::format("stat {}: {}", shown(src), base::os_error_text(errno)));
    // A nested repository is copied whole, its ".git" and ignored files included, since copy_tree
    // applies no git rules.
    if (S_ISDIR(st.st_mode)) {
      if (auto rc = make_dirs(dst); !rc) return rc;
      if (auto rc = copy_tree(src, dst); !rc) return rc;
      // After the contents, because creating entries changes the directory's own time.
      copy_mtime(src, dst);
    } else if (S_ISLNK(st.st_mode)) {
      if (auto rc = copy_symlink(src, dst); !rc) return rc;
    } else {
      if (auto rc = copy_file(src, dst); !rc) return rc;
    }
  }
  return {};
}

}  // namespace

// Stops at the first error and keeps what is already copied. Errors leave the loop by break, not
// return, so that closedir runs. Each level of recursion holds one directory open.
IsoStatus copy_tree(const std::string& src, const std::string& dst) {
  DIR* dir = opendir(src.c_str());
  if (!dir) return iso_failed(fmt::format("read_dir {}: {}", shown(src), base::os_error_text(errno)));
  IsoStatus result;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* ent = readdir(dir);
    if (!ent) {
      if (errno) result = iso_failed(fmt::format("dir entry in {}: {}", shown(src), base::os_error_text(errno)));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child_src = join_path(src, std::string(name));
    std::string child_dst = join_path(dst, std::string(name));
    unsigned char type = ent->d_type;
    // Some file systems do not fill in the type, so lstat supplies it. What is neither directory,
    // link nor regular file becomes DT_FIFO, which merely sends it to copy_file, where it is
    // refused.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(child_src.c_str(), &st) != 0) {
        result = iso_failed(fmt::format("file_type {}: {}", shown(child_src), base::os_error_text(errno)));
        break;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR) {
      if (result = make_dirs(child_dst); !result) break;
      if (result = copy_tree(child_src, child_dst); !result) break;
      copy_mtime(child_src, child_dst);
    } else if (type == DT_LNK) {
      if (result = copy_symlink(child_src, child_dst); !result) break;
    } else {
      if (result = copy_file(child_src, child_dst); !result) break;
    }
  }
  closedir(dir);
  return result;
}

// The source is checked before anything is created or cleared at the destination, so a bad source
// leaves that path as it was.
IsoStatus RcopyBackend::start(const std::string& lower, const std::string& merged) const {
  if (auto rc = check_copy_target(merged); !rc) return rc;
  std::string abs_source = absolute_path(lower);
  // c_str() would end at the NUL, and the system calls would act on a shorter path than the one
  // named.
  if (nul_position(abs_source))
    return iso_failed(fmt::format("invalid rcopy source {}: file name contained an unexpected NUL byte",
                                  shown(abs_source)));
  struct stat st;
  if (stat(abs_source.c_str(), &st) != 0)
    return iso_failed(fmt::format("invalid rcopy source {}: {}", shown(abs_source), base::os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return iso_failed(fmt::format("rcopy source {} is not a directory", shown(abs_source)));
  std::string source = canonical_or_self(abs_source);
  std::string dest = absolute_path(merged);
  if (nul_position(dest))
    return iso_failed(fmt::format("create parent of {}: file name contained an unexpected NUL byte", shown(dest)));
  if (auto rc = check_copy_path(source, dest); !rc) return rc;
  if (auto parent = parent_path(dest); parent && !parent->empty()) {
    if (int rc = create_dir_all(*parent))
      return iso_failed(fmt::format("create parent of {}: {}", shown(dest), base::os_error_text(rc)));
  }
  // Only an empty directory gives way to the copy; a link or a directory with content is refused.
  if (auto rc = check_copy_vacant(dest, shown(merged)); !rc) return rc;
  // An absent destination is the normal case, so ENOENT is no error.
  if (int rc = base::remove_tree(dest); rc != 0 && rc != ENOENT)
    return iso_failed(fmt::format("unable to clear {} before rcopy: {}", shown(dest), base::os_error_text(rc)));

  // stop folds its path the same way before comparing, so "x/../c" here and "c" there name the
  // same copy when the working directory is the same.
  const std::string marked = lexical_absolute(merged);
  // Only the source's own root is tested: a subdirectory of a repository takes the plain copy,
  // ignored files included.
  if (!entry_exists(source, ".git")) {
    if (auto rc = make_dirs(dest); !rc) return rc;
    // Marked before the copy, so that a copy that fails part-way can still be stopped, and
    // again after it, in case the source is itself a copy whose mark came along.
    if (auto rc = mark_copy(kind(), source, marked, marked); !rc) return rc;
    if (auto rc = copy_tree(source, dest); !rc) return rc;
    return mark_copy(kind(), source, marked, marked);
  }
  // Detached, because git refuses to check out a branch that another worktree already has checked
  // out, as the source's own normally is.
  auto r = run_child(git_spec(source, {"worktree", "add", "--detach", "--", dest, "HEAD"}));
  if (!r) {
    if (r.error().stage == ChildStage::Spawn && r.error().error == ENOENT)
      return iso_unavailable("`git` not on PATH; rcopy cannot materialise a worktree from a git source");
    return iso_failed(fmt::format("spawn git worktree add: {}", r.error().text()));
  }
  if (!r->success())
    return iso_failed(fmt::format("git worktree add (exit {}): {}", exit_text(*r), trim_unicode(r->err)));
  // The mark goes into the worktree's own git directory, out of sight of the copy's status.
  std::string git_dir = worktree_git_dir(dest);
  // Marked before seeding, so that stop can still remove a worktree whose seeding failed. If no
  // git directory can be read from the copy, the mark goes into its root.
  if (auto rc = mark_copy(kind(), source, marked, git_dir.empty() ? marked : git_dir); !rc) return rc;
  return seed_dirty_state(source, dest);
}

IsoStatus RcopyBackend::stop(const std::string& merged) const {
  if (auto rc = check_copy_target(merged); !rc) return rc;
  if (nul_position(merged)) return iso_failed(fmt::format("unable to remove {}: {}", shown(merged), base::os_error_text(EINVAL)));
  // Everything is checked before anything is removed.
  const std::string copy = lexical_absolute(merged);
  auto checked = check_marked_copy(kind(), copy, shown(merged), "unable to remove");
  if (!checked) return base::err(std::move(checked).error());
  // Nothing there counts as success, so stopping the same copy twice works.
  if (*checked == CopyCheck::Missing) return {};
  // Lets git drop its record of the worktree too; --force is needed because seeded changes make it
  // dirty. The result is ignored since remove_tree clears whatever is left, and ENOENT from it
  // means git has already removed the directory.
  if (entry_exists(copy, ".git")) (void)run_child(git_spec(copy, {"worktree", "remove", "--force", "--", copy}));
  int rc = base::remove_tree(copy);
  if (rc == 0 || rc == ENOENT) return {};
  return iso_failed(fmt::format("unable to remove {}: {}", shown(merged), base::os_error_text(rc)));
}

}  // namespace vorn::iso
