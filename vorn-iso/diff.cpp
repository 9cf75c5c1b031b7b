#include "vorn-iso/diff.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "vorn-iso/child.hpp"
#include "vorn-iso/fs.hpp"
#include "vorn-iso/line_diff.hpp"
#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/text.hpp"

namespace vorn::iso {

bool change_path_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A separator sorts before every byte, which orders whole components.
    unsigned char ca = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char cb = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

void sort_changes(std::vector<IsoChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const IsoChange& x, const IsoChange& y) { return change_path_less(x.path, y.path); });
}

namespace {

// ---- git road -------------------------------------------------------------

// Flags that keep user settings and file names from changing what git runs or prints.
const std::vector<std::string>& patch_flags() {
  static const std::vector<std::string> flags = {"--no-color", "--no-ext-diff", "--no-textconv",
                                                 "--src-prefix=a/", "--dst-prefix=b/"};
  return flags;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

// The token's text once it fired.
IsoStatus check_abort(const base::AbortToken& token) {
  if (auto message = token.check_message()) return iso_failed(std::move(*message));
  return {};
}

IsoResult<ChildOutput> spawn_git(const std::string& dir, const std::vector<std::string>& args,
                                 const base::AbortToken& token) {
  ChildSpec spec;
  spec.abort = token;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.scrub_git_env = true;
  auto r = run_child(spec);
  if (!r) {
    if (r.error().stage == ChildStage::Spawn && r.error().error == ENOENT)
      return iso_unavailable("`git` not on PATH; cannot capture diff for git-tracked tree");
    return iso_failed(fmt::format("spawn git: {}", r.error().text()));
  }
  if (r->aborted) {
    if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
  }
  return std::move(*r);
}

IsoError git_exit_error(const std::vector<std::string>& args, const ChildOutput& out) {
  std::string code = out.signaled ? "?" : std::to_string(out.code);
  return IsoError::failed(fmt::format("git {} (exit {}): {}", joined(args), code, trim_unicode(out.err)));
}

IsoResult<std::string> git_output(const std::string& dir, const std::vector<std::string>& args,
                                  const base::AbortToken& token) {
  auto r = spawn_git(dir, args, token);
  if (!r) return base::err(std::move(r).error());
  if (!r->success()) return base::err(git_exit_error(args, *r));
  return std::move(r->out);
}

// C-style quoted name as git prints it ("a/x\tb"), without its quotes.
std::optional<std::string> unquote(std::string_view s, size_t& pos) {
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
  if (rest.size() >= 5 && (rest.size() - 5) % 2 == 0 && rest.substr(0, 2) == "a/") {
    size_t len = (rest.size() - 5) / 2;
    std::string_view p = rest.substr(2, len);
    if (rest.substr(2 + len, 3) == " b/" && rest.substr(5 + len) == p) return std::string(p);
  }
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view p = rest.substr(space + 1);
  if (p.substr(0, 2) == "b/") p.remove_prefix(2);
  return std::string(p);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<IsoChange> parse_git_diff(const std::string& bytes) {
  std::vector<IsoChange> out;
  struct Open {
    std::string path;
    IsoChangeKind kind;
    bool binary;
    std::string text;
  };
  std::optional<Open> rec;
  bool skipping = false;
  auto close = [&] {
    if (!rec) return;
    // A record that is not UTF-8 loses its own text only.
    std::optional<std::string> diff;
    if (!rec->binary && base::utf8::is_valid(rec->text)) diff = std::move(rec->text);
    out.push_back({std::move(rec->path), std::move(diff), rec->kind});
    rec.reset();
  };
  std::string_view all = bytes;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\n', i);
    size_t end = j == std::string_view::npos ? all.size() : j + 1;
    std::string_view line = all.substr(i, end - i);
    i = end;
    if (starts_with(line, "diff --git ")) {
      close();
      std::string_view rest = line.substr(11);
      while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      auto path = header_path(rest);
      skipping = !path;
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

IsoResult<std::vector<IsoChange>> capture_git_changes(const std::string& copy, const base::AbortToken& token) {
  std::vector<std::string> tracked_args = {"-c", "core.quotepath=off", "diff"};
  tracked_args.insert(tracked_args.end(), patch_flags().begin(), patch_flags().end());
  tracked_args.insert(tracked_args.end(), {"--no-renames", "HEAD", "--"});
  auto tracked = git_output(copy, tracked_args, token);
  if (!tracked) return base::err(std::move(tracked).error());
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
  for (const std::string& name : names) {
    std::vector<std::string> args = {"-c", "core.quotepath=off", "diff"};
    args.insert(args.end(), patch_flags().begin(), patch_flags().end());
    args.insert(args.end(), {"--no-index", "--", "/dev/null", name});
    auto r = spawn_git(copy, args, token);
    if (!r) return base::err(std::move(r).error());
    if (r->signaled || (r->code != 0 && r->code != 1)) {
      std::vector<std::string> shown = args;
      shown.back() = base::utf8::decode_lossy(name);
      return base::err(git_exit_error(shown, *r));
    }
    // The record is named by the file itself, whatever bytes its name holds.
    auto records = parse_git_diff(r->out);
    IsoChange change{name, std::nullopt, IsoChangeKind::Added};
    if (!records.empty()) change.diff = std::move(records.front().diff);
    if (!base::utf8::is_valid(name)) change.diff.reset();
    changes.push_back(std::move(change));
  }
  sort_changes(changes);
  return changes;
}

// ---- tree walk ------------------------------------------------------------

namespace {

IsoStatus walk_tree(const std::string& root, const std::string& dir, TreeSnapshot& snap,
                    const base::AbortToken& token) {
  DIR* d = opendir(dir.c_str());
  if (!d) return iso_failed(fmt::format("read_dir {}: {}", base::utf8::decode_lossy(dir), base::os_error_text(errno)));
  int dfd = dirfd(d);
  IsoStatus result;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) {
      if (errno) result = iso_failed(fmt::format("dir entry in {}: {}", base::utf8::decode_lossy(dir), base::os_error_text(errno)));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (result = check_abort(token); !result) break;
    std::string path = join_path(dir, std::string(name));
    struct stat st;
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
    std::string rel = path.substr(root.size() + (root.back() == '/' ? 0 : 1));
    snap[rel] = EntryMeta{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec,
                          S_ISLNK(st.st_mode)};
  }
  closedir(d);
  return result;
}

// The content of a file, or a link's own target text: links are never followed.
int read_entry(const std::string& path, std::string& out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    out = std::move(target);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

bool looks_binary(const std::string& content) {
  return memchr(content.data(), '\0', std::min<size_t>(content.size(), 8192)) != nullptr;
}

}  // namespace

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

IsoResult<IsoChange> render_file_patch(const std::string& root, const std::string& rel, IsoChangeKind kind,
                                       const std::string* peer_root, const base::AbortToken& token) {
  std::string path = join_path(root, rel);
  std::string content;
  if (int rc = read_entry(path, content))
    return iso_failed(fmt::format("read {}: {}", base::utf8::decode_lossy(path), base::os_error_text(rc)));
  if (looks_binary(content)) return IsoChange{rel, std::nullopt, kind};
  std::string old_text, new_text;
  if (kind == IsoChangeKind::Added) {
    new_text = std::move(content);
  } else if (kind == IsoChangeKind::Removed) {
    old_text = std::move(content);
  } else {
    std::string peer_path = join_path(peer_root ? *peer_root : root, rel);
    if (int rc = read_entry(peer_path, old_text))
      return iso_failed(fmt::format("read {}: {}", base::utf8::decode_lossy(peer_path), base::os_error_text(rc)));
    if (looks_binary(old_text)) return IsoChange{rel, std::nullopt, kind};
    new_text = std::move(content);
  }
  if (!base::utf8::is_valid(old_text) || !base::utf8::is_valid(new_text)) return IsoChange{rel, std::nullopt, kind};

  std::string shown = base::utf8::decode_lossy(rel);
  std::string text = fmt::format("diff --git a/{} b/{}\n", shown, shown);
  std::string old_label = "a/" + shown, new_label = "b/" + shown;
  if (kind == IsoChangeKind::Added) {
    text += "new file mode 100644\n";
    old_label = "/dev/null";
  } else if (kind == IsoChangeKind::Removed) {
    text += "deleted file mode 100644\n";
    new_label = "/dev/null";
  }
  text += unified_diff(old_text, new_text, old_label, new_label, 3, token);
  if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
  if (text.back() != '\n') text.push_back('\n');
  return IsoChange{rel, std::move(text), kind};
}

IsoResult<std::vector<IsoChange>> walk_diff(const std::string& lower, const std::string& merged,
                                            const base::AbortToken& token) {
  auto before = snapshot_tree(lower, token);
  if (!before) return base::err(std::move(before).error());
  auto after = snapshot_tree(merged, token);
  if (!after) return base::err(std::move(after).error());
  std::vector<IsoChange> changes;
  for (const auto& [rel, meta] : *after) {
    if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
    auto it = before->find(rel);
    std::optional<IsoResult<IsoChange>> change;
    if (it != before->end()) {
      if (it->second.size == meta.size && it->second.mtime_seconds == meta.mtime_seconds) continue;
      change.emplace(render_file_patch(merged, rel, IsoChangeKind::Modified, &lower, token));
    } else {
      change.emplace(render_file_patch(merged, rel, IsoChangeKind::Added, nullptr, token));
    }
    if (!*change) return base::err(std::move(*change).error());
    changes.push_back(std::move(change->value()));
  }
  for (const auto& [rel, meta] : *before) {
    if (after->count(rel)) continue;
    if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
    auto change = render_file_patch(lower, rel, IsoChangeKind::Removed, nullptr, token);
    if (!change) return base::err(std::move(change).error());
    changes.push_back(std::move(change.value()));
  }
  sort_changes(changes);
  return changes;
}

IsoResult<std::vector<IsoChange>> diff_workspace(const std::string& lower, const std::string& merged,
                                                 const base::AbortToken& token) {
  if (auto rc = check_abort(token); !rc) return base::err(std::move(rc).error());
  if (!nul_position(merged) && entry_exists(merged, ".git")) return capture_git_changes(merged, token);
  return walk_diff(lower, merged, token);
}

}  // namespace vorn::iso
