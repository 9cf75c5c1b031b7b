#pragma once
// listWorkspace: a tree listed down to a depth, bulky build and dependency
// directories left out, with the agent instruction files found below the root.
#include <functional>
#include <optional>
#include <string>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-search/records.hpp"

namespace vorn::search {

constexpr size_t kListWorkspaceMaxEntries = 100000;
constexpr size_t kListWorkspaceMaxAgentsFiles = 200;

// The entry of one path below `root` from lstat; none for the root itself,
// failures and unsupported file types.
std::optional<GlobMatch> workspace_entry_for(const std::string& root, const std::string& path);

// Directory names the listing never enters.
bool is_heavy_dir_name(std::string_view name);

// Entries handed over while the walk runs, so that their records can be made
// before it ends: their columns, and the number the first one's record gets
// (the others follow in order). Batches come one at a time, numbered on from
// the last, and stop once the answer's limit is reached; the answer's
// `made` column gives each entry's number.
struct ListedBatch {
  EntryColumns columns;
  uint32_t first = 0;
};
using ListedBatchSink = std::function<void(ListedBatch&&)>;

base::Result<ListWorkspaceResult> run_list_workspace(const ListWorkspaceOptions& options,
                                                      const base::AbortToken& token,
                                                      const ListedBatchSink* hand_over = nullptr);

}  // namespace vorn::search
