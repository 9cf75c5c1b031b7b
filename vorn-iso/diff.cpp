/*
 * Lists the paths that differ between a source tree and its isolated copy, each with git-style
 * patch text where one can be made. diff_workspace chooses the road: a copy with a .git entry is
 * compared with its HEAD commit by running git and parsing what it prints, while other copies are
 * snapshotted next to the source and compared entry by entry. Both roads render files through
 * render_change, which reads each side and has patch_text write the patch, and both finish in
 * sort_changes. The abort token travels down every road and is checked between files, so a fired
 * token ends the work with an error and no partial list.
 */
#include "vorn-iso/diff.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "vorn-iso/child.hpp"
#include "vorn-iso/fs.hpp"
#include "vorn-iso/line_diff.hpp"
#include "vorn-iso/marker.hpp"
#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/text.hpp"

namespace vorn::iso {

// Orders paths component by component, so a directory's content stays together: "a/b" comes before
// "a-b", although '-' is the smaller byte in plain order. TreeSnapshot uses this as its key order,
// which holds because names from the file system contain no NUL byte that could tie with a
// separator.
bool change_path_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A separator sorts before every byte, which orders whole components.
    unsigned char ca = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char cb = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb;
  }
  // With a common start the shorter path wins, so "a" comes before "a/b".
  return a.size() < b.size();
}

void sort_changes(std::vector<IsoChange>& changes) {
  // The sort must be stable: git prints a file that became a link as two records with the same
  // path, and the removal has to stay ahead of the addition.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const IsoChange& x, const IsoChange& y) { return change_path_less(x.path, y.path); });
}

namespace {

// ---- git road -------------------------------------------------------------

// Flags that keep user settings and file names from changing what git runs or prints.
const std::vector<std::string>& patch_flags() {
  // parse_git_diff matches the start of lines, which colour codes would break, and header_path
  // expects the a/ and b/ prefixes, which a user's git configuration can otherwise change or drop.
  static const std::vector<std::string> flags = {"--no-color", "--no-ext-diff", "--no-textconv",
                                                 "--src-prefix=a/", "--dst-prefix=b/"};
  return flags;
}

std::string space_joined_args(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

// The token's text once it fired.
IsoStatus check_abort(const base::AbortToken& token) {
  // While the token has not fired there is no message, and the empty status returned below counts
  // as success.
  if (auto message = token.check_message()) return iso_failed(std::move(*message));
  return {};
}

// Runs git inside dir and hands back whatever it produced, a failing exit code included; judging
// that is left to git_output. No timeout is set, so a git that hangs is ended only through the
// token.
IsoResult<ChildOutput> spawn_git(const std::string& dir, const std::vector<std::string>& args,
                                 const base::AbortToken& token) {
  ChildSpec spec;
  spec.abort = token;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Variables such as GIT_DIR inherited from the host would make git work on another repository
  // than the one found from dir.
  spec.scrub_git_env = true;
  auto r = run_child(spec);
  if (!r) {
    // Only a failed lookup of the program counts as unavailable. A missing dir does not end here,
    // because git receives it through -C and reports it with its own exit code.
    if (r.error().stage == ChildStage::Spawn && r.error().error == ENOENT)
      return iso_unavailable("`git` not on PATH; cannot capture diff for git-tracked tree");
    return iso_failed(fmt::format("spawn git: {}", r.error().text()));
  }
  // Reports the abort in the token's words instead of as a killed git. Should the token give no
  // message, the output goes on with its aborted flag set, and success() is still false for the
  // caller.
  if (r->aborted) {
    if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
  }
  return std::move(*r);
}

// Builds for example "git ls-files -z (exit 128): ..." followed by git's own error output. A
// signal number is not an exit code, so a killed git shows "?" instead.
IsoError git_exit_error(const std::vector<std::string>& args, const ChildOutput& out) {
  std::string code = out.signaled ? "?" : std::to_string(out.code);
  return IsoError::failed(fmt::format("git {} (exit {}): {}", space_joined_args(args), code, trim_unicode(out.err)));
}

// Treats every nonzero exit as an error. That suits git diff, which exits with 0 even when it
// finds differences unless it is asked to do otherwise.
IsoResult<std::string> git_output(const std::string& dir, const std::vector<std::string>& args,
                                  const base::AbortToken& token) {
  auto r = spawn_git(dir, args, token);
  if (!r) return base::err(std::move(r).error());
  if (!r->success()) return base::err(git_exit_error(args, *r));
  return std::move(r->out);
}

// C-style quoted name as git prints it ("a/x\tb"), without its quotes.
std::optional<std::string> unquote(std::string_view s, size_t& pos) {
  // On entry pos must be at the opening quote. It moves past the closing quote only on success;
  // without an opening or closing quote the result is empty and pos stays put.
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      default:
        // Other bytes come as three octal digits: \303 gives 3*64 + 0*8 + 3 = 195, the byte 0xC3.
        // An escaped quote or backslash takes the branch below and stands for itself.
        if (e >= '0' && e <= '7' && i + 2 < s.size()) {
          int v = (e - '0') * 64 + (s[i + 1] - '0') * 8 + (s[i + 2] - '0');
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          out.push_back(e);
        }
    }
  }
  return std::nullopt;
}

// The path of a "diff --git a/P b/P" header. Renames are off, so both sides
// name the same file; that also finds paths that contain a space.
std::optional<std::string> header_path(std::string_view rest) {
  // Git quotes a name that holds special bytes. The first name is decoded mainly to find where it
  // ends; the second, quoted or plain, gives the path once its b/ is removed.
  if (!rest.empty() && rest[0] == '"') {
    size_t pos = 0;
    auto a = unquote(rest, pos);
    if (a && pos < rest.size() && rest[pos] == ' ') {
      ++pos;
      std::optional<std::string> b;
      if (pos < rest.size() && rest[pos] == '"')
        b = unquote(rest, pos);
      else
        b = std::string(rest.substr(pos));
      if (b) return b->rfind("b/", 0) == 0 ? b->substr(2) : *b;
    }
  }
  // Without quotes the header is "a/P b/P", which is twice the length of P plus 5. For "a/my file
  // b/my file" that is 19 characters, so P has (19 - 5) / 2 = 7, and both halves must match before
  // it is accepted.
  if (rest.size() >= 5 && (rest.size() - 5) % 2 == 0 && rest.substr(0, 2) == "a/") {
    size_t len = (rest.size() - 5) / 2;
    std::string_view p = rest.substr(2, len);
    if (rest.substr(2 + len, 3) == " b/" && rest.substr(5 + len) == p) return std::string(p);
  }
  // Last resort when the halves differ: take what follows the first space. A header with no space
  // gives no path, and parse_git_diff then skips that record.
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view p = rest.substr(space + 1);
  if (p.substr(0, 2) == "b/") p.remove_prefix(2);
  return std::string(p);
}

// The mode a patch gives an entry: links 120000, files 100755 when their owner may run them.
uint32_t patch_mode(mode_t mode) {
  if (S_ISLNK(mode)) return 0120000;
  // Only the owner's execute bit counts, so going from 0644 to 0600 leaves the patch mode at
  // 100644 and is not a change on its own.
  return (mode & S_IXUSR) ? 0100755 : 0100644;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Reads git's output line by line, collecting each file's lines into one open record until the
// next header or the end closes it. Lines inside a hunk begin with a space, '+', '-' or a
// backslash, so file content cannot pass for a header or a mode line.
std::vector<IsoChange> parse_git_diff(const std::string& bytes) {
  std::vector<IsoChange> out;
  struct Open {
    std::string path;
    IsoChangeKind kind;
    bool binary;
    std::string text;
  };
  std::optional<Open> rec;
  // Set while the lines belong to a header whose path could not be read; they are dropped until
  // the next header.
  bool skipping = false;
  auto close = [&] {
    if (!rec) return;
    // A record that is not UTF-8 loses its own text only.
    std::optional<std::string> diff;
    // A binary file is still listed with its path and kind, just without patch text.
    if (!rec->binary && base::utf8::is_valid(rec->text)) diff = std::move(rec->text);
    out.push_back({std::move(rec->path), std::move(diff), rec->kind});
    rec.reset();
  };
  std::string_view all = bytes;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\n', i);
    // The newline stays part of the line, so the collected text is byte for byte what git printed.
    // A last line without one runs to the end of the input.
    size_t end = j == std::string_view::npos ? all.size() : j + 1;
    std::string_view line = all.substr(i, end - i);
    i = end;
    if (starts_with(line, "diff --git ")) {
      close();
      std::string_view rest = line.substr(11);
      while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      auto path = header_path(rest);
      skipping = !path;
      // A record counts as modified until a mode line below says otherwise, which also covers a
      // change of permissions alone.
      if (path) rec = Open{std::move(*path), IsoChangeKind::Modified, false, std::string(line)};
      continue;
    }
    if (!rec || skipping) continue;
    rec->text.append(line);
    if (starts_with(line, "new file mode "))
      rec->kind = IsoChangeKind::Added;
    else if (starts_with(line, "deleted file mode "))
      rec->kind = IsoChangeKind::Removed;
    else if (starts_with(line, "Binary files ") || starts_with(line, "GIT binary patch"))
      rec->binary = true;
  }
  close();
  return out;
}

// Needs two git calls: the diff against HEAD covers staged and unstaged edits to tracked files,
// and ls-files adds the untracked files that are not ignored. If either call fails, the whole
// capture fails.
IsoResult<std::vector<IsoChange>> capture_git_changes(const std::string& copy, const base::AbortToken& token) {
  std::vector<std::string> tracked_args = {"-c", "core.quotepath=off", "diff"};
  tracked_args.insert(tracked_args.end(), patch_flags().begin(), patch_flags().end());
  // With renames on, one record could carry two different names, which header_path does not
  // expect. The closing "--" makes git read HEAD as a revision and not as a file name.
  tracked_args.insert(tracked_args.end(), {"--no-renames", "HEAD", "--"});
  auto tracked = git_output(copy, tracked_args, token);
  if (!tracked) return base::err(std::move(tracked).error());
  // With -z the names come raw and separated by NUL bytes, so even a name with a newline or a
  // quote needs no decoding.
  auto untracked =
      git_output(copy, {"-c", "core.quotepath=off", "ls-files", "--others", "--exclude-standard", "-z"}, token);
  if (!untracked) return base::err(std::move(untracked).error());

  std::vector<IsoChange> changes = parse_git_diff(*tracked);
  std::vector<std::string> names;
  std::string_view list = *untracked;
  for (size_t i = 0; i < list.size();) {
    size_t j = list.find('\0', i);
    if (j == std::string_view::npos) j = list.size();
    if (j > i) names.emplace_back(list.substr(i, j - i));
    i = j + 1;
  }
  std::sort(names.begin(), names.end());
  // Untracked files are rendered here, in the one walk over the list, the same way as the
  // files of a plain tree: no process per file.
  for (std::string& name : names) {
    if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
    while (name.size() > 1 && name.back() == '/') name.pop_back();  // a nested repository
    // Names are relative to the copy, so this leaves out only the mark at its top, as walk_tree
    // does, and not a file of that name deeper down.
    if (name == kCopyMarkName) continue;
    struct stat st;
    std::optional<IsoChange> change;
    // Anything else, such as a nested repository's directory or a file that vanished since the
    // listing, is reported below as added without text.
    if (lstat(join_path(copy, name).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      // The times can stay 0 because render_change uses only the mode from this record.
      EntryMeta meta{static_cast<uint64_t>(st.st_size), 0, S_ISLNK(st.st_mode), patch_mode(st.st_mode), 0};
      auto rendered = render_change(copy, copy, name, nullptr, &meta, token);
      if (!rendered) return base::err(std::move(rendered).error());
      change = std::move(*rendered);
    }
    if (!change) change = IsoChange{name, std::nullopt, IsoChangeKind::Added};
    // The patch text carries a decoded form of the name, which for a name outside UTF-8 is not the
    // real one, so only the path is kept.
    if (!base::utf8::is_valid(name)) change->diff.reset();
    changes.push_back(std::move(*change));
  }
  sort_changes(changes);
  return changes;
}

// ---- tree walk ------------------------------------------------------------

namespace {

// Collects files and links below dir, depth first, keyed by their path relative to root.
// Directories are walked but not recorded, so adding or removing an empty one does not show up in
// the diff.
IsoStatus walk_tree(const std::string& root, const std::string& dir, TreeSnapshot& snap,
                    const base::AbortToken& token) {
  DIR* d = opendir(dir.c_str());
  if (!d) return iso_failed(fmt::format("read_dir {}: {}", base::utf8::decode_lossy(dir), base::os_error_text(errno)));
  // This descriptor belongs to the directory stream and is closed by closedir, so it must not be
  // closed separately.
  int dfd = dirfd(d);
  IsoStatus result;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) {
      if (errno) result = iso_failed(fmt::format("dir entry in {}: {}", base::utf8::decode_lossy(dir), base::os_error_text(errno)));
      // Errors leave the loop instead of returning at once, so that closedir below runs on every
      // path.
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (dir == root && name == kCopyMarkName) continue;  // the copy's own mark, not the user's
    if (result = check_abort(token); !result) break;
    std::string path = join_path(dir, std::string(name));
    struct stat st;
    // Links are not followed: a link to a directory is recorded as a link, which also keeps the
    // walk inside the tree and free of cycles.
    if (fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = iso_failed(fmt::format("metadata {}: {}", base::utf8::decode_lossy(path), base::os_error_text(errno)));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (result = walk_tree(root, path, snap, token); !result) break;
      continue;
    }
    // Pipes, sockets and devices have no content to compare; reading one could block.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // Cuts the root and its separator: with root "/w", the path "/w/a/b" is cut at 2 + 1 = 3 and
    // leaves "a/b". A root that already ends in a slash needs no extra step.
    std::string rel = path.substr(root.size() + (root.back() == '/' ? 0 : 1));
    snap[rel] = EntryMeta{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec,
                          S_ISLNK(st.st_mode), patch_mode(st.st_mode), st.st_mtim.tv_nsec};
  }
  closedir(d);
  return result;
}

// Content read into a buffer that is not zero-filled first: a large file is copied once, by read.
struct Bytes {
  // Size counts the bytes filled in, which may be fewer than were allocated. A view is valid only
  // as long as the buffer it points into lives.
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The content of a file, or a link's own target text: links are never followed.
int read_entry(const std::string& path, Bytes& out) {
  // Returns 0 or an errno value, and out is to be used only after 0.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return errno;
      // readlink cuts a long target silently and adds no terminator, so a completely full buffer
      // may mean a truncated target. It is doubled and read again until at least one byte stays
      // free.
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    out.data = std::make_unique_for_overwrite<char[]>(target.size() + 1);
    memcpy(out.data.get(), target.data(), target.size());
    out.size = target.size();
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  // The path may have been replaced since lstat. O_NOFOLLOW refuses a link, O_NONBLOCK keeps the
  // open from waiting on a pipe, and the fstat below checks what was really opened.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  // Sized from the file; one that grows meanwhile is read on.
  size_t cap = static_cast<size_t>(st.st_size) + 1;
  // The spare byte lets the end be seen without growing: a file of 100 bytes gets 101, the first
  // read fills 100 and the next returns 0.
  out.data = std::make_unique_for_overwrite<char[]>(cap);
  out.size = 0;
  for (;;) {
    if (out.size == cap) {
      auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
      memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
      cap *= 2;
    }
    ssize_t n = read(fd, out.data.get() + out.size, cap - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    out.size += static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

// Only the first 8192 bytes are searched for a NUL, so a large file is not scanned in full.
// read_side checks the whole content for UTF-8 as well.
bool looks_binary(std::string_view content) {
  return memchr(content.data(), '\0', std::min<size_t>(content.size(), 8192)) != nullptr;
}

}  // namespace

// Root itself may be a link to a directory, since stat follows it. A path that holds a NUL is
// treated like one that stat cannot find, because the C string would end early and name another
// place.
IsoResult<TreeSnapshot> snapshot_tree(const std::string& root, const base::AbortToken& token) {
  TreeSnapshot snap;
  struct stat st;
  if (root.find('\0') != std::string::npos || stat(root.c_str(), &st) != 0) return snap;
  // A missing tree is empty; anything else that is not a directory cannot be
  // compared (a file would make every source file look removed).
  if (!S_ISDIR(st.st_mode)) return iso_failed(fmt::format("cannot diff {}: not a directory", base::utf8::decode_lossy(root)));
  if (auto rc = walk_tree(root, root, snap, token); !rc) return base::err(std::move(rc).error());
  return snap;
}

// The counterpart of unquote. Bytes from 0x80 up stay as they are, which matches git with
// core.quotepath off, and the opening quote goes before the prefix: a tab between x and y gives
// "a/x\ty" inside the quotes.
std::string patch_name(std::string_view prefix, std::string_view path) {
  auto special = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; };
  if (std::none_of(path.begin(), path.end(), [&](char c) { return special(static_cast<unsigned char>(c)); }))
    return std::string(prefix) + std::string(path);
  std::string out = "\"";
  out += prefix;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (special(c)) {
          // Always three octal digits, so a digit that follows in the name is not taken into the
          // escape: byte 0x1f becomes \037.
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// One side of a change: its content (a link's target text) and whether a patch can carry it.
struct Side {
  Bytes content;
  uint32_t mode = 0100644;
  bool text = true;  // neither binary nor outside UTF-8
};

// The mode comes from the caller's record, not from the file as it is now. A file that has
// vanished since it was recorded ends the diff with an error.
IsoResult<Side> read_side(const std::string& root, const std::string& rel, uint32_t mode) {
  Side side;
  side.mode = mode;
  std::string path = join_path(root, rel);
  if (int rc = read_entry(path, side.content))
    return iso_failed(fmt::format("read {}: {}", base::utf8::decode_lossy(path), base::os_error_text(rc)));
  side.text = !looks_binary(side.content.view()) && base::utf8::is_valid(side.content.view());
  return side;
}

// The name on a "---" or "+++" line: a name with a space gets a closing tab, as git writes it.
std::string file_line_name(std::string_view prefix, std::string_view shown) {
  std::string name = patch_name(prefix, shown);
  // The tab marks where a name with spaces ends; a quoted name already has its closing quote for
  // that.
  if (name[0] != '"' && shown.find(' ') != std::string_view::npos) name += '\t';
  return name;
}

// The patch of one path, either side possibly absent (an added or removed file); the text
// is absent when a side's content cannot go into a text patch.
IsoResult<std::optional<std::string>> patch_text(const std::string& rel, const Side* old_side, const Side* new_side,
                                                 const base::AbortToken& token) {
  // At least one side must be given, as the branches below read the mode of whichever is present.
  std::string shown = base::utf8::decode_lossy(rel);
  std::string text = "diff --git " + patch_name("a/", shown) + " " + patch_name("b/", shown) + "\n";
  if (!old_side) {
    text += fmt::format("new file mode {:o}\n", new_side->mode);
  } else if (!new_side) {
    text += fmt::format("deleted file mode {:o}\n", old_side->mode);
  } else if (old_side->mode != new_side->mode) {
    text += fmt::format("old mode {:o}\nnew mode {:o}\n", old_side->mode, new_side->mode);
  }
  bool same = old_side && new_side && old_side->content.view() == new_side->content.view();
  // Equal content leaves just the header and the mode lines. This comes before the text check, so
  // a binary file whose permissions alone changed still gets a patch.
  if (same) return std::optional<std::string>(std::move(text));
  if ((old_side && !old_side->text) || (new_side && !new_side->text)) return std::optional<std::string>();
  std::string_view old_text = old_side ? old_side->content.view() : std::string_view();
  std::string_view new_text = new_side ? new_side->content.view() : std::string_view();
  // Counts an unterminated last line too: "a\nb" and "a\nb\n" both have 2 lines, and empty content
  // has 0.
  const auto lines = [](std::string_view t) {
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) + (t.empty() || t.back() == '\n' ? 0 : 1);
  };
  // The limit applies to both sides together. Beyond it the change is still reported, only without
  // text.
  if (lines(old_text) + lines(new_text) > kMaxDiffLines) return std::optional<std::string>();
  std::string old_label = old_side ? file_line_name("a/", shown) : "/dev/null";
  std::string new_label = new_side ? file_line_name("b/", shown) : "/dev/null";
  text += unified_diff(old_text, new_text, old_label, new_label, 3, token);
  // Checked after the diff, so that text finished once the token had fired is not passed on as a
  // result.
  if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
  // render_change may append a second patch to this one, and its header has to start on a line of
  // its own.
  if (text.back() != '\n') text.push_back('\n');
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Reads the old side under lower and the new side under merged, and only for the sides whose
// record is given. One-sided callers can therefore pass the same directory twice.
IsoResult<std::optional<IsoChange>> render_change(const std::string& lower, const std::string& merged,
                                                  const std::string& rel, const EntryMeta* before,
                                                  const EntryMeta* after, const base::AbortToken& token) {
  std::optional<Side> old_side, new_side;
  if (before) {
    auto side = read_side(lower, rel, before->mode);
    if (!side) return base::err(std::move(side).error());
    old_side = std::move(*side);
  }
  if (after) {
    auto side = read_side(merged, rel, after->mode);
    if (!side) return base::err(std::move(side).error());
    new_side = std::move(*side);
  }
  IsoChangeKind kind = !before ? IsoChangeKind::Added : !after ? IsoChangeKind::Removed : IsoChangeKind::Modified;
  // An empty result means no change, for example for a file that was only touched and has a new
  // time but the same bytes.
  if (old_side && new_side && old_side->mode == new_side->mode && old_side->content.view() == new_side->content.view())
    return std::optional<IsoChange>();
  std::optional<std::string> text;
  bool link_before = old_side && old_side->mode == 0120000, link_after = new_side && new_side->mode == 0120000;
  if (old_side && new_side && link_before != link_after) {
    // A file that became a link or the other way round: git records the removal of the one
    // and the addition of the other.
    auto gone = patch_text(rel, &*old_side, nullptr, token);
    if (!gone) return base::err(std::move(gone).error());
    auto added = patch_text(rel, nullptr, &*new_side, token);
    if (!added) return base::err(std::move(added).error());
    // Both halves or nothing: with the addition missing, the text would describe a plain removal.
    // The kind stays Modified, although the text holds two records.
    if (*gone && *added) text = **gone + **added;
  } else {
    auto one = patch_text(rel, old_side ? &*old_side : nullptr, new_side ? &*new_side : nullptr, token);
    if (!one) return base::err(std::move(one).error());
    text = std::move(*one);
  }
  return std::optional<IsoChange>(IsoChange{rel, std::move(text), kind});
}

// Renders a single path whose kind the caller already knows. For a removed file root must be the
// tree that still has it; for a modified one peer_root gives the old side.
IsoResult<IsoChange> render_file_patch(const std::string& root, const std::string& rel, IsoChangeKind kind,
                                       const std::string* peer_root, const base::AbortToken& token) {
  auto meta_of = [&](const std::string& base_dir) -> std::optional<EntryMeta> {
    struct stat st;
    if (lstat(join_path(base_dir, rel).c_str(), &st) != 0) return std::nullopt;
    return EntryMeta{static_cast<uint64_t>(st.st_size), 0, S_ISLNK(st.st_mode), patch_mode(st.st_mode), 0};
  };
  std::optional<EntryMeta> here = meta_of(root);
  // A path that cannot be examined gets default values, so the error comes from reading it in
  // render_change.
  if (!here) here = EntryMeta{};
  std::optional<IsoResult<std::optional<IsoChange>>> change;
  if (kind == IsoChangeKind::Added) {
    change.emplace(render_change(root, root, rel, nullptr, &*here, token));
  } else if (kind == IsoChangeKind::Removed) {
    change.emplace(render_change(root, root, rel, &*here, nullptr, token));
  } else {
    const std::string& peer = peer_root ? *peer_root : root;
    std::optional<EntryMeta> there = meta_of(peer);
    if (!there) there = EntryMeta{};
    change.emplace(render_change(peer, root, rel, &*there, &*here, token));
  }
  if (!*change) return base::err(std::move(*change).error());
  // Reached only for a modified path whose sides are equal, as happens when no peer_root is given
  // and root is compared with itself. The caller's kind is kept, without text.
  if (!change->value()) return IsoChange{rel, std::nullopt, kind};
  return std::move(*change->value());
}

// Snapshots both trees before comparing, then goes through the copy for added and modified paths
// and through the source for removed ones. A missing source counts as an empty tree, which makes
// every file in the copy an addition.
IsoResult<std::vector<IsoChange>> walk_diff(const std::string& lower, const std::string& merged,
                                            const base::AbortToken& token) {
  auto before = snapshot_tree(lower, token);
  if (!before) return base::err(std::move(before).error());
  auto after = snapshot_tree(merged, token);
  if (!after) return base::err(std::move(after).error());
  std::vector<IsoChange> changes;
  auto add = [&](const std::string& rel, const EntryMeta* old_meta, const EntryMeta* new_meta) -> IsoStatus {
    if (auto rc = check_abort(token); !rc) return rc;
    auto change = render_change(lower, merged, rel, old_meta, new_meta, token);
    if (!change) return base::err(std::move(change).error());
    if (*change) changes.push_back(std::move(**change));
    return {};
  };
  for (const auto& [rel, meta] : *after) {
    auto it = before->find(rel);
    if (it == before->end()) {
      if (auto rc = add(rel, nullptr, &meta); !rc) return base::err(std::move(rc).error());
      continue;
    }
    const EntryMeta& old_meta = it->second;
    // Files of the same size, time and mode are taken as unchanged without reading either
    // side; links are always read, their target text costs one call.
    if (!meta.symlink && old_meta.size == meta.size && old_meta.mtime_seconds == meta.mtime_seconds &&
        old_meta.mtime_nanoseconds == meta.mtime_nanoseconds && old_meta.mode == meta.mode)
      continue;
    if (auto rc = add(rel, &old_meta, &meta); !rc) return base::err(std::move(rc).error());
  }
  for (const auto& [rel, meta] : *before) {
    if (after->count(rel)) continue;
    if (auto rc = add(rel, &meta, nullptr); !rc) return base::err(std::move(rc).error());
  }
  // The removed paths were appended after all others, so the list needs sorting once more.
  sort_changes(changes);
  return changes;
}

IsoResult<std::vector<IsoChange>> diff_workspace(const std::string& lower, const std::string& merged,
                                                 const base::AbortToken& token) {
  if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
  // The check uses lstat, so a .git file, as linked worktrees have, selects the git road just like
  // a directory. On that road lower is not used: the copy's HEAD commit takes the place of the
  // source.
  if (!nul_position(merged) && entry_exists(merged, ".git")) return capture_git_changes(merged, token);
  return walk_diff(lower, merged, token);
}

}  // namespace vorn::iso
