#pragma once
// A parallel directory walker that honours ignore files. Each walk runs on the
// calling thread and on threads of the blocking pool, and is done with all of
// them before it returns; every thread gets its own visitor, which it drops
// when it ends, so visitors gather results without locking and hand them over
// once from their destructors.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace vorn::search {

// The statx fields the walk's metadata holds.
constexpr unsigned kWalkStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;

// File kinds, numbered as the JavaScript `FileType` enumeration.
enum class EntryKind : uint8_t { Other = 0, File = 1, Dir = 2, Symlink = 3 };

class WalkEntry {
 public:
  // Absolute path, the path below the root ("a/b"), and the last component.
  std::string_view path() const { return path_; }
  std::string_view rel_path() const { return path_.substr(rel_offset_); }
  std::string_view name() const { return path_.substr(name_offset_); }
  // The root's children are at depth 1.
  uint32_t depth() const { return depth_; }
  // How many names the directory that holds the entry lists (filtered,
  // hidden and ignored ones too): room to make for its children at once.
  size_t dir_entries() const { return dir_entries_; }
  // The kind the walk sees: a followed link has its target's kind.
  EntryKind kind() const { return kind_; }
  // The entry itself is a symbolic link (followed or not).
  bool is_link() const { return is_link_; }
  // Non-zero (an errno value) when this reports a failure instead of an
  // entry: an unreadable directory, a broken link, a link loop.
  int error() const { return error_; }
  // The entry's type, mode, size and modification time (of the link itself
  // unless links are followed), read with one statx that asks for no other
  // field; null when it cannot be read. Valid only during the visit.
  const struct statx* metadata() const;
  // The open directory that holds the entry (for *at() calls); valid only
  // during the visit.
  int dir_fd() const { return dirfd_; }
  // The tag of the directory that holds the entry: WalkOptions::root_tag for
  // the root's children, else what the visitor gave that directory with
  // tag_dir() when it was visited (0 when it gave none, and on failures).
  uintptr_t dir_tag() const { return dir_tag_; }
  // Gives this entry, a directory, the tag its own children will carry if
  // the walk enters it.
  void tag_dir(uintptr_t tag) const { child_tag_ = tag; }

 private:
  friend class WalkRun;
  std::string_view path_;
  size_t rel_offset_ = 0;
  size_t name_offset_ = 0;
  uint32_t depth_ = 0;
  size_t dir_entries_ = 0;
  EntryKind kind_ = EntryKind::Other;
  bool is_link_ = false;
  bool follow_ = false;
  int error_ = 0;
  int dirfd_ = -1;
  uintptr_t dir_tag_ = 0;
  mutable uintptr_t child_tag_ = 0;
  mutable bool stat_done_ = false;
  mutable bool stat_ok_ = false;
  // Metadata read ahead with the rest of its directory (else stat_).
  const struct statx* stat_at_ = nullptr;
  // Filled only when read: one entry is made per name the walk visits.
  mutable struct statx stat_;
};

enum class WalkAction : uint8_t { Continue, Skip, Quit };

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkAction visit(const WalkEntry& entry) = 0;
};

struct WalkOptions {
  std::string root;  // absolute
  bool include_hidden = false;
  // ".ignore" and ".gitignore" files, info/exclude, the global excludes file,
  // and those of the directories above the root.
  bool read_ignore_files = true;
  // The git sources apply only inside a git repository.
  bool require_git = true;
  bool follow_links = false;
  std::optional<uint64_t> max_depth;
  // Returns false to leave an entry out (and not enter it); called before the
  // ignore rules with the entry's name and kind.
  std::function<bool(std::string_view name, EntryKind kind)> filter;
  size_t threads = 4;
  // The dir_tag() of the root's children.
  uintptr_t root_tag = 0;
  // Entries down to this depth have their metadata() read before they are
  // visited, a directory's worth at a time (none at 0): for visitors that
  // read it for each of them.
  uint64_t metadata_depth = 0;
  // Asked as the walk lists directories and every few entries it judges and
  // visits, and when a visitor quits: once it has fired, the walk stops and
  // fails with its message.
  const base::AbortToken* token = nullptr;
};

// Walks the tree below `options.root` (the root itself is not visited).
// Fails when a visitor or its factory throws, or the token fires; the walk
// then stops.
base::Status walk_parallel(const WalkOptions& options,
                           const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor);

}  // namespace vorn::search
