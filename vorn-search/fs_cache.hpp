#pragma once
// The process-wide cache of recent workspace scans, so that a burst of
// searches over one tree walks the disk once.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-search/fs_scan.hpp"

namespace vorn::search {

struct ScanCacheSettings {
  uint64_t ttl_ms = 1000;           // FS_SCAN_CACHE_TTL_MS; 0 turns lookups off
  uint64_t max_entries = 16;        // FS_SCAN_CACHE_MAX_ENTRIES
  uint64_t empty_recheck_ms = 200;  // FS_SCAN_EMPTY_RECHECK_MS
  static ScanCacheSettings from_env();
};

// Cached lists are shared read-only; a caller that wants to change one copies it.
using SharedScan = std::shared_ptr<const ScanList>;

struct ScanOutcome {
  SharedScan entries;
  uint64_t age_ms = 0;  // 0 when this call scanned
};

// Scans are keyed by the canonical root and all five switches.
struct ScanKey {
  std::string root;
  ScanFlags flags;
  bool operator==(const ScanKey& o) const;
};

class FsScanCache {
 public:
  explicit FsScanCache(ScanCacheSettings settings);
  // The process-wide cache; its settings come from the environment, read once.
  static FsScanCache& global();

  base::Result<ScanOutcome> get_or_scan(const std::string& root, const ScanFlags& flags,
                                        const base::AbortToken& token);
  // A fresh scan that drops the cached one of its key, stored when `store`.
  base::Result<SharedScan> rescan(const std::string& root, const ScanFlags& flags, bool store,
                                  const base::AbortToken& token);
  // Drops the scan stored first once more than max_entries are held.
  void evict_oldest();
  void clear();
  // Drops every scan whose root is `path` (made absolute and canonical) or an ancestor of it.
  void invalidate(std::string_view path);
  uint64_t empty_recheck_ms() const { return settings_.empty_recheck_ms; }
  size_t size() const;

  // The canonical form both keys and invalidation use; falls back to the
  // canonical parent plus the last component, then to the absolute path.
  static std::string canonical_root(std::string_view path);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Cached {
    SharedScan entries;
    Instant taken;
  };
  struct KeyHash {
    size_t operator()(const ScanKey& k) const;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<ScanKey, Cached, KeyHash> map;
  };
  static constexpr size_t kShards = 16;

  Shard& shard_for(const ScanKey& key);
  void store(ScanKey key, SharedScan entries, Instant taken);
  void remove(const ScanKey& key);

  ScanCacheSettings settings_;
  std::array<Shard, kShards> shards_;
};

// Empties the process-wide cache (no path) or drops the scans of one path.
void invalidate_fs_scan_cache(const std::optional<std::string>& path);

}  // namespace vorn::search
