#pragma once
// Glob patterns over relative paths ("*" and "?" stay within one component,
// "**" crosses them, classes, brace groups) and the `glob` search built on the
// workspace scan.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-search/fs_cache.hpp"
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/records.hpp"
#include "vorn-search/wildmatch.hpp"

namespace vorn::search {

class GlobMatcher {
 public:
  // Matches the whole relative path text.
  bool matches(std::string_view path) const;

 private:
  friend base::Result<GlobMatcher> compile_glob(std::string_view glob);
  enum class Shape : uint8_t { Wild, Literal, AnyDepthName, AnyDepthSuffix, Everything };
  struct Alternative {
    std::string glob;
    Shape shape = Shape::Wild;
    std::string fixed;
    WildPattern wild;  // `glob` read once, for the Wild shape
  };
  std::vector<Alternative> alternatives_;
};

// One glob, compiled as written: braces expanded (empty branches dropped),
// classes checked. Fails with the reason as text.
base::Result<GlobMatcher> compile_glob(std::string_view glob);

// Appends the "}" that the text lacks.
std::string balance_braces(std::string_view text);

// A user's glob: backslashes become "/", and with `recursive` a pattern that
// is not already rooted gets "**/" in front. Fails with "Invalid glob pattern: {}".
base::Result<GlobMatcher> build_glob_matcher(std::string_view pattern, bool recursive);

struct GlobConfig {
  std::string root;
  std::string pattern;
  uint64_t max_results = UINT64_MAX;
  bool recursive = true;
  bool include_hidden = false;
  bool use_gitignore = true;
  bool include_node_modules = false;
  bool sort_by_mtime = false;
  bool use_cache = false;
  std::optional<FileType> file_type;
};

base::Result<std::vector<GlobMatch>> filter_glob_matches(const ScanList& entries, const GlobMatcher& matcher,
                                                         const GlobConfig& config, const GlobMatchSink* on_match,
                                                         const base::AbortToken& token);

base::Result<GlobResult> glob_with_config(const GlobConfig& config, const GlobMatchSink* on_match,
                                   const base::AbortToken& token, FsScanCache& cache = FsScanCache::global());

// The work of the `glob` export: resolves the path, applies the defaults and runs the search.
base::Result<GlobResult> run_glob(const GlobOptions& options, const GlobMatchSink* on_match,
                                  const base::AbortToken& token, FsScanCache& cache = FsScanCache::global());

}  // namespace vorn::search
