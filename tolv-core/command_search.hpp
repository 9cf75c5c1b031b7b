#pragma once
// Command search over PATH, the program location cache, and the
// interpreter's own working directory. The process's current directory is
// never used or changed: relative paths resolve against the interpreter's.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/path.hpp"
#include "tolv-core/error.hpp"

namespace tolv {

class Interpreter;

// Where each command name was found. Entries are never re-validated: a
// remembered path is returned even after the file has gone.
class ProgramLocationCache {
 public:
  struct Listed {
    std::string name;
    std::string path;
    uint32_t hits = 0;
  };
  // The path without counting a hit.
  std::optional<std::string> get(std::string_view name) const;
  // The path, counting a hit when there is one (a command search that the
  // cache answered).
  std::optional<std::string> use(std::string_view name);
  // Remembers a path with its hit count; a name already there keeps its
  // place in the listing.
  void set(std::string name, std::string path, uint32_t hits = 0);
  bool remove(std::string_view name);
  void reset() { map_.clear(); }
  // Empties the table when PATH has changed since the table last saw it, as assigning PATH
  // does in bash. The first sight only records the value (entries from `hash -p` stay).
  void follow_path(std::string_view path) {
    if (path_seen_ && *path_seen_ == path) return;
    if (path_seen_) map_.clear();
    path_seen_ = std::string(path);
  }
  bool empty() const { return map_.empty(); }
  // Whether anything was ever remembered: emptying the table (by removal, -r or a new PATH)
  // keeps it, and `hash -d` only stays quiet about unknown names before the first entry.
  bool ever_held() const { return ever_held_; }
  // Name and path of every entry, in no particular order.
  std::unordered_map<std::string, std::string> entries() const;
  // Every entry in the order listings show them: the shell's own table
  // order (a 256-bucket FNV-1 hash of the name, the newest entry of a
  // bucket first), which scripts comparing `hash` output rely on.
  std::vector<Listed> listing() const;

 private:
  struct Entry {
    std::string path;
    uint32_t hits = 0;
    uint64_t added = 0;  // insertion counter
  };
  std::unordered_map<std::string, Entry> map_;
  uint64_t next_added_ = 0;
  std::optional<std::string> path_seen_;
  bool ever_held_ = false;
};

// `path` itself when access(X_OK) accepts it; a path with a NUL byte never is.
std::optional<std::string> is_executable_file(std::string_view path);

using vorn::base::absolute_path;
using vorn::base::join_path;

// The first candidate "dir/name" that is not a directory and is executable.
// Relative directories are resolved against `working_dir` for the checks; the
// result keeps the form a user reads ("./name" for an empty directory entry).
std::optional<std::string> candidate_paths_in_dirs(const std::vector<std::string>& dirs, std::string_view name,
                                                   std::string_view working_dir);

// Where no candidate is executable: the first "dir/name" that is there and no directory, which a
// command search still settles on (running it then fails as a program that cannot be executed).
std::optional<std::string> unexecutable_file_in_dirs(const std::vector<std::string>& dirs, std::string_view name,
                                                     std::string_view working_dir);

// The text of the innermost PATH variable, "" when there is none.
std::string path_text(const Interpreter& interp);
// Brings the command hash table in line with the current PATH (see follow_path).
void sync_program_cache_with_path(Interpreter& interp);

// Cache first, then the PATH walk; a found absolute path is remembered.
std::optional<std::string> find_executables_in_path(Interpreter& interp, std::string_view name);

// The state of one listing of executables for command-name completion.
struct ExecutableSearch {
  std::deque<std::string> dirs_to_visit;
  std::vector<std::string> found;
  std::string prefix;
  bool case_insensitive = false;

  static ExecutableSearch create(const Interpreter& interp, std::string_view prefix, bool case_insensitive);
};

// Lexical normalisation: drops ".", resolves ".." against what came before
// (never above the root), collapses repeated and trailing '/'.
std::string normalize_path_lexically(std::string_view path);

// Changes the interpreter's working directory and keeps PWD and OLDPWD in
// step. The target is checked (it must be a directory) but not entered.
Status set_working_dir(Interpreter& interp, std::string_view target);

}  // namespace tolv
