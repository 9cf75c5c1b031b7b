/*
 * Keeps recent workspace scans in memory, spread over shards that each have their own
 * reader-writer lock. get_or_scan hands out a stored list while it is young enough and otherwise
 * scans and stores, while rescan scans each time. Scans run with no lock held, and no method holds
 * two shard locks at once. Lists are handed out as shared pointers, so dropping an entry does not
 * disturb a caller that still reads it.
 */
#include "vorn-search/fs_cache.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

namespace vorn::search {
namespace {

// Collapses repeated "/", drops "." components and a trailing "/".
std::string normalize(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // A ".." is kept like a normal name: dropping it with the component before it could lead
    // elsewhere when that component is a symbolic link.
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out.push_back('/');
      out.append(part);
    }
    i = slash + 1;
  }
  // "//" ends up as "/", while "" and "./" end up as ".".
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

// An empty result means failure, since a resolved path has at least its "/".
std::string realpath_of(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return {};
}

bool is_same_or_ancestor(const std::string& root, const std::string& path) {
  if (root == path) return true;
  if (root == "/") return true;
  // The test for "/" after the prefix keeps "/a/b" from covering "/a/bc". The root "/" needs its
  // own branch above because its prefix already ends in the slash.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Packs the switches into bits 0 to 4: include_hidden with collect_metadata gives 1 + 16 = 17. Key
// equality and the hash both rely on this, so a switch left out here would let scans with
// different flags share one entry.
uint8_t flag_bits(const ScanFlags& f) {
  return static_cast<uint8_t>(f.include_hidden | f.use_gitignore << 1 | f.skip_node_modules << 2 |
                              f.follow_links << 3 | f.collect_metadata << 4);
}

}  // namespace

ScanCacheSettings ScanCacheSettings::from_env() {
  ScanCacheSettings s;
  s.ttl_ms = env_u64_setting("FS_SCAN_CACHE_TTL_MS", 1000);
  s.max_entries = env_u64_setting("FS_SCAN_CACHE_MAX_ENTRIES", 16);
  s.empty_recheck_ms = env_u64_setting("FS_SCAN_EMPTY_RECHECK_MS", 200);
  return s;
}

bool ScanKey::operator==(const ScanKey& o) const { return root == o.root && flag_bits(flags) == flag_bits(o.flags); }

size_t FsScanCache::KeyHash::operator()(const ScanKey& k) const {
  return std::hash<std::string>{}(k.root) * 31 + flag_bits(k.flags);
}

FsScanCache::FsScanCache(ScanCacheSettings settings) : settings_(settings) {}

FsScanCache& FsScanCache::global() {
  static std::once_flag once;
  static FsScanCache* cache = nullptr;
  // The object is never deleted, so no destructor takes it away from threads that still run at
  // exit.
  std::call_once(once, [] { cache = new FsScanCache(ScanCacheSettings::from_env()); });
  return *cache;
}

std::string FsScanCache::canonical_root(std::string_view path) {
  std::string absolute;
  if (!path.empty() && path[0] == '/') {
    absolute.assign(path);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) {
      absolute = cwd;
      if (!path.empty()) absolute += "/" + std::string(path);
    } else {
      absolute.assign(path);
    }
  }
  absolute = normalize(absolute);
  std::string canon = realpath_of(absolute);
  if (!canon.empty()) return canon;
  // A path that has just been deleted still names its place in the tree.
  size_t slash = absolute.rfind('/');
  // With "/w" linking to "/data", a deleted "/w/x/old.txt" still becomes "/data/x/old.txt", which
  // lies below the key of a scan of "/data/x".
  if (slash != std::string::npos && slash + 1 < absolute.size()) {
    std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
    std::string name = absolute.substr(slash + 1);
    if (name != "..") {
      std::string canon_parent = realpath_of(parent);
      if (!canon_parent.empty()) return canon_parent == "/" ? "/" + name : canon_parent + "/" + name;
    }
  }
  return absolute;
}

FsScanCache::Shard& FsScanCache::shard_for(const ScanKey& key) { return shards_[KeyHash{}(key) % kShards]; }

void FsScanCache::store(ScanKey key, SharedScan entries, Instant taken) {
  Shard& s = shard_for(key);
  std::unique_lock<std::shared_mutex> lk(s.mu);
  s.map.insert_or_assign(std::move(key), Cached{std::move(entries), taken});
}

void FsScanCache::remove(const ScanKey& key) {
  Shard& s = shard_for(key);
  SharedScan dropped;  // released outside the lock
  // The lock is declared after `dropped` and so released before it: a long list is not freed while
  // other threads wait for the shard.
  std::unique_lock<std::shared_mutex> lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return;
  dropped = std::move(it->second.entries);
  s.map.erase(it);
}

base::Result<ScanOutcome> FsScanCache::get_or_scan(const std::string& root, const ScanFlags& flags,
                                                   const base::AbortToken& token) {
  // With no lifetime the map is neither read nor written, so the root needs no canonical form
  // either.
  if (settings_.ttl_ms == 0) {
    auto scanned = scan_workspace(root, flags, token);
    if (!scanned.ok()) return base::err(std::move(scanned).error());
    return ScanOutcome{std::make_shared<const ScanList>(std::move(scanned).value()), 0};
  }
  ScanKey key{canonical_root(root), flags};
  // Read before the scan and stored as its time, so the age also covers changes made during the
  // walk. With a ttl of 1000 ms and a scan of 300 ms, the entry serves for about 700 ms more.
  const Instant now = std::chrono::steady_clock::now();
  const auto ttl = std::chrono::milliseconds(settings_.ttl_ms);
  {
    Shard& s = shard_for(key);
    std::shared_lock<std::shared_mutex> lk(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      // Another thread may have stored its entry after `now` was read; such an entry counts as age
      // zero and not as a negative one.
      auto age = it->second.taken > now ? std::chrono::steady_clock::duration::zero() : now - it->second.taken;
      if (age < ttl) {
        return ScanOutcome{it->second.entries,
                           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count())};
      }
    }
  }
  // The expired entry goes before the scan, so a failed scan leaves nothing stale behind.
  remove(key);
  auto scanned = scan_workspace(root, flags, token);
  if (!scanned.ok()) return base::err(std::move(scanned).error());
  auto shared = std::make_shared<const ScanList>(std::move(scanned).value());
  store(std::move(key), shared, now);
  evict_oldest();
  return ScanOutcome{std::move(shared), 0};
}

base::Result<SharedScan> FsScanCache::rescan(const std::string& root, const ScanFlags& flags, bool keep,
                                             const base::AbortToken& token) {
  ScanKey key{canonical_root(root), flags};
  // The old list is dropped even when the new one is not kept or the scan fails.
  remove(key);
  auto scanned = scan_workspace(root, flags, token);
  if (!scanned.ok()) return base::err(std::move(scanned).error());
  auto shared = std::make_shared<const ScanList>(std::move(scanned).value());
  if (keep) {
    store(std::move(key), shared, std::chrono::steady_clock::now());
    evict_oldest();
  }
  return shared;
}

// Shards are counted one after another, so with other threads storing the sum is only an estimate.
size_t FsScanCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> lk(s.mu);
    n += s.map.size();
  }
  return n;
}

// Drops at most one entry per call, so it has to follow each store. With max_entries at 0 the
// entry just stored goes again, but the caller keeps its own pointer.
void FsScanCache::evict_oldest() {
  if (size() <= settings_.max_entries) return;
  std::optional<ScanKey> oldest;
  Instant oldest_taken{};
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> lk(s.mu);
    for (const auto& [key, cached] : s.map) {
      if (!oldest || cached.taken < oldest_taken) {
        oldest = key;
        oldest_taken = cached.taken;
      }
    }
  }
  // Done after the loop because remove takes the exclusive lock of a shard, which would block on
  // the shared lock held there.
  if (oldest) remove(*oldest);
}

void FsScanCache::clear() {
  for (Shard& s : shards_) {
    std::unordered_map<ScanKey, Cached, KeyHash> dropped;
    std::unique_lock<std::shared_mutex> lk(s.mu);
    // The swap is quick; the old lists are freed once the lock, declared later, is gone.
    dropped.swap(s.map);
  }
}

// For "/w/src/a.cc" the scans of "/w" and "/w/src" go, while that of "/w/docs" stays. Keys are
// collected first since remove needs the exclusive lock.
void FsScanCache::invalidate(std::string_view path) {
  std::string target = canonical_root(path);
  std::vector<ScanKey> doomed;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> lk(s.mu);
    for (const auto& [key, cached] : s.map)
      if (is_same_or_ancestor(key.root, target)) doomed.push_back(key);
  }
  for (const ScanKey& k : doomed) remove(k);
}

void invalidate_fs_scan_cache(const std::optional<std::string>& path) {
  // An empty string is still a path here: it stands for the working directory and does not clear
  // the whole cache.
  if (path) FsScanCache::global().invalidate(*path);
  else FsScanCache::global().clear();
}

}  // namespace vorn::search
