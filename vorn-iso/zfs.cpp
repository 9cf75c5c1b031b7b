/*
 * Makes a workspace copy by taking a snapshot of the ZFS dataset mounted at the source and
 * mounting a clone of it at the copy path, all through the zfs program. start() checks the program
 * and both paths, finds the dataset, clears leftovers with stop() and clear_stale_clone(), then
 * creates snapshot and clone. stop() works back from the path to the dataset and its origin
 * snapshot and destroys both. Names are a fixed prefix plus a hash of the copy path, and a clone
 * is destroyed only if its origin carries such a name. Nothing is remembered between calls except
 * the check timeout.
 */
#include "vorn-iso/zfs.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/remove_tree.hpp"
#include "vorn-iso/marker.hpp"
#include "vorn-iso/child.hpp"
#include "vorn-iso/fs.hpp"
#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-iso/text.hpp"

namespace vorn::iso {
namespace {

// Limit in milliseconds for each command of zfs_cli_check(). Atomic, so that setting it during a
// check on another thread is no data race.
std::atomic<int> g_check_timeout_ms{5000};

// Entries must be lower case, since they are searched for in lowered text.
constexpr const char* kUnavailablePhrases[] = {
    "dataset does not exist", "no datasets available",   "not a zfs filesystem",
    "not a zfs file system",  "operation not supported", "not supported",
    "no such pool",           "modules are not loaded",  "failed to initialize libzfs",
};

// Lowers a copy, so the caller's message keeps its case. Only ASCII letters change, whatever the
// locale.
bool has_unavailable_phrase(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* p : kUnavailablePhrases)
    if (lowered.find(p) != std::string::npos) return true;
  return false;
}

base::Result<ChildOutput, ChildFailure> spawn_zfs(std::vector<std::string> args, int timeout_ms = -1) {
  ChildSpec spec;
  spec.argv.push_back("zfs");
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.timeout_ms = timeout_ms;
  return run_child(spec);
}

// ENOENT counts as a missing program only at the spawn stage; at another stage it is an ordinary
// failure.
IsoError spawn_error(const ChildFailure& f) {
  if (f.stage == ChildStage::Spawn && f.error == ENOENT) return IsoError::unavailable("zfs CLI is unavailable");
  return IsoError::failed(fmt::format("unable to execute zfs: {}", f.text()));
}

// Returns standard output as raw bytes. On a non-zero exit the error text decides between
// unavailable and failed.
IsoResult<std::string> run_zfs(std::vector<std::string> args) {
  auto r = spawn_zfs(std::move(args));
  if (!r) return base::err(spawn_error(r.error()));
  if (r->success()) return std::move(r->out);
  std::string e = base::utf8::decode_lossy(r->err);
  if (has_unavailable_phrase(e)) return iso_unavailable(trim_unicode(e));
  return iso_failed(fmt::format("zfs failed: {}", trim_unicode(e)));
}

// For cleanup whose target may not exist, where an error must not stop the caller.
void run_zfs_ignored(std::vector<std::string> args) { (void)spawn_zfs(std::move(args)); }

// "/" becomes empty. Both sides of a comparison go through here, so the root still matches itself.
std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A final newline adds no empty line: "a\r\nb\n" gives "a" and "b". A last line without a newline
// is kept as it is.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    i = j + 1;
  }
  return lines;
}

// An error means zfs could not be asked; an empty optional means that no file system is mounted
// exactly there. A directory below a mountpoint does not match.
IsoResult<std::optional<std::string>> dataset_mounted_at(const std::string& path) {
  std::string wanted = trim_trailing_slashes(base::utf8::decode_lossy(path));
  auto out = run_zfs({"list", "-H", "-o", "name,mountpoint", "-t", "filesystem"});
  if (!out) return base::err(std::move(out).error());
  for (const std::string& line : split_lines(base::utf8::decode_lossy(*out))) {
    // With -H the columns are separated by one tab. Dataset names contain no tabs, so the first
    // one ends the name.
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string mount = line.substr(tab + 1);
    if (mount == "legacy" || mount == "none" || mount == "-") continue;
    if (trim_trailing_slashes(mount) == wanted) return std::optional<std::string>(line.substr(0, tab));
  }
  return std::optional<std::string>();
}

// Output that is not valid UTF-8 becomes empty, which origin_owned() rejects, so doubt ends in a
// refusal to destroy.
std::string origin_text(const std::string& out) {
  return base::utf8::is_valid(out) ? trim_unicode(out) : std::string();
}

IsoResult<std::string> origin_of(const std::string& dataset) {
  auto out = run_zfs({"get", "-H", "-o", "value", "origin", dataset});
  if (!out) return base::err(std::move(out).error());
  return origin_text(*out);
}

// "tank/src@vorn-iso-1a" passes. The "-" that zfs prints for a dataset that is no clone has no '@'
// and fails.
bool origin_owned(const std::string& origin) {
  size_t at = origin.rfind('@');
  return at != std::string::npos && zfs_owned_name(std::string_view(origin).substr(at + 1));
}

bool leaf_owned(const std::string& name) {
  size_t slash = name.rfind('/');
  return zfs_owned_name(slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1));
}

// Calls spawn_zfs() directly because a missing clone is the normal case here and counts as
// success, while run_zfs() would report it as unavailable.
IsoStatus clear_stale_clone(const std::string& clone, const std::string& dataset) {
  auto r = spawn_zfs({"get", "-H", "-o", "value", "origin", clone});
  if (!r) {
    if (r.error().stage == ChildStage::Spawn && r.error().error == ENOENT)
      return iso_unavailable("zfs CLI is unavailable");
    return iso_failed(fmt::format("zfs get origin {}: {}", clone, r.error().text()));
  }
  if (!r->success()) {
    std::string e = base::utf8::decode_lossy(r->err);
    if (has_unavailable_phrase(e)) return {};
    return iso_failed(fmt::format("zfs get origin {}: {}", clone, trim_unicode(e)));
  }
  std::string origin = origin_text(r->out);
  // The origin must be a snapshot of this very dataset. The '@' right after the name keeps
  // "tank/a" from matching "tank/ab@...", and the size test keeps that index in range.
  bool stale = origin.size() > dataset.size() && origin.compare(0, dataset.size(), dataset) == 0 &&
               origin[dataset.size()] == '@' && origin_owned(origin);
  if (!stale) return iso_failed(fmt::format("refusing to destroy existing non-stale ZFS dataset {}", clone));
  // -r also removes snapshots and child datasets made under the stale clone.
  if (auto d = run_zfs({"destroy", "-r", clone}); !d) return base::err(std::move(d).error());
  return {};
}

// 64-bit FNV-1a with a chosen seed; the product wraps modulo 2^64. The unsigned char matters, as
// bytes from 0x80 up would otherwise be sign-extended before the XOR.
uint64_t fnv1a(const std::string& bytes, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

void set_zfs_check_timeout_ms(int ms) { g_check_timeout_ms.store(ms); }

// Success of either command is enough, so a zfs without the version command still passes. If both
// hang, the check takes twice the limit, 10 seconds by default.
bool zfs_cli_check() {
  int limit = g_check_timeout_ms.load();
  auto v = spawn_zfs({"version"}, limit);
  if (v && v->success()) return true;
  auto l = spawn_zfs({"list", "-H"}, limit);
  return l && l->success();
}

// Two differently seeded hashes make a collision between paths less likely. Zero padding fixes the
// length at 33 characters, all of them accepted by zfs_owned_name().
std::string zfs_copy_suffix(const std::string& normalized) {
  uint64_t h1 = fnv1a(normalized, 0xcbf29ce484222325ULL);
  uint64_t h2 = fnv1a(normalized, 0x84222325cbf29ce4ULL ^ static_cast<uint64_t>(normalized.size()));
  return fmt::format("{:016x}-{:016x}", h1, h2);
}

// The bare prefix is accepted. A slash is not, so callers pass the last name component or the part
// after '@'.
bool zfs_owned_name(std::string_view text) {
  constexpr std::string_view kPrefix = "vorn-iso-";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : text.substr(kPrefix.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

IsoProbe ZfsBackend::probe() const {
  if (zfs_cli_check()) return {std::nullopt, true};
  return {std::string(kZfsCliUnavailable), false};
}

IsoStatus ZfsBackend::start(const std::string& lower, const std::string& merged) const {
  if (!zfs_cli_check()) return iso_unavailable(kZfsCliUnavailable);
  if (auto rc = check_copy_target(merged); !rc) return rc;
  std::string source = absolute_path(lower);
  struct stat st;
  if (nul_position(source))
    return iso_unavailable(
        fmt::format("invalid ZFS clone source {}: file name contained an unexpected NUL byte", base::utf8::decode_lossy(source)));
  if (stat(source.c_str(), &st) != 0)
    return iso_unavailable(fmt::format("invalid ZFS clone source {}: {}", base::utf8::decode_lossy(source), base::os_error_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return iso_unavailable(fmt::format("ZFS clone source {} is not a directory", base::utf8::decode_lossy(source)));
  // zfs lists real mount paths, so a source reached through a link has to be resolved before the
  // lookup.
  std::string canonical = canonical_or_self(source);
  std::string copy = absolute_path(merged);
  if (nul_position(copy))
    return iso_failed(fmt::format("unable to create parent of {}: file name contained an unexpected NUL byte",
                                  base::utf8::decode_lossy(copy)));
  // Runs before anything is created or destroyed.
  if (auto rc = check_copy_path(canonical, copy); !rc) return rc;

  auto found = dataset_mounted_at(canonical);
  if (!found) return base::err(std::move(found).error());
  if (!*found)
    return iso_unavailable(fmt::format("{} is not exactly a mounted ZFS dataset mountpoint", base::utf8::decode_lossy(canonical)));
  const std::string dataset = **found;

  if (auto parent = parent_path(copy); parent && !parent->empty()) {
    if (int rc = create_dir_all(*parent))
      return iso_failed(fmt::format("unable to create parent of {}: {}", base::utf8::decode_lossy(copy), base::os_error_text(rc)));
  }
  // A clone mounted there before is replaced; a link there is the user's.
  if (auto rc = refuse_link(copy, base::utf8::decode_lossy(copy), "refusing copy path"); !rc) return rc;
  if (auto rc = stop(copy); !rc) return rc;

  // Trimmed so that "/copies/one/" and "/copies/one" lead to the same names.
  std::string normalized = trim_trailing_slashes(base::utf8::decode_lossy(copy));
  std::string leaf = "vorn-iso-" + zfs_copy_suffix(normalized);
  std::string snapshot = dataset + "@" + leaf;
  size_t slash = dataset.rfind('/');
  // "tank/work/src" gives "tank/work/vorn-iso-...", a sibling; a bare pool "tank" gives
  // "tank/vorn-iso-...".
  std::string clone = (slash == std::string::npos ? dataset : dataset.substr(0, slash)) + "/" + leaf;

  // Catches a clone of this name that is not mounted at the path, which stop() cannot find. It has
  // to go before the snapshot it depends on.
  if (auto rc = clear_stale_clone(clone, dataset); !rc) return rc;
  // Usually there is nothing to destroy. If an old snapshot remains, the next command fails and
  // reports it.
  run_zfs_ignored({"destroy", snapshot});
  if (auto s = run_zfs({"snapshot", snapshot}); !s) return base::err(std::move(s).error());
  auto c = run_zfs({"clone", "-o", "mountpoint=" + base::utf8::decode_lossy(copy), snapshot, clone});
  if (!c) {
    // Takes the new snapshot back, so a failed clone leaves none behind; the caller gets the
    // clone's error.
    run_zfs_ignored({"destroy", snapshot});
    return base::err(std::move(c).error());
  }
  return {};
}

IsoStatus ZfsBackend::stop(const std::string& merged) const {
  if (auto rc = check_copy_target(merged); !rc) return rc;
  std::string copy = absolute_path(merged);
  if (nul_position(copy)) return {};
  // Must precede stat(), which follows links and would look at the target.
  if (auto rc = refuse_link(copy, base::utf8::decode_lossy(copy), "refusing to remove"); !rc) return rc;
  struct stat st;
  // A path that cannot be examined counts as already gone, and zfs is not run.
  if (stat(copy.c_str(), &st) != 0) return {};
  auto found = dataset_mounted_at(copy);
  if (!found) return base::err(std::move(found).error());
  if (!*found) {
    // No clone is mounted there: what may go is an empty mount point left behind, nothing else.
    if (auto rc = check_copy_vacant(copy, base::utf8::decode_lossy(copy)); !rc) return rc;
    int rc = base::remove_tree(copy);
    if (rc == 0 || rc == ENOENT) return {};
    return iso_failed(fmt::format("unable to remove ZFS clone mountpoint {}: {}", base::utf8::decode_lossy(copy), base::os_error_text(rc)));
  }
  const std::string dataset = **found;
  // Read before the destroy, because the property disappears with the dataset.
  auto origin = origin_of(dataset);
  if (!origin) return base::err(std::move(origin).error());
  // Both names must match, so a dataset that merely has a fitting name, or a clone of some other
  // snapshot, is left alone.
  if (!leaf_owned(dataset) || !origin_owned(*origin))
    return iso_failed(
        fmt::format("refusing to destroy unrelated ZFS dataset {} mounted at {}", dataset, base::utf8::decode_lossy(copy)));
  // Without -r, so a clone that has snapshots or children of its own makes this fail and stays.
  // The origin follows only once the clone is gone.
  if (auto d = run_zfs({"destroy", dataset}); !d) return base::err(std::move(d).error());
  if (auto d = run_zfs({"destroy", *origin}); !d) return base::err(std::move(d).error());
  return {};
}

}  // namespace vorn::iso
