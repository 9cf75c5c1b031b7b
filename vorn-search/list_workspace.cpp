#include "vorn-search/list_workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/tree_order.hpp"
#include "vorn-search/walker.hpp"

namespace vorn::search {
namespace {

constexpr const char* kAgentsFile = "AGENTS.md";

struct Listing {
  std::string root;
  uint64_t max_depth = 0;
  uint64_t walk_depth = 0;
  bool collect_agents_md = false;
};

// An entry of the walk: its path lies in the arena of the thread that found
// it, its time and size are NaN when it has none.
struct Listed {
  const char* path;
  uint32_t len;
  FileType kind;
  uint32_t made = EntryColumns::kNotMade;  // the number of its record when handed over
  uint16_t name_len;                       // the last component's bytes, at the end of the path
  bool ascii;
  double mtime;
  double size;
};

struct PathOfListed {
  std::string_view operator()(const Listed& l) const { return {l.path, l.len}; }
  std::string_view name(const Listed& l) const { return {l.path + (l.len - l.name_len), l.name_len}; }
};
using EntryTree = TreeOrder<Listed, PathOfListed>;

using Chunks = std::vector<std::unique_ptr<char[]>>;

// Path bytes of one thread's entries, in blocks small enough to be served
// (and served again on the next call) from that thread's heap.
class PathArena {
 public:
  const char* copy(std::string_view s) {
    if (s.size() > left_) {
      size_t n = std::max(kChunk, s.size());
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
      at_ = chunks_.back().get();
      left_ = n;
    }
    char* out = at_;
    std::memcpy(out, s.data(), s.size());
    at_ += s.size();
    left_ -= s.size();
    bytes_ += s.size();
    return out;
  }
  Chunks& chunks() { return chunks_; }
  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  Chunks chunks_;
  char* at_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

struct Shared {
  EntryTree tree;
  // The walker threads' path arenas, handed over as the threads end, and
  // the bytes of all the paths in them.
  std::mutex chunks_mu;
  Chunks chunks;
  size_t path_bytes = 0;
  // Entries found beside the walk (AGENTS.md files probed in each directory).
  std::mutex extras_mu;
  std::vector<GlobMatch> extras;
  std::mutex agents_mu;
  std::vector<std::string> agents;
  // Entries handed over while the walk runs, numbered in the order of their
  // batches, up to the answer's limit.
  const ListedBatchSink* hand_over = nullptr;
  std::mutex hand_over_mu;
  size_t handed = 0;
};

// Entries of a listing: more than it returns are never handed over.
constexpr size_t kWantedEntries = kListWorkspaceMaxEntries + 1;

using base::join_path;

bool path_less(const GlobMatch& a, const GlobMatch& b) { return a.path < b.path; }
bool path_equal(const GlobMatch& a, const GlobMatch& b) { return a.path == b.path; }

constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// Appends entries to the answer's columns, the few found beside the walk
// (sorted, each path once) merged in by path, up to `limit` entries. With
// `with_made`, an entry handed over while the walk ran adds only its number:
// the columns keep the others (EntryColumns::Data::made).
class ColumnFill {
 public:
  ColumnFill(EntryColumns& out, const std::vector<GlobMatch>& extras, size_t limit, bool with_made)
      : out_(out), extras_(extras), limit_(limit), with_made_(with_made) {}

  // Appends an entry handed over while the walk runs.
  void add_listed(const Listed& l) { push(std::string_view(l.path, l.len), l.ascii, l.kind, l.mtime, l.size); }

  // False once the limit is reached.
  bool add(const Listed& l) {
    std::string_view path(l.path, l.len);
    while (next_ < extras_.size() && count_ < limit_) {
      int c = std::string_view(extras_[next_].path).compare(path);
      if (c > 0) break;
      if (c == 0) {
        ++next_;  // the walk's entry stands for both
        break;
      }
      add_extra(extras_[next_++]);
    }
    if (count_ >= limit_) return false;
    if (with_made_) {
      out_.data->made.push_back(l.made);
      if (l.made != EntryColumns::kNotMade) ++count_;
    }
    if (!with_made_ || l.made == EntryColumns::kNotMade) push(path, l.ascii, l.kind, l.mtime, l.size);
    return count_ < limit_;
  }

  void finish() {
    while (next_ < extras_.size() && count_ < limit_) add_extra(extras_[next_++]);
  }

  // Entries added.
  size_t count() const { return count_; }

 private:
  void add_extra(const GlobMatch& m) {
    if (with_made_) out_.data->made.push_back(EntryColumns::kNotMade);
    push(m.path, base::utf8::is_ascii(m.path), m.file_type, m.mtime.value_or(kAbsent), m.size.value_or(kAbsent));
  }
  void push(std::string_view path, bool ascii, FileType kind, double mtime, double size) {
    EntryColumns::Data& d = *out_.data;
    if (!ascii) out_.ascii = false;
    d.text.append(path);
    d.ends.push_back(static_cast<uint32_t>(d.text.size()));
    d.kinds.push_back(static_cast<int32_t>(kind));
    d.mtimes.push_back(mtime);
    d.sizes.push_back(size);
    ++count_;
  }

  EntryColumns& out_;
  const std::vector<GlobMatch>& extras_;
  size_t limit_;
  bool with_made_ = false;
  size_t next_ = 0;
  size_t count_ = 0;
};

// Drops the last entry of an answer's columns.
void drop_last(EntryColumns& c) {
  EntryColumns::Data& d = *c.data;
  if (!d.made.empty()) {
    uint32_t k = d.made.back();
    d.made.pop_back();
    if (k != EntryColumns::kNotMade) return;
  }
  d.ends.pop_back();
  d.text.resize(d.ends.empty() ? 0 : d.ends.back());
  d.kinds.pop_back();
  d.mtimes.pop_back();
  d.sizes.pop_back();
}

void collect_agents_md(const Listing& listing, const std::string& dir, uint64_t depth,
                       std::vector<GlobMatch>& entries, std::vector<std::string>& agents) {
  if (!listing.collect_agents_md) return;
  std::string candidate = join_path(dir, kAgentsFile);
  auto e = workspace_entry_for(listing.root, candidate);
  if (!e) return;
  bool counts = e->file_type == FileType::File;
  if (e->file_type == FileType::Symlink) {
    struct stat st;
    counts = ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (!counts) return;
  if (depth >= 1 && depth <= 4) agents.push_back(e->path);
  if (depth + 1 <= listing.max_depth) entries.push_back(std::move(*e));
}

class WorkspaceVisitor : public WalkVisitor {
 public:
  WorkspaceVisitor(const Listing& listing, Shared& shared, const base::AbortToken& token)
      : listing_(listing), shared_(shared), token_(token), writer_(shared.tree) {}

  ~WorkspaceVisitor() override {
    // A walk stopped by its token answers nothing: nothing to sort or hand over.
    const bool aborted = token_.fired() != base::AbortReason::None;
    if (aborted) writer_.abandon();
    writer_.close();
    if (shared_.hand_over && !aborted) {
      note_closed();
      try {
        hand_over();
      } catch (...) {
        // Entries not handed over get their records with the answer.
      }
    }
    {
      std::lock_guard<std::mutex> lk(shared_.chunks_mu);
      for (auto& c : arena_.chunks()) shared_.chunks.push_back(std::move(c));
      shared_.path_bytes += arena_.bytes();
    }
    if (!extras_.empty()) {
      std::lock_guard<std::mutex> lk(shared_.extras_mu);
      for (auto& e : extras_) shared_.extras.push_back(std::move(e));
    }
    if (!agents_.empty()) {
      std::lock_guard<std::mutex> lk(shared_.agents_mu);
      for (auto& a : agents_) shared_.agents.push_back(std::move(a));
    }
  }

  WalkAction visit(const WalkEntry& e) override {
    if (e.error()) return WalkAction::Continue;
    if (e.kind() == EntryKind::Dir) collect_agents_md(listing_, std::string(e.path()), e.depth(), extras_, agents_);
    if (e.depth() > listing_.max_depth) return WalkAction::Continue;
    // The entry's lstat, read beside its directory's open descriptor rather
    // than through the whole path.
    const struct statx* st = e.metadata();
    if (!st) return WalkAction::Continue;
    auto kind = entry_stat_of(*st);
    if (!kind) return WalkAction::Continue;
    std::string_view rel = e.rel_path();
    if (rel.empty()) return WalkAction::Continue;
    Listed l;
    l.ascii = base::utf8::is_ascii(rel);
    if (l.ascii || base::utf8::is_valid(rel)) {
      l.path = arena_.copy(rel);
      l.len = static_cast<uint32_t>(rel.size());
      l.name_len = static_cast<uint16_t>(e.name().size());
    } else {
      std::string text = lossy_utf8(rel);
      l.path = arena_.copy(text);
      l.len = static_cast<uint32_t>(text.size());
      size_t slash = text.rfind('/');
      l.name_len = static_cast<uint16_t>(slash == std::string::npos ? text.size() : text.size() - slash - 1);
    }
    l.kind = static_cast<FileType>(kind->kind);
    l.mtime = kind->mtime_ms.value_or(kAbsent);
    l.size = kind->size ? static_cast<double>(*kind->size) : kAbsent;
    // Children of a directory at the last depth are never listed.
    bool may_have_children = e.kind() == EntryKind::Dir && e.depth() < listing_.max_depth;
    writer_.add(e, l, may_have_children);
    if (shared_.hand_over) note_closed();
    return WalkAction::Continue;
  }

 private:
  const Listing& listing_;
  Shared& shared_;
  const base::AbortToken& token_;
  EntryTree::Writer writer_;
  // Closed directories whose entries wait to be handed over, and how many
  // entries they hold.
  void note_closed() {
    std::vector<Listed>* items = writer_.take_closed();
    if (!items || items->empty()) return;
    closed_.push_back(items);
    closed_count_ += items->size();
    if (closed_count_ >= kBatchEntries) hand_over();
  }

  void hand_over() {
    if (closed_.empty()) return;
    ListedBatch batch;
    ColumnFill fill(batch.columns, no_extras_, SIZE_MAX, false);
    EntryColumns::Data& d = *batch.columns.data;
    size_t bytes = 0;
    for (const std::vector<Listed>* items : closed_)
      for (const Listed& l : *items) bytes += l.len;
    d.text.reserve(bytes);
    d.ends.reserve(closed_count_);
    d.kinds.reserve(closed_count_);
    d.mtimes.reserve(closed_count_);
    d.sizes.reserve(closed_count_);
    for (const std::vector<Listed>* items : closed_)
      for (const Listed& l : *items) fill.add_listed(l);
    {
      // Numbered and passed on under one lock: batches arrive in the order of their numbers.
      std::lock_guard<std::mutex> lk(shared_.hand_over_mu);
      size_t room = kWantedEntries > shared_.handed ? kWantedEntries - shared_.handed : 0;
      size_t count = std::min(room, d.ends.size());
      if (count > 0) {
        d.text.resize(d.ends[count - 1]);
        d.ends.resize(count);
        d.kinds.resize(count);
        d.mtimes.resize(count);
        d.sizes.resize(count);
        batch.first = static_cast<uint32_t>(shared_.handed);
        uint32_t next = batch.first;
        for (std::vector<Listed>* items : closed_)
          for (Listed& l : *items) {
            if (next - batch.first == count) break;
            l.made = next++;
          }
        shared_.handed += count;
        (*shared_.hand_over)(std::move(batch));
      }
    }
    closed_.clear();
    closed_count_ = 0;
  }

  static constexpr size_t kBatchEntries = 2048;
  std::vector<std::vector<Listed>*> closed_;
  size_t closed_count_ = 0;
  const std::vector<GlobMatch> no_extras_;
  PathArena arena_;
  std::vector<GlobMatch> extras_;
  std::vector<std::string> agents_;
};

}  // namespace

bool is_heavy_dir_name(std::string_view name) {
  static constexpr std::string_view kHeavy[] = {"node_modules", ".git",  ".next",  ".venv",         ".cache",
                                                "dist",         "build", "target", ".parcel-cache", ".turbo",
                                                "coverage"};
  return std::find(std::begin(kHeavy), std::end(kHeavy), name) != std::end(kHeavy);
}

std::optional<GlobMatch> workspace_entry_for(const std::string& root, const std::string& path) {
  std::string_view rel = path;
  std::string prefix = root == "/" ? root : root + "/";
  if (rel.compare(0, prefix.size(), prefix) == 0) rel.remove_prefix(prefix.size());
  else if (rel == root) rel = {};
  std::string text = lossy_utf8(rel);
  if (text.empty()) return std::nullopt;
  auto st = lstat_entry(path);
  if (!st) return std::nullopt;
  GlobMatch m;
  m.path = std::move(text);
  m.file_type = static_cast<FileType>(st->kind);
  m.mtime = st->mtime_ms;
  if (st->size) m.size = static_cast<double>(*st->size);
  return m;
}

base::Result<ListWorkspaceResult> run_list_workspace(const ListWorkspaceOptions& options,
                                                      const base::AbortToken& token,
                                                      const ListedBatchSink* hand_over) {
  auto root = resolve_search_dir(options.path);
  if (!root.ok()) return base::err(std::move(root).error());
  Listing listing;
  listing.root = std::move(root).value();
  listing.max_depth = options.max_depth;
  listing.collect_agents_md = options.collect_agents_md.value_or(false);
  listing.walk_depth = listing.collect_agents_md ? std::max<uint64_t>(options.max_depth, 4) : options.max_depth;

  std::vector<GlobMatch> root_entries;
  std::vector<std::string> root_agents;
  collect_agents_md(listing, listing.root, 0, root_entries, root_agents);

  WalkOptions walk;
  walk.root = listing.root;
  walk.include_hidden = options.hidden.value_or(false);
  walk.read_ignore_files = options.gitignore.value_or(true);
  walk.require_git = false;
  walk.follow_links = false;
  walk.max_depth = listing.walk_depth;
  walk.filter = [](std::string_view name, EntryKind kind) {
    if (name == ".DS_Store") return false;
    return !(kind == EntryKind::Dir && is_heavy_dir_name(name));
  };
  walk.threads = walker_thread_count();
  // Every listed entry has its time read, every file its size.
  walk.metadata_depth = listing.max_depth;
  walk.token = &token;

  Shared shared;
  shared.hand_over = hand_over && *hand_over ? hand_over : nullptr;
  walk.root_tag = shared.tree.root_tag();
  if (auto message = token.check_message()) return base::fail(*message);
  auto walked = walk_parallel(walk, [&] { return std::make_unique<WorkspaceVisitor>(listing, shared, token); });
  if (!walked.ok()) return base::err(std::move(walked).error());
  // Fired as the walk ended, it left the walk's last directories unsorted.
  if (auto message = token.check_message()) return base::fail(*message);

  // The walk's entries come out of the tree in order, straight into the
  // answer's columns; the few found beside it are sorted and merged in, each
  // path once.
  std::vector<GlobMatch> extras = std::move(shared.extras);
  for (auto& e : root_entries) extras.push_back(std::move(e));
  std::sort(extras.begin(), extras.end(), path_less);
  extras.erase(std::unique(extras.begin(), extras.end(), path_equal), extras.end());
  const size_t wanted = kWantedEntries;
  EntryColumns entries;
  const size_t n = std::min(wanted, shared.tree.size() + extras.size());
  if (shared.hand_over) {
    // Most entries were handed over: their numbers stand for them.
    entries.data->made.reserve(n);
  } else {
    EntryColumns::Data& d = *entries.data;
    d.text.reserve(std::min(shared.path_bytes, n * size_t{256}));
    d.ends.reserve(n);
    d.kinds.reserve(n);
    d.mtimes.reserve(n);
    d.sizes.reserve(n);
  }
  ColumnFill fill(entries, extras, wanted, shared.hand_over != nullptr);
  if (shared.tree.collided()) {
    // Two paths became equal when their bad bytes were replaced: one sort
    // of everything, each path once.
    std::vector<const Listed*> all;
    all.reserve(shared.tree.size());
    shared.tree.for_each_unordered([&](const Listed& l) { all.push_back(&l); });
    auto path_of = [](const Listed* l) { return std::string_view(l->path, l->len); };
    std::stable_sort(all.begin(), all.end(), [&](const Listed* a, const Listed* b) { return path_of(a) < path_of(b); });
    for (size_t i = 0; i < all.size(); ++i) {
      if (i > 0 && path_of(all[i - 1]) == path_of(all[i])) continue;
      if (!fill.add(*all[i])) break;
    }
  } else {
    shared.tree.for_each([&](const Listed& l) { return fill.add(l); });
  }
  fill.finish();

  std::vector<std::string> agents = std::move(shared.agents);
  for (auto& a : root_agents) agents.push_back(std::move(a));
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());

  ListWorkspaceResult result;
  for (size_t total = fill.count(); total > kListWorkspaceMaxEntries; --total) {
    drop_last(entries);
    result.truncated = true;
  }
  if (agents.size() > kListWorkspaceMaxAgentsFiles) {
    agents.resize(kListWorkspaceMaxAgentsFiles);
    result.truncated = true;
  }
  result.entries = std::move(entries);
  result.agents_md_files = std::move(agents);
  return result;
}

}  // namespace vorn::search
