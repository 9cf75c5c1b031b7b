#include "vorn-search/list_workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/path.hpp"
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/walker.hpp"

namespace vorn::engine {
namespace {

constexpr uint32_t kAbortCheckEvery = 128;
constexpr const char* kAgentsFile = "AGENTS.md";

struct Listing {
  std::string root;
  uint64_t max_depth = 0;
  uint64_t walk_depth = 0;
  bool collect_agents_md = false;
};

struct Shared {
  std::mutex entries_mu;
  std::vector<std::vector<GlobMatch>> entries;
  std::mutex agents_mu;
  std::vector<std::vector<std::string>> agents;
  std::mutex error_mu;
  std::optional<std::string> error;
};

using base::join_path;

bool path_less(const GlobMatch& a, const GlobMatch& b) { return a.path < b.path; }

// Merges runs that are each sorted by path into one list with each path
// once, stopping after `limit` + 1 entries (one past the limit tells that
// the list was cut).
std::vector<GlobMatch> merge_sorted_runs(std::vector<std::vector<GlobMatch>>& runs, size_t limit) {
  size_t total = 0;
  for (const auto& r : runs) total += r.size();
  std::vector<GlobMatch> out;
  out.reserve(std::min(total, limit + 1));
  std::vector<size_t> at(runs.size(), 0);
  while (out.size() <= limit) {
    size_t best = runs.size();
    for (size_t i = 0; i < runs.size(); ++i) {
      if (at[i] == runs[i].size()) continue;
      if (best == runs.size() || runs[i][at[i]].path < runs[best][at[best]].path) best = i;
    }
    if (best == runs.size()) break;
    GlobMatch& next = runs[best][at[best]++];
    if (!out.empty() && out.back().path == next.path) continue;
    out.push_back(std::move(next));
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
      : listing_(listing), shared_(shared), token_(token) {}

  ~WorkspaceVisitor() override {
    if (!entries_.empty()) {
      // Each thread sorts its own batch, so the calling thread only merges.
      std::sort(entries_.begin(), entries_.end(), path_less);
      std::lock_guard<std::mutex> lk(shared_.entries_mu);
      shared_.entries.push_back(std::move(entries_));
    }
    if (!agents_.empty()) {
      std::lock_guard<std::mutex> lk(shared_.agents_mu);
      shared_.agents.push_back(std::move(agents_));
    }
  }

  WalkAction visit(const WalkEntry& e) override {
    if (counter_ == 0 || counter_ >= kAbortCheckEvery) {
      counter_ = 0;
      if (auto message = token_.check_message()) {
        std::lock_guard<std::mutex> lk(shared_.error_mu);
        shared_.error = *message;
        return WalkAction::Quit;
      }
    }
    ++counter_;
    if (e.error()) return WalkAction::Continue;
    if (e.kind() == EntryKind::Dir) collect_agents_md(listing_, std::string(e.path()), e.depth(), entries_, agents_);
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
    entries_.push_back(std::move(m));
    return WalkAction::Continue;
  }

 private:
  const Listing& listing_;
  Shared& shared_;
  const base::AbortToken& token_;
  uint32_t counter_ = 0;
  std::vector<GlobMatch> entries_;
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
  if (auto message = token.check_message()) return base::fail(*message);
  auto walked = walk_parallel(walk, [&] { return std::make_unique<WorkspaceVisitor>(listing, shared, token); });
  if (shared.error) return base::fail(std::move(*shared.error));
  if (!walked.ok()) return base::err(std::move(walked).error());

  std::vector<std::vector<GlobMatch>> runs = std::move(shared.entries);
  runs.push_back(std::move(root_entries));
  std::vector<GlobMatch> entries = merge_sorted_runs(runs, kListWorkspaceMaxEntries);
  runs.clear();

  std::vector<std::string> agents;
  for (auto& batch : shared.agents)
    for (auto& a : batch) agents.push_back(std::move(a));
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

}  // namespace vorn::engine
