/*
 * Writes and checks the mark that lets a later removal tell an isolated copy from any other
 * directory. A new copy goes through check_copy_vacant and then mark_copy; a removal goes through
 * check_marked_copy, which reads the mark back. Writer and reader share one field layout, so
 * mark_text and mark_matches must change together. Paths are compared byte for byte, so both sides
 * have to pass the form lexical_absolute gives.
 */
#include "vorn-iso/marker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/fs.hpp"

namespace vorn::iso {
namespace {

constexpr std::string_view kMagic = "vorn-iso-copy";
constexpr const char* kGitDirMarkName = "vorn-iso-copy";
constexpr size_t kMaxMarkBytes = 65536;

// Fields separated by NUL bytes, which no path can hold.
std::string mark_text(IsoBackendKind kind, const std::string& source, const std::string& copy) {
  // Seven fields result: the magic, then "kind", its number, "source", its path, "copy" and its
  // path. The kind is stored as the enum's integer, so renumbering IsoBackendKind would make
  // existing marks stop matching.
  std::string text(kMagic);
  for (const std::string& field :
       {std::string("kind"), std::to_string(static_cast<int>(kind)), std::string("source"), source,
        std::string("copy"), copy}) {
    text.push_back('\0');
    text += field;
  }
  // The closing NUL ends the last field too, so mark_matches can reject a mark that was cut short.
  text.push_back('\0');
  return text;
}

bool read_small_file(const std::string& path, std::string& out) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a FIFO, which the regular file test then turns away.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxMarkBytes;
  out.clear();
  char buf[4096];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since fstat. On false, `out`
    // can hold part of the text and must not be used.
    if (out.size() > kMaxMarkBytes) ok = false;
  }
  close(fd);
  return ok;
}

// Whether the mark at `path` says `kind` made a copy at `copy`.
bool mark_matches(const std::string& path, IsoBackendKind kind, const std::string& copy) {
  std::string text;
  if (!read_small_file(path, text)) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return false;
    fields.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  // The source in fields[4] is not compared: kind and copy path alone decide.
  return fields.size() == 7 && fields[0] == kMagic && fields[1] == "kind" &&
         fields[2] == std::to_string(static_cast<int>(kind)) && fields[3] == "source" && fields[5] == "copy" &&
         fields[6] == copy;
}

}  // namespace

// `starts` holds the length of `out` before each kept component, so ".." cuts back to it. For
// "/a/./b/../c/", "/a/b" is cut to length 2, giving "/a", and the result is "/a/c". A ".." at the
// root is dropped.
std::string lexical_absolute(const std::string& path) {
  std::string absolute = absolute_path(path);
  std::string out;
  size_t i = 0;
  std::vector<size_t> starts;
  while (i <= absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string_view part(absolute.data() + i, j - i);
    if (part == "..") {
      if (!starts.empty()) {
        out.resize(starts.back());
        starts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      starts.push_back(out.size());
      out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

// Empty when ".git" is missing, a directory, a link or lacks the prefix. A relative target is
// resolved against the copy.
std::string worktree_git_dir(const std::string& copy) {
  std::string text;
  if (!read_small_file(join_path(copy, ".git"), text)) return {};
  constexpr std::string_view kPrefix = "gitdir: ";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  std::string dir = text.substr(kPrefix.size());
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (dir.empty()) return {};
  return dir[0] == '/' ? dir : join_path(copy, dir);
}

IsoStatus mark_copy(IsoBackendKind kind, const std::string& source, const std::string& copy,
                    const std::string& holder) {
  // The name is picked by comparing strings, so a holder meant to be the copy itself must be
  // spelled exactly like `copy`.
  std::string path = join_path(holder, holder == copy ? kCopyMarkName : kGitDirMarkName);
  std::string text = mark_text(kind, source, copy);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  int rc = fd < 0 ? errno : 0;
  for (std::string_view left = text; rc == 0 && !left.empty();) {
    ssize_t n = write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = errno;
    else left.remove_prefix(static_cast<size_t>(n));
  }
  // A delayed write error may surface only at close; an earlier error takes precedence.
  if (fd >= 0 && close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0)
    return iso_failed(fmt::format("unable to mark copy {}: {}", base::utf8::decode_lossy(copy), base::os_error_text(rc)));
  return {};
}

IsoResult<CopyCheck> check_marked_copy(IsoBackendKind kind, const std::string& copy, const std::string& shown,
                                       std::string_view failed_removal) {
  struct stat st;
  if (lstat(copy.c_str(), &st) != 0) {
    // Only ENOENT counts as missing; other lstat errors stop the removal.
    if (errno == ENOENT) return CopyCheck::Missing;
    return iso_failed(fmt::format("{} {}: {}", failed_removal, shown, base::os_error_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    auto refused = refuse_link(copy, shown, "refusing to remove");
    if (!refused) return base::err(std::move(refused).error());
  }
  if (!S_ISDIR(st.st_mode)) return iso_failed(fmt::format("{} {}: {}", failed_removal, shown, base::os_error_text(ENOTDIR)));
  // The mark may lie in the root, in a ".git" directory or in the git directory a ".git" file
  // names. A ".git" that is a link adds no place to look.
  std::vector<std::string> places = {join_path(copy, kCopyMarkName)};
  struct stat git;
  if (lstat(join_path(copy, ".git").c_str(), &git) == 0) {
    if (S_ISDIR(git.st_mode)) places.push_back(join_path(join_path(copy, ".git"), kGitDirMarkName));
    if (S_ISREG(git.st_mode)) {
      if (std::string dir = worktree_git_dir(copy); !dir.empty()) places.push_back(join_path(dir, kGitDirMarkName));
    }
  }
  for (const std::string& place : places) {
    if (mark_matches(place, kind, copy)) return CopyCheck::Marked;
  }
  return iso_failed(fmt::format("refusing to remove {}: it is not an isolated copy made there by this kind", shown));
}

IsoStatus refuse_link(const std::string& copy, const std::string& shown, std::string_view refusal) {
  // The path as named, without a trailing "/" or "/." that would follow the link.
  struct stat st;
  if (lstat(lexical_absolute(copy).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  return iso_failed(fmt::format("{} {}: it is a symbolic link", refusal, shown));
}

IsoStatus check_copy_vacant(const std::string& copy, const std::string& shown) {
  if (auto rc = refuse_link(copy, shown, "refusing copy path"); !rc) return rc;
  struct stat st;
  // A missing path or one that is not a directory passes; the caller deals with a plain file
  // there.
  if (lstat(copy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* dir = opendir(copy.c_str());
  if (!dir) return iso_failed(fmt::format("refusing copy path {}: {}", shown, base::os_error_text(errno)));
  bool empty = true;
  while (dirent* ent = readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  closedir(dir);
  if (!empty) return iso_failed(fmt::format("refusing copy path {}: it is a directory that is not empty", shown));
  return {};
}

}  // namespace vorn::iso
