/*
 * Turns ignore files into pattern lists and decides whether a path is ignored, re-included or
 * untouched by them. A file's text is split into lines, each line parsed into a pattern with a
 * precomputed shape, and matching walks the patterns from last to first. For a repository, the git
 * directory is located first, then the common directory that holds its exclude file and config,
 * and that config helps choose the user's global excludes file. Matching over a chain of directory
 * layers consults these sources in a fixed precedence and stops at the first one with a verdict,
 * be it ignore or keep. A source that can't be read or yields no patterns is a null pointer and is
 * skipped.
 */
#include "vorn-search/ignore_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>

#include "vorn-search/wildmatch.hpp"

namespace vorn::search {
namespace {

// Appends to `out` until end of file. On a read error, the bytes already appended stay there, so
// callers must not use `out` after a false result.
bool read_all(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool read_file_at(int dirfd, const char* name, std::string& out) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  // The type is checked on the open descriptor, so the check and the read concern the same file
  // even if the name is replaced meanwhile. The && chain keeps anything but a regular file from
  // being read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, out);
  ::close(fd);
  return ok;
}

bool read_file(const std::string& path, std::string& out) { return read_file_at(AT_FDCWD, path.c_str(), out); }

// IgnoreFile::match cuts `base_.size()` characters off a path, so the base must include its slash
// for the remainder to start with a name.
std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values other than EOF, which bytes above
  // 127 become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string expand_home(std::string value) {
  if (value.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    // substr(1) keeps the slash, so "~/x" with HOME=/home/u gives "/home/u/x". Without HOME the
    // value stays as written.
    if (home) return std::string(home) + value.substr(1);
  }
  return value;
}

// Finds core.excludesFile in one git config file; later settings win.
void config_excludes_file(const std::string& path, std::optional<std::string>& found) {
  std::string text;
  // An unreadable config leaves `found` as an earlier file set it.
  if (!read_file(path, text)) return;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = trim(std::string_view(text).substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Section names compare without case. A section with a subsection, such as [core "x"], keeps
      // the quoted part and so doesn't equal "core".
      section = lower(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    if (section != "core") continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An empty value still sets `found`, which keeps global_excludes_path from falling back to the
    // default file.
    found = expand_home(value);
  }
}

std::string global_excludes_path(const std::string& common_dir) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string xdg_dir = xdg && *xdg ? std::string(xdg) : (home ? std::string(home) + "/.config" : std::string());
  std::optional<std::string> found;
  // The call order is the precedence, since each file overwrites `found`: the XDG config, then
  // ~/.gitconfig, then the repository's own config.
  if (!xdg_dir.empty()) config_excludes_file(xdg_dir + "/git/config", found);
  if (home) config_excludes_file(std::string(home) + "/.gitconfig", found);
  if (!common_dir.empty()) config_excludes_file(common_dir + "/config", found);
  if (found) return *found;
  if (!xdg_dir.empty()) return xdg_dir + "/git/ignore";
  return {};
}

}  // namespace

uint32_t ignore_tail(std::string_view text) {
  uint32_t v = 0;
  size_t k = std::min<size_t>(4, text.size());
  // Filling from the top byte down keeps short texts comparable under a mask: "a.cpp" gives
  // 0x7070632e and "ab" gives 0x62610000.
  for (size_t i = 0; i < k; ++i) v |= uint32_t{static_cast<unsigned char>(text[text.size() - 1 - i])} << (24 - 8 * i);
  return v;
}

// Returns nothing for blank lines, comments and lines that strip down to nothing, such as "/" or
// "!". The steps depend on their order: "!" goes first, then the trailing slash, then the
// anchoring test, then the leading slash.
std::optional<IgnorePattern> parse_ignore_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return std::nullopt;
  // Trailing blanks go unless escaped.
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t bs = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
    if (bs % 2 == 1) break;
    --end;
  }
  line = line.substr(0, end);
  IgnorePattern p;
  if (!line.empty() && line[0] == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    line.remove_suffix(1);
  }
  // Tested after the trailing slash is gone and before the leading one goes, so "build/" matches
  // at any depth while "/build" is anchored with the glob "build".
  if (line.find('/') != std::string_view::npos) p.anchored = true;
  if (!line.empty() && line[0] == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  p.glob.assign(line);
  if (wild_is_literal(p.glob, kWildEscapes)) {
    p.shape = IgnorePattern::Shape::Literal;
    p.fixed = p.glob;
  } else if (!p.anchored && p.glob.size() > 1 && p.glob[0] == '*' &&
             wild_is_literal(std::string_view(p.glob).substr(1), kWildEscapes)) {
    p.shape = IgnorePattern::Shape::Suffix;
    p.fixed = p.glob.substr(1);
  } else {
    p.wild = WildPattern(p.glob, kWildEscapes);
  }
  if (p.shape != IgnorePattern::Shape::Wild) {
    size_t k = std::min<size_t>(4, p.fixed.size());
    p.tail = ignore_tail(p.fixed);
    // Keeps the top k bytes: two fixed bytes give 0xFFFF0000. Zero is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    p.tail_mask = k == 0 ? 0 : ~uint32_t{0} << (32 - 8 * k);
  }
  return p;
}

IgnoreFile::IgnoreFile(std::string base, std::string_view text) : base_(with_slash(std::move(base))) {
  size_t pos = 0;
  // With <=, an empty text or one ending in a newline yields a last empty line, which the parser
  // drops. `pos` then passes the size and ends the loop.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    if (auto p = parse_ignore_line(text.substr(pos, eol - pos))) patterns_.push_back(std::move(*p));
    pos = eol + 1;
  }
}

std::shared_ptr<const IgnoreFile> IgnoreFile::load(const std::string& base, const std::string& file) {
  std::string text;
  if (file.empty() || !read_file(file, text)) return nullptr;
  auto f = std::make_shared<IgnoreFile>(base, text);
  // A file without patterns becomes null as well, so callers need only test the pointer.
  return f->empty() ? nullptr : f;
}

std::shared_ptr<const IgnoreFile> IgnoreFile::load_at(int dirfd, const std::string& base, const char* name) {
  std::string text;
  if (!read_file_at(dirfd, name, text)) return nullptr;
  auto f = std::make_shared<IgnoreFile>(base, text);
  return f->empty() ? nullptr : f;
}

IgnoreVerdict IgnoreFile::match(std::string_view path, std::string_view name, bool is_dir) const {
  // With base "/r/" the path "/r/src/a.c" becomes "src/a.c". Only lengths are compared here, so
  // the caller must pass a path that lies below the base.
  std::string_view rel = path.size() >= base_.size() ? path.substr(base_.size()) : path;
  const uint32_t name_tail = ignore_tail(name), rel_tail = ignore_tail(rel);
  // Later lines override earlier ones, so the first hit from the end decides: after "*.log" and
  // "!keep.log", the name "keep.log" gives Keep.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const IgnorePattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    std::string_view subject = p.anchored ? rel : name;
    bool hit;
    switch (p.shape) {
      case IgnorePattern::Shape::Literal:
        // The size test comes first, as it also bounds the memcmp. The masked tail is a cheap
        // rejection and can't prove a match for texts longer than four bytes.
        hit = subject.size() == p.fixed.size() && ((p.anchored ? rel_tail : name_tail) & p.tail_mask) == p.tail &&
              std::memcmp(subject.data(), p.fixed.data(), subject.size()) == 0;
        break;
      case IgnorePattern::Shape::Suffix:
        hit = subject.size() >= p.fixed.size() && ((p.anchored ? rel_tail : name_tail) & p.tail_mask) == p.tail &&
              std::memcmp(subject.data() + subject.size() - p.fixed.size(), p.fixed.data(), p.fixed.size()) == 0;
        break;
      default:
        hit = p.wild.matches(subject);
    }
    if (hit) return p.negated ? IgnoreVerdict::Keep : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

std::shared_ptr<const RepoRules> load_repo_rules(const std::string& dir) {
  std::string dotgit = dir + "/.git";
  struct stat st;
  if (::lstat(dotgit.c_str(), &st) != 0) return nullptr;
  std::string git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dotgit;
  } else if (S_ISREG(st.st_mode)) {
    // A ".git" file points at the real git directory (linked work trees, submodules).
    std::string text;
    if (!read_file(dotgit, text)) return nullptr;
    std::string line = trim(text.substr(0, text.find('\n')));
    if (line.rfind("gitdir:", 0) != 0) return nullptr;
    git_dir = trim(line.substr(7));
    if (git_dir.empty()) return nullptr;
    // A relative gitdir is resolved against the directory holding the ".git" file, not the
    // process's working directory.
    if (git_dir[0] != '/') git_dir = dir + "/" + git_dir;
  } else {
    return nullptr;
  }
  // A linked work tree keeps info/exclude and the config in the common directory.
  std::string common = git_dir;
  std::string commondir;
  if (read_file(git_dir + "/commondir", commondir)) {
    commondir = trim(commondir);
    // A relative commondir starts from the git directory: "../.." in /r/.git/worktrees/w leads
    // back to /r/.git. Without that file, `common` stays the git directory itself.
    if (!commondir.empty()) common = commondir[0] == '/' ? commondir : git_dir + "/" + commondir;
  }
  auto rules = std::make_shared<RepoRules>();
  rules->top = with_slash(dir);
  // Both files take the work tree's top as base, so their anchored patterns count from there and
  // not from where the files are stored.
  rules->exclude = IgnoreFile::load(rules->top, common + "/info/exclude");
  rules->global_excludes = IgnoreFile::load(rules->top, global_excludes_path(common));
  return rules;
}

IgnoreVerdict match_ignore_layers(const IgnoreLayer* layer, std::string_view path, std::string_view name,
                                  bool is_dir, bool require_git) {
  // This pass runs through the whole parent chain, past repository tops, before any git source is
  // asked. A Keep from a shallow ".ignore" therefore beats an Ignore from a deeper ".gitignore".
  for (const IgnoreLayer* l = layer; l; l = l->parent.get()) {
    if (l->dot_ignore) {
      IgnoreVerdict v = l->dot_ignore->match(path, name, is_dir);
      if (v != IgnoreVerdict::None) return v;
    }
  }
  if (!layer) return IgnoreVerdict::None;
  // The innermost layer alone decides which repository applies.
  const RepoRules* repo = layer->repo.get();
  if (!repo && require_git) return IgnoreVerdict::None;
  for (const IgnoreLayer* l = layer; l; l = l->parent.get()) {
    if (l->git_ignore) {
      IgnoreVerdict v = l->git_ignore->match(path, name, is_dir);
      if (v != IgnoreVerdict::None) return v;
    }
    // Checked after the layer's own file, so the top directory's ".gitignore" still counts and
    // those above it don't.
    if (l->repo_top) break;
  }
  if (repo) {
    if (repo->exclude) {
      IgnoreVerdict v = repo->exclude->match(path, name, is_dir);
      if (v != IgnoreVerdict::None) return v;
    }
    if (repo->global_excludes) {
      IgnoreVerdict v = repo->global_excludes->match(path, name, is_dir);
      if (v != IgnoreVerdict::None) return v;
    }
  }
  return IgnoreVerdict::None;
}

}  // namespace vorn::search
