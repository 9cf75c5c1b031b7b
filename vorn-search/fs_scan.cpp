/*
 * Walks a directory tree in parallel and returns its entries as one list in path order.
 * scan_workspace sets up the walker and gives it a factory of ScanVisitor objects, which all write
 * into one shared tree; the list is taken from that tree once the walk is over. The abort token is
 * tested before the walk, after it and after the list is taken. The remaining functions are
 * helpers for settings, paths and file metadata.
 */
#include "vorn-search/fs_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/errno_text.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "vorn-search/tree_order.hpp"

namespace vorn::search {
namespace {

// Caps a configured count too: ZO_GREP_WORKERS=200 gives 64 threads.
constexpr size_t kMaxWalkerThreads = 64;

struct PathOfScanEntry {
  std::string_view operator()(const ScanEntry& e) const { return e.rel_path; }
};
using ScanTree = TreeOrder<ScanEntry, PathOfScanEntry>;

struct ScanShared {
  ScanTree tree;
};

// Turns walker entries into ScanEntry values. It keeps references to the shared tree and the
// token, so both must outlive it.
class ScanVisitor : public WalkVisitor {
 public:
  ScanVisitor(ScanShared& shared, const base::AbortToken& token, bool collect_metadata)
      : token_(token), collect_metadata_(collect_metadata), writer_(shared.tree) {}
  // A scan stopped by its token answers nothing: its last directory is left unsorted.
  ~ScanVisitor() override {
    // The destructor body runs before writer_ is destroyed, so the writer learns of the abort in
    // time.
    if (token_.fired() != base::AbortReason::None) writer_.abandon();
  }

  WalkAction visit(const WalkEntry& e) override {
    // An unreadable entry is left out and the walk goes on, so one bad directory does not fail the
    // scan.
    if (e.error()) return WalkAction::Continue;
    std::string_view rel = e.rel_path();
    // An empty relative path is the root itself, which is not part of the list.
    if (rel.empty()) return WalkAction::Continue;
    ScanEntry out;
    if (!collect_metadata_) {
      if (e.kind() == EntryKind::Other) return WalkAction::Continue;
      out.kind = static_cast<uint8_t>(e.kind());
    } else {
      const struct statx* st = e.metadata();
      // Metadata already read by the walker saves a system call. An entry that vanished before the
      // fallback lstat is skipped below.
      std::optional<EntryStat> meta = st ? entry_stat_of(*st) : lstat_entry(std::string(e.path()));
      if (!meta) return WalkAction::Continue;
      out.kind = meta->kind;
      if (meta->size) out.size = static_cast<double>(*meta->size);
      out.mtime_ms = meta->mtime_ms;
    }
    out.rel_path = lossy_utf8(rel);
    // Raw bytes are kept only when decoding changed them, for instance for a name holding the byte
    // 0xFF; disk_path then returns them, so the file can still be opened.
    if (out.rel_path != rel) out.raw_rel_path = rel;
    writer_.add(e, std::move(out), e.kind() == EntryKind::Dir);
    return WalkAction::Continue;
  }

 private:
  const base::AbortToken& token_;
  bool collect_metadata_;
  ScanTree::Writer writer_;
};

}  // namespace

std::string lossy_utf8(std::string_view s) { return base::utf8::decode_lossy(s); }

uint64_t env_u64_setting(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  std::string_view v(raw);
  if (base::utf8::validate(v)) return fallback;
  // One sign at most is removed: "+16" gives 16, while "++16", "-1" and " 8" give the fallback.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. With n at 1844674407370955161 a last
    // digit of 5 just fits and a 6 gives the fallback.
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

size_t walker_thread_count() {
  static std::once_flag once;
  static size_t count = 4;
  std::call_once(once, [] {
    uint64_t n = env_u64_setting("ZO_GREP_WORKERS", 4);
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; a machine
    // with 32 threads gets 8.
    if (n == 0) n = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, 8);
    count = static_cast<size_t>(std::min<uint64_t>(n, kMaxWalkerThreads));
  });
  return count;
}

WalkOptions build_scan_walker(const std::string& root, bool include_hidden, bool use_gitignore,
                              bool skip_node_modules, bool follow_links) {
  WalkOptions o;
  o.root = root;
  o.include_hidden = include_hidden;
  o.read_ignore_files = use_gitignore;
  o.require_git = true;
  o.follow_links = follow_links;
  // The filter ignores the entry kind, so a plain file named ".git", as in a linked worktree, is
  // left out too. The switch is captured by value because the options live on after this call.
  o.filter = [skip_node_modules](std::string_view name, EntryKind) {
    if (name == ".git") return false;
    if (skip_node_modules && name == "node_modules") return false;
    return true;
  };
  return o;
}

// Whole strings are compared, so "a.b" comes before "a/b": "." is 46 and "/" is 47.
void sort_scan_entries(ScanList& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ScanEntry& a, const ScanEntry& b) { return a.rel_path < b.rel_path; });
}

base::Result<ScanList> scan_workspace(const std::string& root, const ScanFlags& flags, const base::AbortToken& token) {
  WalkOptions options = build_scan_walker(root, flags.include_hidden, flags.use_gitignore, flags.skip_node_modules,
                                          flags.follow_links);
  options.threads = walker_thread_count();
  if (flags.collect_metadata) options.metadata_depth = UINT64_MAX;
  ScanShared shared;
  options.root_tag = shared.tree.root_tag();
  if (auto message = token.check_message()) return base::fail(*message);
  options.token = &token;
  base::Status walked = walk_parallel(options, [&] {
    return std::make_unique<ScanVisitor>(shared, token, flags.collect_metadata);
  });
  if (!walked.ok()) return base::fail(walked.error().message);
  // A walk stopped by the token may leave the tree incomplete, so nothing is taken from it then.
  if (auto message = token.check_message()) return base::fail(*message);
  // Each walker thread sorted the directories it read: the tree comes out in
  // order. An abort meanwhile ends the call.
  ScanList entries = shared.tree.take(SIZE_MAX, [&] { return token.fired() != base::AbortReason::None; });
  // take can be cut short by its callback; this keeps a partial list from being returned as a full
  // one.
  if (auto message = token.check_message()) return base::fail(*message);
  return entries;
}

base::Result<std::string> resolve_search_dir(std::string_view path) {
  auto resolved = base::absolute_in_process_dir(path);
  if (!resolved) return base::fail("Failed to resolve cwd: " + base::os_error_text(resolved.error()));
  std::string absolute = std::move(*resolved);
  struct stat st;
  if (::stat(absolute.c_str(), &st) != 0) {
    // errno is saved first, since building the message may change it.
    int e = errno;
    return base::fail("Path not found: " + base::os_error_text(e));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("Search path must be a directory");
  char buf[PATH_MAX];
  if (::realpath(absolute.c_str(), buf)) return std::string(buf);
  // When realpath fails, the absolute path is still usable, only not canonical.
  return absolute;
}

bool path_has_component(std::string_view path, std::string_view name) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty components are skipped, so "a//b" has two of them and an empty name never matches.
    if (slash > i && path.substr(i, slash - i) == name) return true;
    i = slash + 1;
  }
  return false;
}

std::optional<double> mtime_ms_of(const struct statx& st) {
  // A negative time would wrap to a huge number in the unsigned cast below. Otherwise 12 s and
  // 345678901 ns give 12345.
  if (st.stx_mtime.tv_sec < 0) return std::nullopt;
  return static_cast<double>(static_cast<uint64_t>(st.stx_mtime.tv_sec) * 1000 +
                             static_cast<uint64_t>(st.stx_mtime.tv_nsec) / 1000000);
}

// A symbolic link is described itself and not its target, and an automount point is not mounted by
// the query.
std::optional<EntryStat> lstat_entry(const std::string& path) {
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWalkStatxMask, &st) != 0)
    return std::nullopt;
  return entry_stat_of(st);
}

// Only regular files get a size. Sockets, pipes and devices give none, so a scan with metadata
// leaves them out.
std::optional<EntryStat> entry_stat_of(const struct statx& st) {
  EntryStat out;
  if (S_ISLNK(st.stx_mode)) {
    out.kind = 3;
  } else if (S_ISREG(st.stx_mode)) {
    out.kind = 1;
    out.size = st.stx_size;
  } else if (S_ISDIR(st.stx_mode)) {
    out.kind = 2;
  } else {
    return std::nullopt;
  }
  out.mtime_ms = mtime_ms_of(st);
  return out;
}

}  // namespace vorn::search
