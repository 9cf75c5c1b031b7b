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
    WalkDirJob first;
    first.path = root_;
    first.depth = 0;
    first.tag = opt_.root_tag;
    if (opt_.read_ignore_files) first.layer = ancestor_layers(root_, opt_.require_git);
    stack_.push_back(std::move(first));
    pending_ = 1;
    if (opt_.max_depth && *opt_.max_depth == 0) {
      stack_.clear();
      pending_ = 0;
    }

    // The other threads come from the blocking pool, which keeps them (and
    // their scratch space) between walks. The calling thread walks too, so
    // the walk ends however few of them start; one that starts after it has
    // ended does nothing.
    size_t n = opt_.threads == 0 ? 1 : opt_.threads;
    auto gate = std::make_shared<HelperGate>();
    for (size_t i = 1; i < n; ++i) {
      bool queued = false;
      try {
        queued = base::submit_blocking([this, gate, &make_visitor] {
          {
            std::lock_guard<std::mutex> lk(gate->mu);
            if (gate->closed) return;
            ++gate->running;
          }
          thread_main(make_visitor);
          std::lock_guard<std::mutex> lk(gate->mu);
          if (--gate->running == 0) gate->cv.notify_all();
        });
      } catch (...) {
      }
      if (!queued) break;  // fewer threads still finish the walk
    }
    thread_main(make_visitor);
    {
      std::unique_lock<std::mutex> lk(gate->mu);
      gate->closed = true;
      gate->cv.wait(lk, [&] { return gate->running == 0; });
    }
    if (failure_) return base::fail(*failure_);
    return {};
  }

 private:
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
  };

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
      stop();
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

  void read_dir(WalkDirJob& job, WalkVisitor& visitor, std::vector<WalkDirJob>& out, ThreadRing& thread_ring) {
    constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    int fd = job.parent ? ::openat(job.parent->fd, job.path.c_str() + job.name_offset, kOpenFlags)
                        : ::open(job.path.c_str(), kOpenFlags);
    job.parent.reset();
    if (fd < 0) {
      if (job.depth > 0) report_error(visitor, job.path, job.depth, errno);
      return;
    }
    base::UniqueFd owned(fd);
    // Handed to the children the walk enters, while few enough directories
    // are held open; past that, children are opened by their whole path.
    std::shared_ptr<const WalkDirHandle> handle;
    bool may_hold = true;

    std::shared_ptr<const WalkAncestor> ancestors = job.ancestors;
    if (opt_.follow_links) {
      struct stat st;
      if (::fstat(fd, &st) == 0) ancestors = std::make_shared<WalkAncestor>(WalkAncestor{st.st_dev, st.st_ino, job.ancestors});
    }

    // Names first: the directory's ignore files must be known before its entries are judged.
    // This thread's scratch space, looked up once.
    std::string& names = names_;
    std::vector<Span>& spans = spans_;
    std::unique_ptr<char[]>& dents = dents_;
    names.clear();
    spans.clear();
    bool has_ignore = false, has_gitignore = false, has_git = false;
    // The records come straight from the kernel into one buffer per thread:
    // no directory stream to allocate, many records a call.
    if (!dents) dents = std::make_unique<char[]>(kDentsBytes);
    for (;;) {
      ssize_t got = ::getdents64(fd, dents.get(), kDentsBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // a failure ends the listing, as it ends readdir
      for (ssize_t at = 0; at < got;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(dents.get() + at);
        at += d->d_reclen;
        const char* n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        size_t len = std::strlen(n);
        spans.push_back(Span{names.size(), len, d->d_type});
        names.append(n, len + 1);  // with its NUL, for calls that take it as it lies
        if (n[0] == '.') {
          if (std::strcmp(n, ".gitignore") == 0) has_gitignore = true;
          else if (std::strcmp(n, ".ignore") == 0) has_ignore = true;
          else if (std::strcmp(n, ".git") == 0) has_git = true;
        }
      }
    }

    std::shared_ptr<const IgnoreLayer> layer = job.layer;
    if (opt_.read_ignore_files && (has_ignore || has_gitignore || has_git)) {
      std::string base = job.path == "/" ? std::string("/") : job.path + "/";
      auto l = std::make_shared<IgnoreLayer>();
      l->parent = job.layer;
      l->repo = job.layer ? job.layer->repo : nullptr;
      if (has_git) {
        if (auto repo = load_repo_rules(job.path)) {
          l->repo = std::move(repo);
          l->repo_top = true;
        }
      }
      bool git_rules = l->repo || !opt_.require_git;
      if (has_ignore) l->dot_ignore = IgnoreFile::load_at(fd, base, ".ignore");
      if (has_gitignore && git_rules) l->git_ignore = IgnoreFile::load_at(fd, base, ".gitignore");
      if (l->dot_ignore || l->git_ignore || l->repo_top) layer = std::move(l);
    }

    std::string& full = path_buf_;
    full = job.path;
    if (full.back() != '/') full.push_back('/');
    const size_t base_len = full.size();
    const uint32_t depth = job.depth + 1;
    const bool may_descend = !opt_.max_depth || depth < *opt_.max_depth;

    // Entries are judged a window at a time, then their metadata is read in
    // one batch where it is wanted and a ring can be had, then they are
    // visited in order (failures where they fell).
    const bool read_ahead = depth <= opt_.metadata_depth;
    StatxRing* ring = read_ahead ? ring_of(thread_ring) : nullptr;
    const size_t window = ring ? std::min(kWindow, ring->capacity()) : kWindow;
    std::vector<Pending>& pending = judged_;
    std::vector<StatxRing::Request>& requests = requests_;
    size_t at = 0;
    while (at < spans.size()) {
      pending.clear();
      for (; at < spans.size() && pending.size() < window; ++at) {
        if (quit_.load(std::memory_order_relaxed)) return;
        const Span& s = spans[at];
        std::string_view name(names.data() + s.offset, s.len);
        if (!opt_.include_hidden && name[0] == '.') continue;
        full.resize(base_len);
        full.append(name);

        Pending& p = pending.emplace_back();
        p.span = at;
        EntryKind kind = kind_of_dtype(s.type);
        if (s.type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(fd, full.c_str() + base_len, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            p.error = errno;
            continue;
          }
          kind = kind_of_mode(st.st_mode);
        }
        const bool is_link = kind == EntryKind::Symlink;
        if (is_link && opt_.follow_links) {
          if (::fstatat(fd, full.c_str() + base_len, &p.target, 0) != 0) {
            p.error = errno;
            continue;
          }
          p.have_target = true;
          kind = kind_of_mode(p.target.st_mode);
        }
        if ((opt_.filter && !opt_.filter(name, kind)) ||
            (opt_.read_ignore_files &&
             match_ignore_layers(layer.get(), full, name, kind == EntryKind::Dir, opt_.require_git) ==
                 IgnoreVerdict::Ignore)) {
          pending.pop_back();
          continue;
        }

        bool descend = kind == EntryKind::Dir && may_descend;
        if (is_link && p.have_target && kind == EntryKind::Dir) {
          bool loop = false;
          for (const WalkAncestor* a = ancestors.get(); a; a = a->parent.get()) {
            if (a->dev == p.target.st_dev && a->ino == p.target.st_ino) {
              loop = true;
              break;
            }
          }
          if (loop) {
            p.error = ELOOP;
            continue;
          }
          // A link to "/", the home directory or a directory holding the root
          // would walk far beyond the tree: list it as a link and do not enter it.
          if (is_ancestor_or_same(canonical(full))) {
            kind = EntryKind::Symlink;
            descend = false;
          }
        }
        p.kind = kind;
        p.is_link = is_link;
        p.descend = descend;
      }

      if (ring) {
        requests.clear();
        for (Pending& p : pending) {
          const bool follow = opt_.follow_links && p.kind != EntryKind::Symlink;
          if (p.error || (p.have_target && follow)) continue;
          p.request = static_cast<uint32_t>(requests.size());
          // Like the entry's own metadata(): the name is NUL-terminated in `names`.
          int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
          requests.push_back(StatxRing::Request{names.data() + spans[p.span].offset, flags});
        }
        if (!ring->run(fd, requests.data(), requests.size(), kWalkStatxMask)) {
          // Read one by one from here on.
          for (Pending& p : pending) p.request = Pending::kNoRequest;
          thread_ring.failed = true;
          ring = nullptr;
        }
      }

      for (const Pending& p : pending) {
        if (quit_.load(std::memory_order_relaxed)) return;
        const Span& s = spans[p.span];
        full.resize(base_len);
        full.append(names.data() + s.offset, s.len);
        if (p.error) {
          if (!report_error(visitor, full, depth, p.error)) return;
          continue;
        }

        WalkEntry e;
        e.path_ = full;
        e.rel_offset_ = rel_offset_;
        e.name_offset_ = base_len;
        e.depth_ = depth;
        e.dir_entries_ = spans.size();
        e.kind_ = p.kind;
        e.is_link_ = p.is_link;
        e.follow_ = opt_.follow_links && p.kind != EntryKind::Symlink;
        e.dirfd_ = fd;
        e.dir_tag_ = job.tag;
        if (p.have_target && e.follow_) {
          e.stat_ = {};
          e.stat_.stx_mask = kWalkStatxMask;
          e.stat_.stx_mode = static_cast<uint16_t>(p.target.st_mode);
          e.stat_.stx_size = static_cast<uint64_t>(p.target.st_size);
          e.stat_.stx_mtime.tv_sec = p.target.st_mtim.tv_sec;
          e.stat_.stx_mtime.tv_nsec = static_cast<uint32_t>(p.target.st_mtim.tv_nsec);
          e.stat_done_ = true;
          e.stat_ok_ = true;
        } else if (ring && p.request != Pending::kNoRequest && ring->error(p.request) == 0) {
          // A failed answer is asked again, alone, if the visitor wants it.
          e.stat_done_ = true;
          e.stat_ok_ = true;
          e.stat_at_ = &ring->result(p.request);
        }
        WalkAction action = visitor.visit(e);
        if (action == WalkAction::Quit) {
          stop();
          return;
        }
        bool descend = p.descend && action != WalkAction::Skip;
        if (descend) {
          if (!handle && may_hold) {
            if (held_.fetch_add(1, std::memory_order_relaxed) < kMaxHeldDirs) {
              handle = std::make_shared<WalkDirHandle>(fd, &held_);
              (void)owned.release();
            } else {
              held_.fetch_sub(1, std::memory_order_relaxed);
              may_hold = false;
            }
          }
          out.push_back(WalkDirJob{full, base_len, handle, depth, layer, ancestors, e.child_tag_});
        }
      }
    }
  }


  struct Span {
    size_t offset;
    size_t len;
    unsigned char type;
  };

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

  // Per-thread scratch space.
  static constexpr size_t kDentsBytes = 64 * 1024;
  static thread_local std::unique_ptr<char[]> dents_;
  static thread_local std::string names_;
  static thread_local std::vector<Span> spans_;
  static thread_local std::string path_buf_;
  static thread_local std::vector<Pending> judged_;
  static thread_local std::vector<StatxRing::Request> requests_;
};

thread_local std::unique_ptr<char[]> WalkRun::dents_;
thread_local std::string WalkRun::names_;
thread_local std::vector<WalkRun::Span> WalkRun::spans_;
thread_local std::string WalkRun::path_buf_;
thread_local std::vector<WalkRun::Pending> WalkRun::judged_;
thread_local std::vector<StatxRing::Request> WalkRun::requests_;

base::Status walk_parallel(const WalkOptions& options,
                           const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
  WalkRun run(options);
  return run.run(make_visitor);
}

}  // namespace vorn::search
