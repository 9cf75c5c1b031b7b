#pragma once
// Workspace scan: every file, directory and symbolic link below a root as a
// byte-sorted list, plus the small path and setting helpers file search shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-search/walker.hpp"

namespace vorn::search {

struct ScanEntry {
  std::optional<double> mtime_ms;  // only when metadata was collected
  std::optional<double> size;      // only for regular files with metadata
  std::string rel_path;            // "a/b", lossy UTF-8, never empty
  uint8_t kind = 1;                // EntryKind: 1 file, 2 directory, 3 symbolic link
  std::string raw_rel_path;        // the bytes on disk when rel_path lost some, else empty

  // The path as the file system knows it, for opening the entry.
  const std::string& disk_path() const { return raw_rel_path.empty() ? rel_path : raw_rel_path; }
};

using ScanList = std::vector<ScanEntry>;

struct ScanFlags {
  bool include_hidden = false;
  bool use_gitignore = true;
  bool skip_node_modules = true;
  bool follow_links = false;
  bool collect_metadata = false;
};

// Reads an unsigned decimal setting ("+" allowed, nothing else); the default
// when unset, malformed or out of range.
uint64_t env_u64_setting(const char* name, uint64_t fallback);

// Threads of every parallel walk: ZO_GREP_WORKERS (default 4, read once),
// 0 meaning the machine's own count, clamped to a sane maximum.
size_t walker_thread_count();

// The walker settings shared by the scan and grep's own walk: ignore files
// (git rules only inside a repository), ".git" always left out, "node_modules"
// left out on request. The thread count is set by the caller.
WalkOptions build_scan_walker(const std::string& root, bool include_hidden, bool use_gitignore,
                              bool skip_node_modules, bool follow_links);

// Scans `root` (absolute). Fails with the token's message when it fired before
// the walk, with "GenericFailure, " and that message when it fires during it.
base::Result<ScanList> scan_workspace(const std::string& root, const ScanFlags& flags, const base::AbortToken& token);

// Sorts entries by rel_path, byte by byte.
void sort_scan_entries(ScanList& entries);

// A search path made absolute and canonical; it must be a directory.
base::Result<std::string> resolve_search_dir(std::string_view path);

// True when a component of `path` equals `name` exactly (".git" is not ".github").
bool path_has_component(std::string_view path, std::string_view name);

struct EntryStat {
  std::optional<double> mtime_ms;
  uint8_t kind = 1;
  std::optional<uint64_t> size;
};
// lstat of one path: none for failures and for types other than file, directory and link.
std::optional<EntryStat> lstat_entry(const std::string& path);
// The same from metadata already read (type, mode, size and mtime).
std::optional<EntryStat> entry_stat_of(const struct statx& st);

// Milliseconds since the epoch, dropped below whole ms; none before the epoch.
std::optional<double> mtime_ms_of(const struct statx& st);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vorn::search
