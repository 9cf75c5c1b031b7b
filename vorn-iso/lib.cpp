/*
 * Gives a workspace an isolated copy and takes it away again, through one backend object per kind.
 * resolve_backend turns probes into an ordered candidate list, and iso_start and iso_stop forward
 * to the object backend_for returns. The clone backend checks its paths before it touches the
 * disk, clones, then marks the copy; its stop removes a tree only after that mark has been
 * checked. Failures travel as IsoError, whose kind tells a mechanism that cannot work here from an
 * operation that went wrong.
 */
#include "vorn-iso/lib.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/platform/clonefile.hpp"
#include "base/remove_tree.hpp"
#include "vorn-iso/diff.hpp"
#include "vorn-iso/fs.hpp"
#include "vorn-iso/marker.hpp"
#include "vorn-iso/rcopy.hpp"
#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/zfs.hpp"

namespace vorn::iso {

// iso_is_unavailable_error searches for this prefix, so the two spellings must change together.
std::string IsoError::text() const {
  return kind == Kind::Unavailable ? "ISO_UNAVAILABLE: " + message : message;
}

IsoResult<std::vector<IsoChange>> IsoBackend::diff(const std::string& lower, const std::string& merged) const {
  return diff_workspace(lower, merged);
}

namespace {

// Where the copy would be made. The last component is replaced, never
// followed (a link there is unlinked), so only its parent is resolved.
std::string copy_location(const std::string& merged_absolute) {
  // This fully resolved form stays the answer when there is no usable parent or leaf, as for "/"
  // or a path ending in "..".
  std::string where = resolved_location(merged_absolute);
  if (auto parent = parent_path(merged_absolute); parent && !parent->empty()) {
    // Trailing slashes must not hide the leaf: in "/w/copy//" `last` is 6, the slash before it is
    // at 2, and "copy//" is trimmed to "copy".
    size_t last = merged_absolute.find_last_not_of('/');
    std::string leaf =
        last == std::string::npos ? std::string() : merged_absolute.substr(merged_absolute.rfind('/', last) + 1);
    while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
    // With /w/link pointing to /data, the result is /w/link and not /data, because the link itself
    // is what gets replaced.
    if (!leaf.empty() && leaf != "." && leaf != "..") where = join_path(resolved_location(*parent), leaf);
  }
  return where;
}

// True when `outer` is `inner` or one of its ancestors.
bool holds(const std::string& outer, const std::string& inner) {
  // Overlap is symmetric, so the length decides the direction: "/home" holds "/home/u", but not
  // the reverse.
  return paths_overlap(outer, inner) && outer.size() <= inner.size();
}

// Takes HOME, or the password entry when HOME is unset or empty. A relative or missing result
// gives none, and check_copy_target then skips its home comparison.
std::optional<std::string> home_directory() {
  const char* home = getenv("HOME");
  std::string dir = home && *home ? home : "";
  if (dir.empty()) {
    std::vector<char> buf(16384);
    passwd pw, *found = nullptr;
    // A zero return with `found` null means the user has no entry, so both are tested. The strings
    // of `pw` point into `buf`, hence the copy into `dir` before the buffer goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      dir = found->pw_dir;
  }
  if (dir.empty() || dir[0] != '/') return std::nullopt;
  return canonical_or_self(dir);
}

}  // namespace

// Both sides are resolved before comparing, so a link in the parent cannot hide an overlap: if
// /tmp/l points to the source /w/src, the copy path /tmp/l/x becomes /w/src/x and is refused.
IsoStatus check_copy_path(const std::string& source, const std::string& merged_absolute) {
  if (paths_overlap(canonical_or_self(source), copy_location(merged_absolute)))
    return iso_failed(fmt::format("refusing copy path {}: it is, contains or lies inside the source {}",
                                  base::utf8::decode_lossy(merged_absolute), base::utf8::decode_lossy(source)));
  return {};
}

// Success does not mean the path is free of NUL bytes: such a path passes here, and callers have
// to test for it themselves.
IsoStatus check_copy_target(const std::string& merged) {
  if (merged.empty()) return iso_failed("refusing an empty copy path");
  if (nul_position(merged)) return {};  // refused by the steps that reach the system
  std::string where = copy_location(absolute_path(merged));
  auto refuse = [&](const std::string& what) {
    return iso_failed(fmt::format("refusing copy path {}: it is {}", base::utf8::decode_lossy(merged), what));
  };
  if (where == "/") return refuse("the root directory");
  // Only the home directory and what lies above it are refused; with home /home/u, the copy path
  // /home/u/copy passes.
  if (auto home = home_directory(); home && holds(where, *home))
    return refuse(fmt::format("the home directory {} or one of its ancestors", base::utf8::decode_lossy(*home)));
  // The empty path yields the current directory, or stays empty when that cannot be read, in which
  // case the comparison is skipped.
  std::string cwd = absolute_path("");
  if (!cwd.empty() && cwd[0] == '/' && holds(where, canonical_or_self(cwd)))
    return refuse(fmt::format("the current directory {} or one of its ancestors", base::utf8::decode_lossy(cwd)));
  return {};
}

namespace {

// Kinds that exist on this platform only as refusals.
class StubBackend final : public IsoBackend {
 public:
  StubBackend(IsoBackendKind kind, const char* message) : kind_(kind), message_(message) {}
  IsoBackendKind kind() const override { return kind_; }
  IsoProbe probe() const override { return {std::string(message_), false}; }
  IsoStatus start(const std::string&, const std::string&) const override { return iso_unavailable(message_); }
  // start never creates anything for these kinds, so there is nothing to remove and stop succeeds.
  IsoStatus stop(const std::string&) const override { return {}; }

 private:
  IsoBackendKind kind_;
  // Not owned: the text must outlive the object, which the string literals in backend_for do.
  const char* message_;
};

// The messages of the default kind keep the macOS mechanism's words, which
// callers match; the platform's own reason follows them in parentheses.
std::string platform_reason(int rc, const std::string& src, const std::string& dst_dir) {
  std::string reason = base::platform::clone_unsupported_reason(rc, src, dst_dir);
  return reason.empty() ? std::string() : " (" + base::utf8::decode_lossy(reason) + ")";
}

// Copy-on-write clone of the whole source tree through the platform clone service.
class ApfsBackend final : public IsoBackend {
 public:
  IsoBackendKind kind() const override { return IsoBackendKind::Apfs; }
  // Cloning works only where the file system shares blocks; the current
  // directory stands for the workspace the caller will isolate.
  IsoProbe probe() const override {
    int rc = base::platform::clone_support(".", ".");
    if (rc == 0) return {std::nullopt, true};
    return {fmt::format("APFS clonefile unsupported on this volume ({}){}", base::os_error_text(rc),
                        platform_reason(rc, ".", ".")),
            false};
  }

  // The order matters: path checks, parent creation, the clone support test and the vacancy check
  // all come before the removal, so a failure in them leaves an existing tree at `merged` in
  // place. A NUL byte in `merged` skips the steps that would hand the path to the system and is
  // reported just before the clone.
  IsoStatus start(const std::string& lower, const std::string& merged) const override {
    if (auto rc = check_copy_target(merged); !rc) return rc;
    std::string source = absolute_path(lower);
    struct stat st;
    // Tested before stat because c_str() ends at the first NUL, and stat would then look at a
    // different, shorter path.
    if (source.find('\0') != std::string::npos)
      return iso_failed(fmt::format("invalid clone source {}: file name contained an unexpected NUL byte",
                                    base::utf8::decode_lossy(source)));
    if (stat(source.c_str(), &st) != 0)
      return iso_failed(fmt::format("invalid clone source {}: {}", base::utf8::decode_lossy(source), base::os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
      return iso_failed(fmt::format("clone source {} is not a directory", base::utf8::decode_lossy(source)));
    // stat follows links, so the source may be a link to a directory; the clone is then made from
    // the real directory.
    std::string canonical = canonical_or_self(source);
    if (!nul_position(merged)) {
      if (auto rc = check_copy_path(canonical, absolute_path(merged)); !rc) return rc;
    }
    // For "a/b" the parent "a" is created; a bare "b" has an empty parent and needs none.
    if (auto parent = parent_path(merged); parent && !parent->empty()) {
      // The -1 stands for a NUL byte in the parent and cannot be confused with 0 or an errno
      // value, which is positive.
      int rc = parent->find('\0') != std::string::npos ? -1 : create_dir_all(*parent);
      if (rc == -1)
        return iso_failed(fmt::format("unable to create parent of {}: file name contained an unexpected NUL byte",
                                      base::utf8::decode_lossy(merged)));
      if (rc != 0)
        return iso_failed(fmt::format("unable to create parent of {}: {}", base::utf8::decode_lossy(merged), base::os_error_text(rc)));
    }
    // Whatever stands at the copy path goes only once a clone can be made there.
    if (!nul_position(merged)) {
      std::optional<std::string> parent = parent_path(merged);
      // Support is asked of the directory that will receive the copy: "a" for "a/b", "." for a
      // bare "b". It has to follow the parent's creation, which may have just made that directory.
      std::string dir = parent && !parent->empty() ? *parent : parent ? "." : merged;
      int rc = base::platform::clone_support(canonical, dir);
      if (base::platform::clone_unsupported(rc))
        return iso_unavailable(fmt::format("APFS clonefile unsupported on this volume ({}); {} -> {}{}", base::os_error_text(rc),
                                           base::utf8::decode_lossy(canonical), base::utf8::decode_lossy(merged),
                                           platform_reason(rc, canonical, dir)));
    }
    if (!nul_position(merged)) {
      if (auto rc = check_copy_vacant(merged, base::utf8::decode_lossy(merged)); !rc) return rc;
    }
    if (!nul_position(merged) && stat(merged.c_str(), &st) == 0) {
      if (int rc = base::remove_tree(merged); rc != 0)
        return iso_failed(fmt::format("unable to clear {} before clone: {}", base::utf8::decode_lossy(merged), base::os_error_text(rc)));
    }
    if (auto pos = nul_position(canonical))
      return iso_failed(fmt::format("lower path contains NUL byte: nul byte found in provided data at position: {}", *pos));
    // The position is a zero-based byte offset: a NUL right after "ab" is reported at 2.
    if (auto pos = nul_position(merged))
      return iso_failed(fmt::format("merged path contains NUL byte: nul byte found in provided data at position: {}", *pos));
    int rc = base::platform::clone_tree(canonical, merged);
    if (rc == 0) {
      // A clone of a repository keeps the mark in its own .git directory, out of its status.
      const std::string marked = lexical_absolute(merged);
      struct stat git;
      // lstat together with the directory test excludes a link or a plain file named .git, as in a
      // linked git worktree; the mark then goes with the copy's root.
      bool git_dir = lstat(join_path(merged, ".git").c_str(), &git) == 0 && S_ISDIR(git.st_mode);
      // The result of marking is the result of start, since stop relies on the mark to recognise
      // the copy.
      return mark_copy(kind(), canonical, marked, git_dir ? join_path(marked, ".git") : marked);
    }
    // The clone itself can still report lack of support after the earlier test let it through; the
    // same wording keeps both cases alike for callers.
    if (base::platform::clone_unsupported(rc)) {
      std::optional<std::string> parent = parent_path(merged);
      std::string dir = parent && !parent->empty() ? *parent : ".";
      return iso_unavailable(fmt::format("APFS clonefile unsupported on this volume ({}); {} -> {}{}", base::os_error_text(rc),
                                         base::utf8::decode_lossy(canonical), base::utf8::decode_lossy(merged),
                                         platform_reason(rc, canonical, dir)));
    }
    return iso_failed(fmt::format("clonefile {} -> {}: {}", base::utf8::decode_lossy(canonical), base::utf8::decode_lossy(merged), base::os_error_text(rc)));
  }

  // Stopping a copy that is already gone succeeds, so the call can be repeated.
  IsoStatus stop(const std::string& merged) const override {
    if (auto rc = check_copy_target(merged); !rc) return rc;
    if (nul_position(merged))
      return iso_failed(fmt::format("unable to remove cloned tree {}: {}", base::utf8::decode_lossy(merged), base::os_error_text(EINVAL)));
    // Everything is checked before anything is removed.
    const std::string copy = lexical_absolute(merged);
    // The kind is part of the check, so stop has to run on the same backend kind that made the
    // copy.
    auto checked = check_marked_copy(kind(), copy, base::utf8::decode_lossy(merged), "unable to remove cloned tree");
    if (!checked) return base::err(std::move(checked).error());
    if (*checked == CopyCheck::Missing) return {};
    int rc = base::remove_tree(copy);
    // ENOENT means the tree vanished after the check, which is the wanted end state.
    if (rc == 0 || rc == ENOENT) return {};
    return iso_failed(fmt::format("unable to remove cloned tree {}: {}", base::utf8::decode_lossy(merged), base::os_error_text(rc)));
  }
};

}  // namespace

// The bounds follow the enumerators of IsoBackendKind, 0 to 7, and must grow with them.
bool valid_backend_kind(int value) { return value >= 0 && value <= 7; }

// The statics are built once, on the first call, with initialisation that C++ makes thread-safe;
// the returned references stay valid until the process exits.
const IsoBackend& backend_for(IsoBackendKind kind) {
  static const ApfsBackend apfs;
  static const StubBackend btrfs(IsoBackendKind::Btrfs, "btrfs snapshot isolation is only available on Linux");
  static const ZfsBackend zfs;
  static const StubBackend reflink(IsoBackendKind::LinuxReflink,
                                   "Linux FICLONE reflink isolation is only available on Linux");
  static const StubBackend overlay(IsoBackendKind::Overlayfs, "overlayfs isolation is only available on Linux");
  static const StubBackend block_clone(IsoBackendKind::WindowsBlockClone,
                                       "Windows block-clone isolation is only available on Windows");
  static const StubBackend projfs(IsoBackendKind::Projfs, "ProjFS isolation is only available on Windows");
  static const RcopyBackend rcopy;
  switch (kind) {
    case IsoBackendKind::Apfs: return apfs;
    case IsoBackendKind::Btrfs: return btrfs;
    case IsoBackendKind::Zfs: return zfs;
    case IsoBackendKind::LinuxReflink: return reflink;
    case IsoBackendKind::Overlayfs: return overlay;
    case IsoBackendKind::WindowsBlockClone: return block_clone;
    case IsoBackendKind::Projfs: return projfs;
    case IsoBackendKind::Rcopy: return rcopy;
  }
  // Reached only by a value outside the enumerators, which gets the default kind.
  return apfs;
}

IsoResolution resolve_backend(std::optional<IsoBackendKind> preferred) {
  return resolve_backend(preferred, backend_for(IsoBackendKind::Apfs).probe());
}

// Candidates are ordered as preferred kind, clone, ZFS, then Rcopy, and `reason` keeps the first
// failure. Preferring Btrfs where cloning works gives Apfs first, the Btrfs message as reason and
// `fell_back` true.
IsoResolution resolve_backend(std::optional<IsoBackendKind> preferred, const IsoProbe& clone_probe) {
  IsoResolution res;
  auto append = [&](IsoBackendKind k) {
    if (std::find(res.candidates.begin(), res.candidates.end(), k) == res.candidates.end())
      res.candidates.push_back(k);
  };
  bool skip_zfs_check = false;
  // The default kind is offered only where cloning works.
  auto offer_clone = [&](const IsoProbe& p) {
    if (p.available)
      append(IsoBackendKind::Apfs);
    else if (!res.reason)
      res.reason = p.reason;
  };
  if (!preferred) {
    offer_clone(clone_probe);
  } else {
    // The given probe also answers for a preferred Apfs, so cloning is not probed a second time.
    IsoProbe p = *preferred == IsoBackendKind::Apfs ? clone_probe : backend_for(*preferred).probe();
    if (p.available)
      append(*preferred);
    else
      res.reason = p.reason;
    if (*preferred != IsoBackendKind::Apfs) offer_clone(clone_probe);
    // The ZFS probe has already decided; the command check below could otherwise add the kind back
    // after a failed probe.
    skip_zfs_check = *preferred == IsoBackendKind::Zfs;
  }
  if (!skip_zfs_check) {
    if (zfs_cli_check())
      append(IsoBackendKind::Zfs);
    else if (!res.reason)
      res.reason = kZfsCliUnavailable;
  }
  // The last resort is added without a probe, unless it was preferred and its own probe has
  // decided above.
  if (!preferred || *preferred != IsoBackendKind::Rcopy) append(IsoBackendKind::Rcopy);
  // Needed only when Rcopy was preferred and its probe, cloning and ZFS all failed; `front` below
  // requires an entry.
  if (res.candidates.empty()) res.candidates.push_back(IsoBackendKind::Rcopy);
  res.kind = res.candidates.front();
  // No preference counts as Apfs, so `fell_back` is also true when nothing was asked for and
  // cloning is unavailable.
  res.fell_back = res.kind != preferred.value_or(IsoBackendKind::Apfs);
  return res;
}

// Tries just the one kind; moving on to another candidate after an unavailable error is left to
// the caller.
IsoStatus iso_start(std::optional<IsoBackendKind> kind, const std::string& lower, const std::string& merged) {
  return backend_for(kind.value_or(IsoBackendKind::Apfs)).start(lower, merged);
}

IsoStatus iso_stop(std::optional<IsoBackendKind> kind, const std::string& merged) {
  return backend_for(kind.value_or(IsoBackendKind::Apfs)).stop(merged);
}

// Needs no kind because the diff is the same for all backends; unlike IsoBackend::diff, it passes
// on the abort token.
IsoResult<std::vector<IsoChange>> iso_diff(const std::string& lower, const std::string& merged,
                                           const base::AbortToken& token) {
  return diff_workspace(lower, merged, token);
}

IsoProbeResult iso_probe(std::optional<IsoBackendKind> kind) {
  IsoBackendKind k = kind.value_or(IsoBackendKind::Apfs);
  // Reported as available without asking the backend, matching its role as last resort in
  // resolve_backend.
  if (k == IsoBackendKind::Rcopy) return {true, k, std::nullopt};
  IsoProbe p = backend_for(k).probe();
  return {p.available, k, p.reason};
}

IsoBackendKind iso_backend() { return IsoBackendKind::Apfs; }

// Accepts the marker at the start or after a space, so "Error: ISO_UNAVAILABLE: x" matches while
// "XISO_UNAVAILABLE: x" does not.
bool iso_is_unavailable_error(const std::string& message) {
  static constexpr std::string_view kMarker = "ISO_UNAVAILABLE:";
  if (message.size() >= kMarker.size() && message.compare(0, kMarker.size(), kMarker) == 0) return true;
  return message.find(" ISO_UNAVAILABLE:") != std::string::npos;
}

}  // namespace vorn::iso
