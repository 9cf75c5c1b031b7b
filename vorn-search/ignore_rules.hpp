#pragma once
// Ignore files in the published gitignore format: ".gitignore", ".ignore",
// a repository's info/exclude and the user's global excludes file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-search/wildmatch.hpp"

namespace vorn::search {

enum class IgnoreVerdict : uint8_t { None, Ignore, Keep };

struct IgnorePattern {
  std::string glob;      // without "!", leading "/" and trailing "/"
  bool negated = false;  // "!" re-includes
  bool dir_only = false; // trailing "/"
  bool anchored = false; // holds a "/" before its end: matched against the path from the file's directory
  enum class Shape : uint8_t { Wild, Literal, Suffix } shape = Shape::Wild;
  std::string fixed;     // the literal, or the suffix for "*<suffix>"
  WildPattern wild;      // `glob` read once, for the Wild shape
  // The last (up to) four bytes of `fixed` as ignore_tail() gives them, and
  // which of the four bytes count: most names fail on this one comparison.
  uint32_t tail = 0;
  uint32_t tail_mask = 0;
};

// The last (up to) four bytes of a text, the last in the top byte.
uint32_t ignore_tail(std::string_view text);

// The patterns of one ignore file, relative to the directory `base` (which ends in "/").
class IgnoreFile {
 public:
  IgnoreFile(std::string base, std::string_view text);
  static std::shared_ptr<const IgnoreFile> load(const std::string& base, const std::string& file);
  static std::shared_ptr<const IgnoreFile> load_at(int dirfd, const std::string& base, const char* name);

  // `path` is absolute and lies below `base`; `name` is its last component.
  IgnoreVerdict match(std::string_view path, std::string_view name, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }
  const std::string& base() const { return base_; }
  const std::vector<IgnorePattern>& patterns() const { return patterns_; }

 private:
  std::string base_;
  std::vector<IgnorePattern> patterns_;
};

std::optional<IgnorePattern> parse_ignore_line(std::string_view line);

// The rules that belong to one git repository as a whole.
struct RepoRules {
  std::string top;  // the work tree's directory, ending in "/"
  std::shared_ptr<const IgnoreFile> exclude;         // info/exclude
  std::shared_ptr<const IgnoreFile> global_excludes; // core.excludesFile or the default file
};

// Reads the repository whose ".git" (directory or file) sits in `dir`
// (absolute, no trailing "/"); null when there is none.
std::shared_ptr<const RepoRules> load_repo_rules(const std::string& dir);

// The ignore files of one directory on the way down, linked to its parent.
struct IgnoreLayer {
  std::shared_ptr<const IgnoreLayer> parent;
  std::shared_ptr<const IgnoreFile> dot_ignore;  // ".ignore"
  std::shared_ptr<const IgnoreFile> git_ignore;  // ".gitignore"
  std::shared_ptr<const RepoRules> repo;         // the repository this directory belongs to
  bool repo_top = false;                         // .gitignore files above this one do not apply
};

// ".ignore" files win over ".gitignore" files, deeper files over shallower,
// then info/exclude, then the global file. The git sources count only with a
// repository unless `require_git` is false.
IgnoreVerdict match_ignore_layers(const IgnoreLayer* layer, std::string_view path, std::string_view name,
                                  bool is_dir, bool require_git);

}  // namespace vorn::search
