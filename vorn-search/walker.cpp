#include "vorn-search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/path.hpp"
#include "base/pool.hpp"
#include "base/unique_fd.hpp"
#include "vorn-search/ignore_rules.hpp"
#include "vorn-search/statx_ring.hpp"

namespace vorn::search {

const struct statx* WalkEntry::metadata() const {
  if (!stat_done_) {
    stat_done_ = true;
    // The name ends the walk's NUL-terminated path buffer.
    const char* name = path_.data() + name_offset_;
    // Synchronised as lstat is, and like it, no automount point is mounted
    // to be read.
    int flags = AT_NO_AUTOMOUNT | (follow_ ? 0 : AT_SYMLINK_NOFOLLOW);
    stat_ok_ = ::statx(dirfd_, name, flags, kWalkStatxMask, &stat_) == 0;
  }
  if (!stat_ok_) return nullptr;
  return stat_at_ ? stat_at_ : &stat_;
}

// The directories above a job's directory, by device and inode, and a directory waiting to be
// read. Not file-local: WalkRun, which holds them, is named in walker.hpp.
struct WalkAncestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const WalkAncestor> parent;
};

// An open directory whose children wait to be read: they are opened beside it
// (openat of one name) rather than through their whole path. Closed when the
// last of them has been opened.
struct WalkDirHandle {
  WalkDirHandle(int f, std::atomic<size_t>* h) : fd(f), held(h) {}
  WalkDirHandle(const WalkDirHandle&) = delete;
  WalkDirHandle& operator=(const WalkDirHandle&) = delete;
  int fd;
  std::atomic<size_t>* held;
  ~WalkDirHandle() {
    ::close(fd);
    held->fetch_sub(1, std::memory_order_relaxed);
  }
};

struct WalkDirJob {
  std::string path;
  // Where the last component of `path` starts, and the open parent it is
  // opened beside (none: opened by the whole path).
  size_t name_offset = 0;
  std::shared_ptr<const WalkDirHandle> parent;
  uint32_t depth = 0;
  std::shared_ptr<const IgnoreLayer> layer;
  std::shared_ptr<const WalkAncestor> ancestors;
  uintptr_t tag = 0;
};

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

EntryKind kind_of_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Dir;
    case DT_LNK: return EntryKind::Symlink;
    default: return EntryKind::Other;
  }
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parent_of(const std::string& dir) {
  size_t slash = dir.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return dir.substr(0, slash);
}

using base::join_path;

// The ignore layers of the directories above the root, outermost first.
std::shared_ptr<const IgnoreLayer> ancestor_layers(const std::string& root, bool require_git) {
  std::vector<std::string> dirs;
  for (std::string d = root; d != "/";) {
    d = parent_of(d);
    dirs.push_back(d);
  }
  // The nearest repository, the root's own included.
  std::string top;
  for (std::string d = root;; d = parent_of(d)) {
    if (exists(join_path(d, ".git"))) {
      top = d;
      break;
    }
    if (d == "/") break;
  }
  std::shared_ptr<const RepoRules> repo;
  if (!top.empty() && top != root) repo = load_repo_rules(top);
  std::shared_ptr<const IgnoreLayer> layer;
  bool below_top = top.empty() ? !require_git : false;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const std::string& d = *it;
    bool is_top = repo && d == top;
    if (is_top) below_top = true;
    auto dot = IgnoreFile::load(d, join_path(d, ".ignore"));
    std::shared_ptr<const IgnoreFile> git;
    if (below_top) git = IgnoreFile::load(d, join_path(d, ".gitignore"));
    if (dot || git || is_top) {
      auto l = std::make_shared<IgnoreLayer>();
      l->parent = layer;
      l->dot_ignore = dot;
      l->git_ignore = git;
      l->repo = is_top ? repo : (layer ? layer->repo : nullptr);
      l->repo_top = is_top;
      layer = l;
    }
  }
  return layer;
}

}  // namespace

class WalkRun {
 public:
  explicit WalkRun(const WalkOptions& o) : opt_(o) {}

  base::Status run(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
    root_ = opt_.root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    rel_offset_ = root_ == "/" ? 1 : root_.size() + 1;
    if (opt_.follow_links) {
      root_canonical_ = canonical(root_);
      if (const char* home = std::getenv("HOME")) home_canonical_ = canonical(home);
    }
    if (!opt_.max_depth || *opt_.max_depth > 0) {
      stack_.push_back(first_job());
      pending_ = 1;
    }
    auto gate = std::make_shared<HelperGate>();
    start_helpers(make_visitor, gate);
    thread_main(make_visitor);
    gate->close();
    if (failure_) return base::fail(*failure_);
    return {};
  }

 private:
  struct Span {
    size_t offset;
    size_t len;
    unsigned char type;
  };

  // An entry judged and waiting for its visit.
  struct Pending {
    static constexpr uint32_t kNoRequest = UINT32_MAX;
    size_t span = 0;
    int error = 0;  // reported instead of visited
    EntryKind kind = EntryKind::Other;
    bool is_link = false;
    bool have_target = false;  // a followed link's target, read into `target`
    bool descend = false;
    uint32_t request = kNoRequest;  // its answer in the ring's batch
    struct stat target;
  };

  // A walker thread's scratch space, kept from walk to walk.
  struct Scratch {
    std::unique_ptr<char[]> dents;  // the kernel's directory records
    std::string names;              // the directory's names, each with its NUL
    std::vector<Span> spans;        // where each lies in `names`
    std::string path;               // the path of the entry at hand
    std::vector<Pending> judged;
    std::vector<StatxRing::Request> requests;
    uint32_t poll_countdown = 1;    // steps until the token is asked again
  };

  // The names in a directory that change how its entries are judged.
  struct SpecialNames {
    bool ignore = false, gitignore = false, git = false;
    bool any() const { return ignore || gitignore || git; }
    void note(const char* name) {
      if (std::strcmp(name, ".gitignore") == 0) gitignore = true;
      else if (std::strcmp(name, ".ignore") == 0) ignore = true;
      else if (std::strcmp(name, ".git") == 0) git = true;
    }
  };

  // One directory being read: what its steps share.
  struct DirRead {
    DirRead(WalkDirJob& j, Scratch& sc) : job(j), s(sc) {}
    WalkDirJob& job;
    Scratch& s;  // looked up once
    int fd = -1;
    base::UniqueFd owned;  // until a child holds it open
    // Handed to the children the walk enters, while few enough directories
    // are held open; past that, children are opened by their whole path.
    std::shared_ptr<const WalkDirHandle> handle;
    bool may_hold = true;
    std::shared_ptr<const IgnoreLayer> layer;
    std::shared_ptr<const WalkAncestor> ancestors;
    size_t base_len = 0;  // of the directory's path and its "/" in `s.path`
    uint32_t depth = 0;   // of its entries
    bool may_descend = false;
    StatxRing* ring = nullptr;  // when its entries' metadata is read ahead
  };

  // A walker thread's ring for its share of one walk, made when first wanted.
  struct ThreadRing {
    std::unique_ptr<StatxRing> ring;
    bool failed = false;
  };
  static StatxRing* ring_of(ThreadRing& t) {
    if (!t.ring && !t.failed) {
      t.ring = StatxRing::make(kWindow);
      t.failed = !t.ring;
    }
    return t.failed ? nullptr : t.ring.get();
  }
  static constexpr size_t kWindow = 256;

  // The helpers of one walk: how many are walking, and whether the walk has
  // ended (a helper that starts then returns at once).
  struct HelperGate {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    bool closed = false;
    // False for a helper that starts once the walk has ended.
    bool enter() {
      std::lock_guard<std::mutex> lk(mu);
      if (!closed) ++running;
      return !closed;
    }
    void leave() {
      std::lock_guard<std::mutex> lk(mu);
      if (--running == 0) cv.notify_all();
    }
    // Waits for the helpers that started; later ones do nothing.
    void close() {
      std::unique_lock<std::mutex> lk(mu);
      closed = true;
      cv.wait(lk, [&] { return running == 0; });
    }
  };

  WalkDirJob first_job() const {
    WalkDirJob first;
    first.path = root_;
    first.depth = 0;
    first.tag = opt_.root_tag;
    if (opt_.read_ignore_files) first.layer = ancestor_layers(root_, opt_.require_git);
    return first;
  }

  // The other threads come from the blocking pool, which keeps them (and
  // their scratch space) between walks. The calling thread walks too, so
  // the walk ends however few of them start; one that starts after it has
  // ended does nothing.
  void start_helpers(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor,
                     const std::shared_ptr<HelperGate>& gate) {
    size_t n = opt_.threads == 0 ? 1 : opt_.threads;
    for (size_t i = 1; i < n; ++i) {
      bool queued = false;
      try {
        queued = base::submit_blocking([this, gate, &make_visitor] {
          if (!gate->enter()) return;
          thread_main(make_visitor);
          gate->leave();
        });
      } catch (...) {
      }
      if (!queued) break;  // fewer threads still finish the walk
    }
  }

  void thread_main(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
    try {
      std::unique_ptr<WalkVisitor> visitor = make_visitor();
      if (visitor) work(*visitor);
      visitor.reset();
    } catch (const std::exception& e) {
      record_failure(std::string("walker thread failed: ") + e.what());
    } catch (...) {
      record_failure("walker thread failed");
    }
  }

  void record_failure(std::string message) {
    {
      std::lock_guard<std::mutex> lk(failure_mu_);
      if (!failure_) failure_ = std::move(message);
    }
    stop();
  }

  void stop() {
    quit_.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  }

  // True once the token has fired: the walk then stops and fails with its message.
  bool token_fired() {
    if (!opt_.token || opt_.token->fired() == base::AbortReason::None) return false;
    record_failure(opt_.token->check_message().value_or("Aborted"));
    return true;
  }

  // Whether this thread is to stop: the walk is ending, or the token, asked
  // every kPollEvery steps of the thread, has fired.
  bool stopping(Scratch& s) {
    if (quit_.load(std::memory_order_relaxed)) return true;
    if (--s.poll_countdown != 0) return false;
    s.poll_countdown = kPollEvery;
    return token_fired();
  }

  // A visitor quit the walk, maybe for the token: then the walk fails with its message.
  void visitor_quit() {
    token_fired();
    stop();
  }

  void work(WalkVisitor& visitor) {
    std::vector<WalkDirJob> out;
    ThreadRing ring;
    for (;;) {
      WalkDirJob job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        while (stack_.empty() && pending_ > 0 && !quit_.load(std::memory_order_relaxed)) {
          ++idle_;
          cv_.wait(lk);
          --idle_;
        }
        if (quit_.load(std::memory_order_relaxed) || stack_.empty()) return;
        job = std::move(stack_.back());
        stack_.pop_back();
      }
      try {
        read_dir(job, visitor, out, ring);
      } catch (...) {
        finish_job(out);
        throw;
      }
      finish_job(out);
    }
  }

  void finish_job(std::vector<WalkDirJob>& out) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t added = out.size();
    for (auto& j : out) stack_.push_back(std::move(j));
    out.clear();
    pending_ = pending_ + added - 1;
    if (pending_ == 0) {
      cv_.notify_all();
    } else if (idle_ > 0 && added > 0) {
      if (added == 1) cv_.notify_one();
      else cv_.notify_all();
    }
  }

  bool report_error(WalkVisitor& visitor, std::string_view path, uint32_t depth, int err) {
    WalkEntry e;
    e.path_ = path;
    e.rel_offset_ = std::min(rel_offset_, path.size());
    size_t slash = path.rfind('/');
    e.name_offset_ = slash == std::string_view::npos ? 0 : slash + 1;
    e.depth_ = depth;
    e.error_ = err ? err : EIO;
    if (visitor.visit(e) == WalkAction::Quit) {
      visitor_quit();
      return false;
    }
    return true;
  }

  bool is_ancestor_or_same(const std::string& target) const {
    if (target.empty()) return true;
    if (target == "/") return true;
    if (!home_canonical_.empty() && target == home_canonical_) return true;
    if (root_canonical_ == target) return true;
    return root_canonical_.size() > target.size() && root_canonical_.compare(0, target.size(), target) == 0 &&
           root_canonical_[target.size()] == '/';
  }

  // Lists a directory, then judges, reads the metadata of and visits its
  // entries a window at a time, queueing in `out` the directories to enter.
  void read_dir(WalkDirJob& job, WalkVisitor& visitor, std::vector<WalkDirJob>& out, ThreadRing& thread_ring) {
    DirRead d(job, scratch_);
    SpecialNames special;
    if (!open_dir(d, visitor) || !list_names(d, special)) return;
    d.layer = dir_layer(job, d.fd, special);
    d.ancestors = dir_ancestors(job, d.fd);
    d.depth = job.depth + 1;
    d.may_descend = !opt_.max_depth || d.depth < *opt_.max_depth;
    d.base_len = start_path(d.s.path, job.path);
    if (d.depth <= opt_.metadata_depth) d.ring = ring_of(thread_ring);
    const size_t window = d.ring ? std::min(kWindow, d.ring->capacity()) : kWindow;
    for (size_t at = 0; at < d.s.spans.size();) {
      if (!judge_window(d, at, window)) return;
      if (d.ring) read_metadata(d, thread_ring);
      if (!visit_window(d, visitor, out)) return;
    }
  }

  // Opens the job's directory beside its open parent, or by its whole path.
  // One that cannot be opened is reported (the root is not).
  bool open_dir(DirRead& d, WalkVisitor& visitor) {
    constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    WalkDirJob& job = d.job;
    d.fd = job.parent ? ::openat(job.parent->fd, job.path.c_str() + job.name_offset, kOpenFlags)
                      : ::open(job.path.c_str(), kOpenFlags);
    const int err = errno;
    job.parent.reset();
    if (d.fd >= 0) d.owned.reset(d.fd);
    else if (job.depth > 0) report_error(visitor, job.path, job.depth, err);
    return d.fd >= 0;
  }

  // Reads every name of the directory first: its ignore files must be known
  // before its entries are judged. The records come straight from the kernel
  // into the thread's buffer, many a call. False when the walk stops
  // meanwhile: a directory of many names takes a while to list.
  bool list_names(DirRead& d, SpecialNames& special) {
    Scratch& s = d.s;
    s.names.clear();
    s.spans.clear();
    if (!s.dents) s.dents = std::make_unique<char[]>(kDentsBytes);
    for (;;) {
      if (quit_.load(std::memory_order_relaxed) || token_fired()) return false;
      ssize_t got = ::getdents64(d.fd, s.dents.get(), kDentsBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;  // a failure ends the listing, as it ends readdir
      add_names(s, static_cast<size_t>(got), special);
    }
  }

  static void add_names(Scratch& s, size_t bytes, SpecialNames& special) {
    for (size_t at = 0; at < bytes;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(s.dents.get() + at);
      at += d->d_reclen;
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      size_t len = std::strlen(n);
      s.spans.push_back(Span{s.names.size(), len, d->d_type});
      s.names.append(n, len + 1);  // with its NUL, for calls that take it as it lies
      if (n[0] == '.') special.note(n);
    }
  }

  // The ignore rules of the directory's entries: its parent's, with its own
  // ignore files and repository when it has them.
  std::shared_ptr<const IgnoreLayer> dir_layer(const WalkDirJob& job, int fd, const SpecialNames& special) const {
    if (!opt_.read_ignore_files || !special.any()) return job.layer;
    auto l = std::make_shared<IgnoreLayer>();
    l->parent = job.layer;
    l->repo = job.layer ? job.layer->repo : nullptr;
    if (auto repo = special.git ? load_repo_rules(job.path) : nullptr) {
      l->repo = std::move(repo);
      l->repo_top = true;
    }
    std::string base = job.path == "/" ? std::string("/") : job.path + "/";
    if (special.ignore) l->dot_ignore = IgnoreFile::load_at(fd, base, ".ignore");
    if (special.gitignore && (l->repo || !opt_.require_git)) l->git_ignore = IgnoreFile::load_at(fd, base, ".gitignore");
    if (l->dot_ignore || l->git_ignore || l->repo_top) return l;
    return job.layer;
  }

  // With links followed: the directories above the entries, to tell a loop.
  std::shared_ptr<const WalkAncestor> dir_ancestors(const WalkDirJob& job, int fd) const {
    struct stat st;
    if (!opt_.follow_links || ::fstat(fd, &st) != 0) return job.ancestors;
    return std::make_shared<WalkAncestor>(WalkAncestor{st.st_dev, st.st_ino, job.ancestors});
  }

  // Fills `path` with the directory's path and a "/"; returns its length.
  static size_t start_path(std::string& path, const std::string& dir) {
    path = dir;
    if (path.back() != '/') path.push_back('/');
    return path.size();
  }

  static std::string_view name_at(const Scratch& s, size_t span) {
    return std::string_view(s.names.data() + s.spans[span].offset, s.spans[span].len);
  }

  // Makes the path buffer hold the path of the entry `name`.
  static void set_name(DirRead& d, std::string_view name) {
    d.s.path.resize(d.base_len);
    d.s.path.append(name);
  }

  // Judges entries from `at` on until a window's worth are kept (hidden
  // and left-out ones are dropped). False when the walk stops.
  bool judge_window(DirRead& d, size_t& at, size_t window) {
    Scratch& s = d.s;
    s.judged.clear();
    for (; at < s.spans.size() && s.judged.size() < window; ++at) {
      if (stopping(s)) return false;
      std::string_view name = name_at(s, at);
      if (!opt_.include_hidden && name[0] == '.') continue;
      set_name(d, name);
      Pending& p = s.judged.emplace_back();
      p.span = at;
      if (!judge(d, name, s.spans[at].type, p)) s.judged.pop_back();
    }
    return true;
  }

  // What the walk does with one entry; false to leave it out. An entry
  // whose type (or followed link's target) cannot be read is kept, to be
  // reported.
  bool judge(const DirRead& d, std::string_view name, unsigned char type, Pending& p) const {
    EntryKind kind = kind_of_dtype(type);
    if (type == DT_UNKNOWN && !stat_kind(d, kind, p)) return true;
    const bool is_link = kind == EntryKind::Symlink;
    if (is_link && opt_.follow_links && !stat_target(d, kind, p)) return true;
    if (left_out(d, name, kind)) return false;
    p.descend = kind == EntryKind::Dir && d.may_descend;
    if (is_link && p.have_target && kind == EntryKind::Dir) judge_linked_dir(d, kind, p);
    p.kind = kind;
    p.is_link = is_link;
    return true;
  }

  // The kind of an entry the listing gave no type for.
  static bool stat_kind(const DirRead& d, EntryKind& kind, Pending& p) {
    struct stat st;
    if (::fstatat(d.fd, d.s.path.c_str() + d.base_len, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      p.error = errno;
      return false;
    }
    kind = kind_of_mode(st.st_mode);
    return true;
  }

  // A link's target, which a walk that follows links shows in its place.
  static bool stat_target(const DirRead& d, EntryKind& kind, Pending& p) {
    if (::fstatat(d.fd, d.s.path.c_str() + d.base_len, &p.target, 0) != 0) {
      p.error = errno;
      return false;
    }
    p.have_target = true;
    kind = kind_of_mode(p.target.st_mode);
    return true;
  }

  // The caller's filter or the ignore rules leave the entry out (and unentered).
  bool left_out(const DirRead& d, std::string_view name, EntryKind kind) const {
    if (opt_.filter && !opt_.filter(name, kind)) return true;
    return opt_.read_ignore_files && match_ignore_layers(d.layer.get(), d.s.path, name, kind == EntryKind::Dir,
                                                         opt_.require_git) == IgnoreVerdict::Ignore;
  }

  // A followed link to a directory is an error when it loops back to a
  // directory above it. One to "/", the home directory or a directory
  // holding the root would walk far beyond the tree: it is listed as a link
  // and not entered.
  void judge_linked_dir(const DirRead& d, EntryKind& kind, Pending& p) const {
    for (const WalkAncestor* a = d.ancestors.get(); a; a = a->parent.get()) {
      if (a->dev == p.target.st_dev && a->ino == p.target.st_ino) {
        p.error = ELOOP;
        return;
      }
    }
    if (!is_ancestor_or_same(canonical(d.s.path))) return;
    kind = EntryKind::Symlink;
    p.descend = false;
  }

  // Reads the window's metadata in one batch on the ring. A ring that fails
  // is given up: each entry's metadata is then read alone, if asked for.
  void read_metadata(DirRead& d, ThreadRing& thread_ring) {
    queue_requests(d);
    if (d.ring->run(d.fd, d.s.requests.data(), d.s.requests.size(), kWalkStatxMask)) return;
    for (Pending& p : d.s.judged) p.request = Pending::kNoRequest;
    thread_ring.failed = true;
    d.ring = nullptr;
  }

  // A statx request for each entry whose metadata is not at hand yet.
  void queue_requests(DirRead& d) const {
    Scratch& s = d.s;
    s.requests.clear();
    for (Pending& p : s.judged) {
      const bool follow = opt_.follow_links && p.kind != EntryKind::Symlink;
      if (p.error || (p.have_target && follow)) continue;
      p.request = static_cast<uint32_t>(s.requests.size());
      // Like the entry's own metadata(): the name is NUL-terminated in `names`.
      int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
      s.requests.push_back(StatxRing::Request{s.names.data() + s.spans[p.span].offset, flags});
    }
  }

  // Visits the window's entries in order, failures where they fell. False
  // when the walk stops.
  bool visit_window(DirRead& d, WalkVisitor& visitor, std::vector<WalkDirJob>& out) {
    for (const Pending& p : d.s.judged) {
      if (stopping(d.s)) return false;
      set_name(d, name_at(d.s, p.span));
      bool go_on = p.error ? report_error(visitor, d.s.path, d.depth, p.error) : visit(d, p, visitor, out);
      if (!go_on) return false;
    }
    return true;
  }

  bool visit(DirRead& d, const Pending& p, WalkVisitor& visitor, std::vector<WalkDirJob>& out) {
    WalkEntry e;
    fill_entry(d, p, e);
    WalkAction action = visitor.visit(e);
    if (action == WalkAction::Quit) {
      visitor_quit();
      return false;
    }
    if (p.descend && action != WalkAction::Skip) queue_dir(d, e, out);
    return true;
  }

  void fill_entry(const DirRead& d, const Pending& p, WalkEntry& e) const {
    e.path_ = d.s.path;
    e.rel_offset_ = rel_offset_;
    e.name_offset_ = d.base_len;
    e.depth_ = d.depth;
    e.dir_entries_ = d.s.spans.size();
    e.kind_ = p.kind;
    e.is_link_ = p.is_link;
    e.follow_ = opt_.follow_links && p.kind != EntryKind::Symlink;
    e.dirfd_ = d.fd;
    e.dir_tag_ = d.job.tag;
    if (p.have_target && e.follow_) take_target_stat(p.target, e);
    else if (d.ring && p.request != Pending::kNoRequest) take_ring_stat(*d.ring, p.request, e);
  }

  // The ring's answer as the entry's metadata; a failed one is asked again,
  // alone, if the visitor wants it.
  static void take_ring_stat(const StatxRing& ring, uint32_t request, WalkEntry& e) {
    if (ring.error(request) != 0) return;
    e.stat_done_ = true;
    e.stat_ok_ = true;
    e.stat_at_ = &ring.result(request);
  }

  // A followed link's target, read while judging, as the entry's metadata.
  static void take_target_stat(const struct stat& target, WalkEntry& e) {
    e.stat_ = {};
    e.stat_.stx_mask = kWalkStatxMask;
    e.stat_.stx_mode = static_cast<uint16_t>(target.st_mode);
    e.stat_.stx_size = static_cast<uint64_t>(target.st_size);
    e.stat_.stx_mtime.tv_sec = target.st_mtim.tv_sec;
    e.stat_.stx_mtime.tv_nsec = static_cast<uint32_t>(target.st_mtim.tv_nsec);
    e.stat_done_ = true;
    e.stat_ok_ = true;
  }

  // Queues the directory `e` to be entered, opened beside this one while
  // few enough directories are held open.
  void queue_dir(DirRead& d, const WalkEntry& e, std::vector<WalkDirJob>& out) {
    if (!d.handle && d.may_hold) hold_dir(d);
    out.push_back(WalkDirJob{d.s.path, d.base_len, d.handle, d.depth, d.layer, d.ancestors, e.child_tag_});
  }

  void hold_dir(DirRead& d) {
    if (held_.fetch_add(1, std::memory_order_relaxed) < kMaxHeldDirs) {
      d.handle = std::make_shared<WalkDirHandle>(d.fd, &held_);
      (void)d.owned.release();
      return;
    }
    held_.fetch_sub(1, std::memory_order_relaxed);
    d.may_hold = false;
  }

  const WalkOptions& opt_;
  std::string root_;
  size_t rel_offset_ = 0;
  std::string root_canonical_;
  std::string home_canonical_;

  // Directories held open for their waiting children, at most kMaxHeldDirs:
  // a wide tree must not use up the process's descriptors. Declared before
  // the jobs, which may still hold some when a walk quits.
  static constexpr size_t kMaxHeldDirs = 128;
  std::atomic<size_t> held_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WalkDirJob> stack_;
  size_t pending_ = 0;
  size_t idle_ = 0;
  std::atomic<bool> quit_{false};

  std::mutex failure_mu_;
  std::optional<std::string> failure_;

  // Judging and visiting steps of a thread between two looks at the token;
  // listing looks before every read of records.
  static constexpr uint32_t kPollEvery = 64;
  static constexpr size_t kDentsBytes = 64 * 1024;
  static thread_local Scratch scratch_;
};

thread_local WalkRun::Scratch WalkRun::scratch_;

base::Status walk_parallel(const WalkOptions& options,
                           const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
  WalkRun run(options);
  return run.run(make_visitor);
}

}  // namespace vorn::search
