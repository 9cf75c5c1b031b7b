#pragma once
// listWorkspace: a tree listed down to a depth, bulky build and dependency
// directories left out, with the agent instruction files found below the root.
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

base::Result<ListWorkspaceResult> run_list_workspace(const ListWorkspaceOptions& options,
                                                      const base::AbortToken& token);

}  // namespace vorn::search
