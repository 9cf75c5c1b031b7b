#include "vorn-search/list_workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/path.hpp"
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

struct PathOfMatch {
  std::string_view operator()(const GlobMatch& m) const { return m.path; }
};
using EntryTree = TreeOrder<GlobMatch, PathOfMatch>;

struct Shared {
  EntryTree tree;
  // Entries found beside the walk (AGENTS.md files probed in each directory).
  std::mutex extras_mu;
  std::vector<GlobMatch> extras;
  std::mutex agents_mu;
  std::vector<std::string> agents;
  std::mutex error_mu;
  std::optional<std::string> error;
};

using base::join_path;

bool path_less(const GlobMatch& a, const GlobMatch& b) { return a.path < b.path; }
bool path_equal(const GlobMatch& a, const GlobMatch& b) { return a.path == b.path; }

// Merges two lists sorted by path, neither of which holds a path twice, into
// one with each path once, stopping after `limit` entries.
std::vector<GlobMatch> merge_unique(std::vector<GlobMatch>&& a, std::vector<GlobMatch>&& b, size_t limit) {
  if (b.empty()) {
    if (a.size() > limit) a.resize(limit);
    return std::move(a);
  }
  std::vector<GlobMatch> out;
  out.reserve(std::min(a.size() + b.size(), limit));
  size_t i = 0, j = 0;
  while (out.size() < limit && (i < a.size() || j < b.size())) {
    if (i == a.size()) {
      out.push_back(std::move(b[j++]));
    } else if (j == b.size()) {
      out.push_back(std::move(a[i++]));
    } else if (int c = a[i].path.compare(b[j].path); c == 0) {
      out.push_back(std::move(a[i++]));
      ++j;
    } else {
      out.push_back(std::move(c < 0 ? a[i++] : b[j++]));
    }
  }
  return out;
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
      : listing_(listing), shared_(shared), poll_(token), writer_(shared.tree) {}

  ~WorkspaceVisitor() override {
    writer_.close();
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
    if (poll_.aborted(shared_.error_mu, shared_.error)) return WalkAction::Quit;
    if (e.error()) return WalkAction::Continue;
    if (e.kind() == EntryKind::Dir) collect_agents_md(listing_, std::string(e.path()), e.depth(), extras_, agents_);
    if (e.depth() > listing_.max_depth) return WalkAction::Continue;
    // The entry's lstat, read beside its directory's open descriptor rather
    // than through the whole path.
    const struct statx* st = e.metadata();
    if (!st) return WalkAction::Continue;
    auto kind = entry_stat_of(*st);
    if (!kind) return WalkAction::Continue;
    GlobMatch m;
    m.path = lossy_utf8(e.rel_path());
    if (m.path.empty()) return WalkAction::Continue;
    m.file_type = static_cast<FileType>(kind->kind);
    m.mtime = kind->mtime_ms;
    if (kind->size) m.size = static_cast<double>(*kind->size);
    // Children of a directory at the last depth are never listed.
    bool may_have_children = e.kind() == EntryKind::Dir && e.depth() < listing_.max_depth;
    writer_.add(e, std::move(m), may_have_children);
    return WalkAction::Continue;
  }

 private:
  const Listing& listing_;
  Shared& shared_;
  WalkAbortPoll poll_;
  EntryTree::Writer writer_;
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
                                                      const base::AbortToken& token) {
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

  Shared shared;
  walk.root_tag = shared.tree.root_tag();
  if (auto message = token.check_message()) return base::fail(*message);
  auto walked = walk_parallel(walk, [&] { return std::make_unique<WorkspaceVisitor>(listing, shared, token); });
  if (shared.error) return base::fail(std::move(*shared.error));
  if (!walked.ok()) return base::err(std::move(walked).error());

  // The walk's entries come out of the tree in order; the few found beside
  // it are sorted and merged in, each path once. Without equal paths in the
  // tree at most one entry an extra is dropped, so this takes enough to fill
  // the limit and show that it was cut.
  std::vector<GlobMatch> extras = std::move(shared.extras);
  for (auto& e : root_entries) extras.push_back(std::move(e));
  std::sort(extras.begin(), extras.end(), path_less);
  extras.erase(std::unique(extras.begin(), extras.end(), path_equal), extras.end());
  const size_t wanted = kListWorkspaceMaxEntries + 1;
  std::vector<GlobMatch> walked_entries;
  if (shared.tree.collided()) {
    walked_entries = shared.tree.take(SIZE_MAX);
    walked_entries.erase(std::unique(walked_entries.begin(), walked_entries.end(), path_equal), walked_entries.end());
  } else {
    walked_entries = shared.tree.take(wanted + extras.size());
  }
  std::vector<GlobMatch> entries = merge_unique(std::move(walked_entries), std::move(extras), wanted);

  std::vector<std::string> agents = std::move(shared.agents);
  for (auto& a : root_agents) agents.push_back(std::move(a));
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());

  ListWorkspaceResult result;
  if (entries.size() > kListWorkspaceMaxEntries) {
    entries.resize(kListWorkspaceMaxEntries);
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
